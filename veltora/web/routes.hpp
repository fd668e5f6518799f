#pragma once
// The groups of routes of the local API, one register function per file
// (veltora/web/routes_<name>.cpp); register_routes() in routes.cpp calls each of them.
#include "veltora/web/server.hpp"

namespace veltora::web {

// The page, the static files, the offer list and edit, the header data, outside links and
// the refresh button.
void register_offer_routes(Router& router);

}  // namespace veltora::web
