#pragma once
// Replies to the user's applications: read from the mailbox, classified by the model, linked
// to an offer, and the offer's status moved or the move kept for the user's decision.
#include "veltora/config.hpp"

#include <string>
#include <vector>

namespace veltora::replies {

struct RepliesSummary {
  long long checked = 0;    // mails classified and recorded in this run
  long long automatic = 0;  // offers moved without the user ("auto")
  long long pending = 0;    // mails waiting for the user's decision
  double cost_usd = 0.0;
  std::vector<std::string> errors;  // "{subject} : {error}"
};

RepliesSummary run(const config::Config& config);

}  // namespace veltora::replies
