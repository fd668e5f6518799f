#pragma once
// The offers table and the offer_groups view: every statement that reads or writes them
// lives here (the schema and its migrations are db.cpp's). Callers pass their own
// connection; nothing here commits.
#include "veltora/db.hpp"

namespace veltora::store::offers {

// --- Fetching, scoring, enrichment, letters, listing ----------------------------------

// --- Replies and the user's decisions on them -----------------------------------------

}  // namespace veltora::store::offers
