// The job-alert mail reader: HTML of any shape through the link, block and line rules.
// It never fails; every offer it gives has its source, id, address and a title of 3 to 150
// characters, valid UTF-8 throughout, and carries the mail's id.
#include "engine.hpp"
#include "veltora/json.hpp"
#include "veltora/sources/gmail_alerts.hpp"
#include "veltora/text.hpp"

namespace alerts = veltora::sources::alerts;
namespace json = veltora::json;
namespace text = veltora::text;

namespace {

void check_text(const std::optional<std::string>& s) {
  if (s) FUZZ_CHECK(text::valid(*s));
}

// A company or a place never begins or ends with a separator left from the line it was cut from.
bool lone_separator(std::string_view token) { return token == "\u00b7" || token == "-" || token == "|"; }

void check_field(const std::optional<std::string>& s) {
  if (!s) return;
  const std::string_view v = *s;
  FUZZ_CHECK(!v.empty() && v.front() != ' ' && v.back() != ' ');
  const std::size_t first = v.find(' '), last = v.rfind(' ');
  FUZZ_CHECK(!lone_separator(v.substr(0, first)));
  FUZZ_CHECK(!lone_separator(last == std::string_view::npos ? v : v.substr(last + 1)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  veltora::fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html = veltora::fuzz::as_text(data, size);
  FUZZ_CHECK(alerts::readable_prefix(html) <= std::min(html.size(), alerts::MAX_MAIL_BYTES));

  const auto offers = alerts::extract_offers(html, veltora::models::DateTime::parse("2026-12-15T08:00:00Z"), "m-42");
  for (const auto& o : offers) {
    FUZZ_CHECK(!o.source.empty() && !o.source_id.empty() && !o.url.empty());
    FUZZ_CHECK(text::valid(o.title) && text::valid(o.url) && text::valid(o.source_id));
    const std::size_t title = text::length(o.title);
    FUZZ_CHECK(title >= 3 && title <= 150);
    for (const auto* field : {&o.company, &o.location, &o.contract_type, &o.salary, &o.via}) check_text(*field);
    check_field(o.company);
    check_field(o.location);
    FUZZ_CHECK(o.via && o.via->starts_with("gmail:"));
    FUZZ_CHECK(o.raw.value("gmail_message_id", "") == "m-42");
    (void)json::dump(o.raw);
    (void)o.fingerprint();
  }
  // The address readers, on the input taken as one link.
  (void)alerts::match_board(html);
  (void)alerts::hellowork_campaign(html);
  return 0;
}
