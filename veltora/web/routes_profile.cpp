// The profile page: overview, letter template sections, preferences, the analysis of a
// pasted letter and the trial of an unsaved template section on an offer.
#include "veltora/db.hpp"
#include "veltora/errors.hpp"
#include "veltora/json.hpp"
#include "veltora/letters.hpp"
#include "veltora/profile.hpp"
#include "veltora/web/routes.hpp"

#include <fmt/format.h>

namespace veltora::web {

namespace {

// The body as an object; InputError "JSON invalide" for anything else.
Json object_body(Context& ctx) {
  Json body = json_body_or_invalid(ctx);
  if (!body.is_object()) throw InputError("JSON invalide");
  return body;
}

Response get_profile(Context& ctx) {
  db::Db conn = db::connect_for_reading(ctx.config().db_path);
  return json_response(profile::overview(ctx.config(), conn));
}

Response post_templates(Context& ctx) {
  const Json body = object_body(ctx);
  letters::Values values;
  for (const auto& [key, value] : body.items()) {
    for (const auto& section : letters::TEMPLATE_SECTIONS) {
      if (section.key != key) continue;
      // A section's text that is not one would be lost without a word.
      if (!value.is_string()) return error_response(400, fmt::format("{} : un texte est attendu", key));
      values.emplace(key, value.get<std::string>());
    }
  }
  // The template's place is a setting: read it from the configuration as it is now.
  return json_response({{"templates", letters::write_templates(*ctx.live().get(), values)}});
}

Response post_preferences(Context& ctx) {
  profile::write_preferences(ctx.live(), object_body(ctx));
  return json_response({{"preferences", profile::overview_preferences(*ctx.live().get())}});
}

// Refused input stays 400; any other failure, a body too large or too slow too, is logged with
// the route's line and answered 500.
Catches model_work(std::string_view line) {
  return {{Failure::input, COMMON}, {Failure::any, 500, std::string(line)}};
}

Response post_analyze(Context& ctx) {
  ctx.on_failure(model_work("Échec de l'analyse du modèle"));
  const Json body = ctx.json_body();
  return json_response(letters::analyze(ctx.config(), json::text_member(body, "text")));
}

// `offer_id` as an integer: 0 when absent, null or empty; InputError when not a number.
long long offer_id_member(const Json& body) {
  if (!body.is_object()) return 0;
  const auto it = body.find("offer_id");
  if (it == body.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) return 0;
  try {
    return config::to_int(*it);
  } catch (const ValueError&) {
    throw InputError("offer_id invalide : un nombre est attendu");
  }
}

Response post_try(Context& ctx) {
  ctx.on_failure(model_work("Échec sur le modèle"));
  const Json body = ctx.json_body();
  const long long offer_id = offer_id_member(body);
  return json_response(letters::try_template(ctx.config(), offer_id, json::text_member(body, "key"), json::text_member(body, "text")));
}

}  // namespace

void register_profile_routes(Router& router) {
  router.get("/api/profile", get_profile);
  router.post("/api/profile/templates", post_templates);
  router.post("/api/profile/preferences", post_preferences);
  router.post("/api/profile/templates/analyze", post_analyze);
  router.post("/api/profile/templates/try", post_try);
}

}  // namespace veltora::web
