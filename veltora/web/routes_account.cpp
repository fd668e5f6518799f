// Sign-in by e-mail code, sign-out, account deletion, and the first-run wizard.
#include "veltora/account.hpp"
#include "veltora/account_delete.hpp"
#include "veltora/errors.hpp"
#include "veltora/http.hpp"
#include "veltora/json.hpp"
#include "veltora/onboarding.hpp"
#include "veltora/refresh_lock.hpp"
#include "veltora/text.hpp"
#include "veltora/web/routes.hpp"

#include <fmt/format.h>

namespace veltora::web {

namespace {

// ?lang=fr or &lang=en, the two letters not followed by a word character.
std::string cv_lang(std::string_view target) {
  for (const std::string_view value : net::raw_param_values(target, "lang")) {
    const std::string_view lang = value.substr(0, 2);
    if (lang != "fr" && lang != "en") continue;
    if (value.size() > 2) {
      const char c = value[2];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') continue;
    }
    return std::string(lang);
  }
  return {};
}

}  // namespace

// The X-Filename header as a plain file name: percent-decoded, its folder part and control
// characters gone, at most MAX_UPLOAD_NAME code points.
std::string upload_name(const std::optional<std::string>& header) {
  if (!header) return "cv.pdf";
  const std::string decoded = text::sanitize(http::url_decode(*header));
  std::string kept;
  std::size_t pos = 0;
  while (pos < decoded.size()) {
    const std::size_t start = pos;
    const char32_t cp = text::next_code_point(decoded, pos);
    if (cp == U'/' || cp == U'\\') {
      kept.clear();
      continue;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) continue;
    kept.append(decoded, start, pos - start);
  }
  return text::cut(kept, MAX_UPLOAD_NAME);
}

namespace {

// --- account -----------------------------------------------------------------------------

Response get_auth(Context& ctx) {
  const bool fresh = ctx.request().target.find("fresh=1") != std::string::npos;
  return json_response(account::status(fresh));
}

// The account server's refusals and failures are the user's to read, as refused input is.
const Catch AUTH_REFUSED{Failure::auth, 400};

// The body read, then the account operation.
template <typename F>
Response account_call(Context& ctx, F&& run) {
  ctx.on_failure({AUTH_REFUSED});
  return json_response(run(ctx.json_body()));
}

Response post_auth_start(Context& ctx) {
  return account_call(ctx, [](const Json& body) { return account::start(json::text_member(body, "email")); });
}

Response post_auth_verify(Context& ctx) {
  return account_call(ctx, [](const Json& body) {
    Json user = account::verify(json::text_member(body, "email"), json::text_member(body, "code"));
    return Json{{"user", std::move(user)}};
  });
}

Response post_auth_logout(Context& ctx) {
  return account_call(ctx, [](const Json&) {
    account::logout();
    return Json{{"ok", true}};
  });
}

// Moving data/ under a running refresh would leave it writing into the trashed store.
Response post_auth_delete(Context& ctx) {
  refresh::RefreshGuard guard(ctx.config());
  if (!guard) return error_response(409, "mise à jour déjà en cours");
  // An OperationError leaves the data back in place: the user is told, and it is logged.
  ctx.on_failure({AUTH_REFUSED, {Failure::operation, 500, "Échec de la suppression du compte"}});
  const account::DeleteResult result = account::delete_everything(ctx.config());
  ctx.on_failure({});
  try {
    ctx.live().replace(config::load_config());
  } catch (const OperationError&) {
    logger().warning("Config de départ non recréée (moteur lancé hors app de bureau)");
  }
  return json_response(result.to_json());
}

// --- onboarding --------------------------------------------------------------------------

Response get_onboarding(Context& ctx) { return json_response(onboarding::status(ctx.config())); }

Json upload_cv(Context& ctx) {
  const std::string lang = cv_lang(ctx.request().target);
  // Refused on the declared size, before a byte of the body is read.
  if (ctx.content_length() > onboarding::MAX_CV_BYTES) throw InputError("CV trop lourd (15 Mo au plus)");
  const std::string name = upload_name(ctx.request().header("X-Filename"));
  const std::string& bytes = ctx.raw_body(onboarding::MAX_CV_BYTES);
  return onboarding::save_cv(ctx.live(), lang, bytes, name);
}

Response post_onboarding(Context& ctx) {
  const std::string action = ctx.capture();
  // A body too slow or cut short keeps its own status.
  ctx.on_failure({{Failure::request, COMMON},
                  {Failure::input, COMMON},
                  {Failure::any, 500, fmt::format("Échec de l'onboarding ({})", action)}});
  Json answer;
  if (action == "cv") {
    answer = upload_cv(ctx);
  } else {
    const Json body = ctx.json_body();
    if (action == "suggest") answer = onboarding::suggest(*ctx.config_snapshot());
    else if (action == "finish") answer = onboarding::finish(ctx.live(), body);
    else return not_found();
  }
  return json_response(answer);
}

}  // namespace

void register_account_routes(Router& router) {
  router.get("/api/auth", get_auth);
  router.post("/api/auth/start", post_auth_start);
  router.post("/api/auth/verify", post_auth_verify);
  router.post("/api/auth/logout", post_auth_logout);
  router.post("/api/auth/delete", post_auth_delete);
  router.get("/api/onboarding", get_onboarding);
  router.post("/api/onboarding/<*>", post_onboarding, Match::path);
}

}  // namespace veltora::web
