// The page's own state between visits: which offers it marked new, its filters, why offers
// went unscored. Kept with the user's data rather than in the browser, whose storage is
// tied to the address (a new port at each desktop launch) and lives outside the data folder.
#include "veltora/config.hpp"
#include "veltora/disk.hpp"
#include "veltora/errors.hpp"
#include "veltora/faults.hpp"
#include "veltora/web/routes.hpp"

#include <mutex>
#include <system_error>

namespace veltora::web {

namespace {

std::mutex g_state_mutex;  // one read-change-write at a time

// Each member's stamp of its last write, kept beside the members: a page's writes can reach
// the engine out of order (the one sent as the page goes may overtake the one before it),
// and an older write must not undo a newer one.
constexpr const char* STAMPS = "_at";

fs::path state_path() { return config::home() / PAGE_STATE_FILE; }

Json read_state() {
  std::optional<std::string> text;
  try {
    text = disk::read_file_if_exists(state_path());
  } catch (const std::exception& e) {
    logger().warning("État de la page illisible : {}", e.what());
  }
  if (!text) return Json::object();
  auto parsed = json::try_parse(*text);
  // A damaged file costs the marks and filters, never the page.
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

Response get_state(Context&) {
  std::lock_guard lock(g_state_mutex);
  Json state = read_state();
  state.erase(STAMPS);
  return json_response(state);
}

Response post_state(Context& ctx) {
  Json body = ctx.json_body();
  if (!body.is_object()) return error_response(400, "objet attendu");
  std::optional<double> at;
  if (auto s = body.find(STAMPS); s != body.end()) {
    if (!s->is_number()) return error_response(400, "horodatage invalide");
    at = s->get<double>();
    body.erase(s);
  }
  std::lock_guard lock(g_state_mutex);
  Json state = read_state();
  Json stamps = state.contains(STAMPS) && state[STAMPS].is_object() ? state[STAMPS] : Json::object();
  state.erase(STAMPS);
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (at) {
      auto known = stamps.find(it.key());
      if (known != stamps.end() && known->is_number() && known->get<double>() > *at) continue;
      stamps[it.key()] = *at;
    } else {
      stamps.erase(it.key());
    }
    if (it.value().is_null()) state.erase(it.key());
    else state[it.key()] = it.value();
  }
  if (!stamps.empty()) state[STAMPS] = std::move(stamps);
  std::string text = json::dump(state);
  if (text.size() > MAX_PAGE_STATE) return error_response(400, "état de la page trop grand");
  ctx.on_failure({{Failure::any, 500, "Échec de l'enregistrement de l'état de la page", [](const std::exception& e) {
                     // Its cause named: a full disk is the user's to mend.
                     std::string cause;
                     if (const auto* system = dynamic_cast<const std::system_error*>(&e);
                         system && (system->code().category() == std::generic_category() ||
                                    system->code().category() == std::system_category()))
                       cause = " : " + faults::reason(system->code().value());
                     return error_response(500, "état de la page non enregistré" + cause);
                   }}});
  disk::create_private_folders(state_path().parent_path());
  disk::write_secret_file(state_path(), text);
  return json_response({{"ok", true}});
}

}  // namespace

void register_state_routes(Router& router) {
  router.get("/api/state", get_state);
  router.post("/api/state", post_state);
}

}  // namespace veltora::web
