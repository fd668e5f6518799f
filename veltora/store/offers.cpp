#include "veltora/store/offers.hpp"

namespace veltora::store::offers {

// --- Fetching, scoring, enrichment, letters, listing ----------------------------------

// --- Replies and the user's decisions on them -----------------------------------------

}  // namespace veltora::store::offers
