#include "veltora/web/routes.hpp"

#include "veltora/errors.hpp"

namespace veltora::web {

Json json_body_or_invalid(Context& ctx) {
  try {
    return ctx.json_body();
  } catch (const InputError&) {
    throw InputError("JSON invalide");
  }
}

// One line per group of routes; a new group adds its own.
void register_routes(Router& router) {
  register_offer_routes(router);
  register_offer_help_routes(router);
  register_account_routes(router);
  register_profile_routes(router);
  register_mail_routes(router);
  register_letter_routes(router);
  register_state_routes(router);
}

}  // namespace veltora::web
