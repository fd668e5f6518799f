// Placeholder until the fetch run is built: no source runs.
#include "veltora/fetch.hpp"

namespace veltora::fetch {

std::vector<RunResult> run(const config::Config&, const std::vector<std::string>&) { return {}; }

}  // namespace veltora::fetch
