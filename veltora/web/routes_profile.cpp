// The profile page: overview, letter template sections, preferences, the analysis of a
// pasted letter and the trial of an unsaved template section on an offer.
#include "veltora/db.hpp"
#include "veltora/errors.hpp"
#include "veltora/letters.hpp"
#include "veltora/profile.hpp"
#include "veltora/web/routes.hpp"

namespace veltora::web {

namespace {

// The body as an object; InputError "JSON invalide" for anything else.
Json object_body(Context& ctx) {
  Json body;
  try {
    body = ctx.json_body();
  } catch (const InputError&) {
    throw InputError("JSON invalide");
  }
  if (!body.is_object()) throw InputError("JSON invalide");
  return body;
}

std::string text_member(const Json& body, const char* key) {
  if (!body.is_object()) return {};
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Response get_profile(Context& ctx) {
  db::Db conn = db::connect_for_reading(ctx.config().db_path);
  return _json(profile::overview(ctx.config(), conn));
}

Response post_templates(Context& ctx) {
  Json body;
  try {
    body = object_body(ctx);
  } catch (const InputError& e) {
    return _error(400, e.what());
  }
  letters::Values values;
  for (const auto& [key, value] : body.items()) {
    if (!value.is_string()) continue;
    for (const auto& section : letters::TEMPLATE_SECTIONS) {
      if (section.key == key) values.emplace(key, value.get<std::string>());
    }
  }
  // The template's place is a setting: read it from the configuration as it is now.
  return _json({{"templates", letters::write_templates(*ctx.live().get(), values)}});
}

Response post_preferences(Context& ctx) {
  try {
    profile::write_preferences(ctx.live(), object_body(ctx));
  } catch (const InputError& e) {
    return _error(400, e.what());
  }
  return _json({{"preferences", profile::overview_preferences(*ctx.live().get())}});
}

Response post_analyze(Context& ctx) {
  try {
    const Json body = ctx.json_body();
    return _json(letters::analyze(ctx.config(), text_member(body, "text")));
  } catch (const InputError& e) {
    return _error(400, e.what());
  } catch (const std::exception& e) {
    log_failure("Échec de l'analyse du modèle", e);
    return _error(500, faults::message(e));
  }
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
  try {
    const Json body = ctx.json_body();
    const long long offer_id = offer_id_member(body);
    return _json(letters::try_template(ctx.config(), offer_id, text_member(body, "key"), text_member(body, "text")));
  } catch (const InputError& e) {
    return _error(400, e.what());
  } catch (const std::exception& e) {
    log_failure("Échec sur le modèle", e);
    return _error(500, faults::message(e));
  }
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
