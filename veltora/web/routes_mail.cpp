// The mailbox connection (connect, switch, disconnect) and the reply events waiting for the
// user's decision.
#include "veltora/db.hpp"
#include "veltora/errors.hpp"
#include "veltora/mail_events.hpp"
#include "veltora/onboarding.hpp"
#include "veltora/settings_file.hpp"
#include "veltora/sources/mailbox.hpp"
#include "veltora/web/routes.hpp"

#include <atomic>

namespace veltora::web {

namespace {

namespace mailbox = sources::mailbox;

std::atomic<double> auth_timeout{MAIL_AUTH_TIMEOUT};

std::optional<std::string_view> display_name(std::string_view key) {
  for (const auto& [k, name] : mailbox::PROVIDERS) {
    if (k == key) return name;
  }
  return std::nullopt;
}

// [gmail] enabled written out as false (absent means on).
bool switched_off(const config::Config& config) {
  return config.gmail.is_object() && config.gmail.contains("enabled") &&
         !config::bool_setting(config, "gmail", "enabled");
}

Response post_connect(Context& ctx) {
  const Json body = ctx.json_body();
  std::string provider = mailbox::provider(ctx.config());
  if (body.is_object()) {
    const auto it = body.find("provider");
    if (it != body.end() && it->is_string() && display_name(it->get_ref<const std::string&>()))
      provider = it->get<std::string>();
  }

  TryGuard guard(GMAIL_AUTH_LOCK);
  if (!guard) return error_response(409, "reconnexion déjà en cours");
  // Past the body, every failure is the connection's, refusals of the settings' rewrite too.
  ctx.on_failure({{Failure::any, 500, "Échec de la connexion à la boîte mail"}});
  mailbox::connect(*ctx.live().get(), provider, auth_timeout.load());
  // What is configured once the user answered: a disconnection may have run meanwhile.
  const auto now = ctx.live().get();
  const std::string previous = mailbox::provider(*now);
  if (switched_off(*now) || provider != previous) onboarding::enable_mailbox(ctx.live(), provider);
  if (provider != previous) mailbox::forget(*now, previous);
  return json_response({{"ok", true}, {"provider", provider}, {"name", std::string(*display_name(provider))}});
}

Response post_disconnect(Context& ctx) {
  ctx.on_failure({{Failure::any, 500, "Échec de la déconnexion de la boîte mail"}});
  const auto cfg = ctx.live().get();
  const bool revoked = mailbox::forget(*cfg, mailbox::provider(*cfg));
  settings_file::update_section(ctx.live(), "gmail", {{"enabled", false}});
  settings_file::update_section(ctx.live(), "replies", {{"enabled", false}});
  return json_response({{"ok", true}, {"revoked", revoked}});
}

Response get_events(Context& ctx) {
  db::Db conn = db::connect_for_reading(ctx.config().db_path);
  return json_response({{"events", replies::recent(conn)}});
}

Response post_decision(Context& ctx) {
  const Json body = json_body_or_invalid(ctx);
  const auto id = ctx.id();
  if (!id) return not_found();
  // Closing the connection without a commit undoes whatever a refused decision wrote.
  db::Db conn = db::connect(ctx.config().db_path);
  replies::decide(conn, *id, body);
  conn.commit();
  return json_response({{"ok", true}});
}

}  // namespace

TryLock GMAIL_AUTH_LOCK;

void set_mail_auth_timeout(double seconds) { auth_timeout.store(seconds); }

void register_mail_routes(Router& router) {
  router.post("/api/mail/connect", post_connect);
  router.post("/api/gmail/connect", post_connect);
  router.post("/api/mail/disconnect", post_disconnect);
  router.get("/api/mail-events", get_events);
  router.post("/api/mail-events/<id>", post_decision);
}

}  // namespace veltora::web
