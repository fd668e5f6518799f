#pragma once
// The generated cover letter of an offer laid out as a one-page French business letter on
// A4, which opens the browser's print dialog by itself.
#include "veltora/config.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace veltora::web {

// The page, or none when no offer has that id or its letter is empty. `today` (else the
// local date) is the date written on the letter.
std::optional<std::string> print_page(const config::Config& config, long long offer_id,
                                      std::optional<std::chrono::year_month_day> today = std::nullopt);

// The Content-Security-Policy the page is sent with: its own style and its print script,
// each allowed by its hash, and nothing else.
const std::string& print_page_policy();

}  // namespace veltora::web
