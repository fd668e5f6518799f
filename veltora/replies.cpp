// Placeholder until reply reading is built: nothing is read.
#include "veltora/replies.hpp"

namespace veltora::replies {

RepliesSummary run(const config::Config&) { return {}; }

}  // namespace veltora::replies
