/*
 * Builds the printable page of an offer's cover letter and serves it on one GET route. The route
 * hands the id to print_page(), which reads the offer, turns sender, recipient, date and letter
 * into HTML fragments, and puts them into one template with the style and script inline. Text from
 * the profile, the offer and the letter is escaped as its fragment is built, so the template
 * inserts finished HTML. The style and script constants feed both the page and the policy header,
 * which keeps the hashes in step with what is sent.
 */
#include "veltora/web/letter_page.hpp"

#include "veltora/codec.hpp"
#include "veltora/json.hpp"
#include "veltora/letters.hpp"
#include "veltora/models.hpp"
#include "veltora/text.hpp"
#include "veltora/web/routes.hpp"

#include <fmt/format.h>

#include <vector>

namespace veltora::web {

namespace {

// The page's whole style and its one script, as they stand in the page: the policy allows
// exactly these bytes by their hashes.
constexpr std::string_view STYLE = R"css(
@page { size: A4; margin: 22mm 22mm 20mm 22mm; }
html { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
body {
  margin: 0;
  color: #1d1d1f;
  font-family: system-ui, -apple-system, BlinkMacSystemFont, "Helvetica Neue", Helvetica, Arial, sans-serif;
  font-size: 11pt;
  line-height: 1.55;
}
.page { max-width: 166mm; margin: 12mm auto; padding: 0 16px; }
.sender { font-size: 9.5pt; color: #444; line-height: 1.5; }
.sender strong { display: block; font-size: 13pt; color: #1d1d1f; margin-bottom: 2px; }
.recipient { width: 70mm; margin: 14mm 0 0 auto; }
.date { margin: 10mm 0 8mm; text-align: right; }
.subject { font-weight: 600; margin: 0 0 8mm; }
.page p { margin: 0 0 4mm; text-align: justify; -webkit-hyphens: auto; hyphens: auto; }
@media print { .page { margin: 0 auto; padding: 0; } }
)css";

constexpr std::string_view SCRIPT =
    "window.addEventListener('load', function () { setTimeout(function () { window.print(); }, 300); });";

// The browser hashes the text between the tags byte for byte, the style's leading newline
// included, so the template must add nothing around either constant.
std::string csp_hash(std::string_view content) {
  return "'sha256-" + codec::base64_encode(codec::sha256(content)) + "'";
}

// An empty line is blank too. next_code_point() moves `pos` forward, which is what ends the loop.
bool blank(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    if (!text::is_space(text::next_code_point(line, pos))) return false;
  }
  return true;
}

// The letter's paragraphs: pieces between blank lines, trimmed, empty ones dropped.
std::vector<std::string> paragraphs(std::string_view letter) {
  std::vector<std::string> out;
  std::string piece;
  // Trimming may leave nothing, so two blank lines in a row add no empty paragraph.
  auto flush = [&] {
    std::string t = text::trim(piece);
    if (!t.empty()) out.push_back(std::move(t));
    piece.clear();
  };
  std::size_t start = 0;
  // "A\nB\n\nC" has lines starting at 0, 2, 4 and 5: the empty one at 4 closes "A\nB", and after
  // "C" `start` is 7, past the size of 6, which ends the loop. An empty letter gets one pass and
  // gives no paragraph.
  while (start <= letter.size()) {
    std::size_t end = letter.find('\n', start);
    if (end == std::string_view::npos) end = letter.size();
    const std::string_view line = letter.substr(start, end - start);
    if (blank(line)) {
      flush();
    } else {
      if (!piece.empty()) piece += '\n';
      piece.append(line);
    }
    start = end + 1;
  }
  // The last paragraph usually has no blank line after it to close it.
  flush();
  return out;
}

// Escaped, with its line breaks kept as line breaks of the page.
std::string paragraph_html(std::string_view paragraph) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = paragraph.find('\n', start);
    std::string_view line = paragraph.substr(start, end == std::string_view::npos ? end : end - start);
    // With CRLF line ends, the split at '\n' leaves the '\r' on the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Escaped line by line, before the break is added, so that the <br> itself stays a tag.
    out += models::html_escape(line);
    if (end == std::string_view::npos) break;
    out += "<br>\n";
    start = end + 1;
  }
  return out;
}

// The town part of a place as the user wrote it: "Lyon (69)" and "Lyon, Rhône" give "Lyon".
std::string town_of(std::string_view place) {
  // A place that begins with "(" or "," gives an empty town, which letter_town() passes over.
  const std::size_t cut = place.find_first_of(",(");
  return text::trim(place.substr(0, cut == std::string_view::npos ? place.size() : cut));
}

// Where the letter is written from: the profile's city, else the first place of the
// preferences (or their free-text location); empty when the user gave none.
std::string letter_town(const config::Config& config) {
  if (std::string city = town_of(json::text_member(config.profile, "city")); !city.empty()) return city;
  const auto places = config.preferences.find("places");
  if (places != config.preferences.end() && places->is_array()) {
    for (const json::Json& place : *places) {
      // Entries that are not text are skipped, as get_ref would throw on them.
      if (!place.is_string()) continue;
      if (std::string town = town_of(place.get_ref<const std::string&>()); !town.empty()) return town;
    }
  }
  return town_of(json::text_member(config.preferences, "location"));
}

}  // namespace

const std::string& print_page_policy() {
  // Built once, on the first call; the returned reference stays valid until the program exits.
  static const std::string policy = "default-src 'none'; style-src " + csp_hash(STYLE) + "; script-src " +
                                    csp_hash(SCRIPT) +
                                    "; img-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return policy;
}

std::optional<std::string> print_page(const config::Config& config, long long offer_id,
                                      std::optional<std::chrono::year_month_day> today) {
  const auto offer = letters::offer_for_print(config, offer_id);
  if (!offer) return std::nullopt;
  const std::string letter = json::text_member(*offer, "letter");
  if (letter.empty()) return std::nullopt;

  // Blank lines go first, so that sender[0], used in bold and in the title, is a line with visible
  // text.
  std::vector<std::string> sender;
  for (const std::string& line : letters::header_lines(config)) {
    if (!blank(line)) sender.push_back(line);
  }
  std::string sender_html;
  for (std::size_t i = 0; i < sender.size(); ++i) {
    if (i == 0) {
      sender_html += "<strong>" + models::html_escape(sender[0]) + "</strong>";
    } else {
      // The <strong> is a block in the style and already ends its line, so breaks start at the
      // third: A, B, C give "<strong>A</strong>", "B<br>", "C".
      if (i > 1) sender_html += "<br>";
      sender_html += "\n" + models::html_escape(sender[i]);
    }
  }

  const std::string company = json::text_member(*offer, "company");
  const std::string location = json::text_member(*offer, "location");
  std::string recipient_html;
  for (const std::string* part : {&company, &location}) {
    if (part->empty()) continue;
    // The break depends on what is already written, so a missing company leaves no empty line
    // above the location.
    if (!recipient_html.empty()) recipient_html += "<br>\n";
    recipient_html += models::html_escape(*part);
  }

  std::string body_html;
  for (const std::string& p : paragraphs(letter)) body_html += "<p>" + paragraph_html(p) + "</p>\n";

  // Escaped as a whole, after the raw parts are joined; escaping a part beforehand would do it
  // twice.
  const std::string title = models::html_escape(fmt::format("Lettre de motivation \u2013 {} \u2013 {}",
                                                    sender.empty() ? std::string("Lettre") : sender[0],
                                                    company.empty() ? json::text_member(*offer, "title") : company));
  const std::string date = letters::french_date(today.value_or(letters::local_today()));
  const std::string town = letter_town(config);
  const std::string date_line = town.empty() ? "Le " + date : models::html_escape(town) + ", le " + date;

  // The style and script go in as arguments because their braces, in the format string itself,
  // would be read as replacement fields.
  return fmt::format(
      "<!doctype html>\n"
      "<html lang=\"fr\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>{title}</title>\n"
      "<style>{style}</style>\n"
      "<script>{script}</script>\n"
      "</head>\n"
      "<body>\n"
      "<div class=\"page\">\n"
      "<div class=\"sender\">{sender}</div>\n"
      "<div class=\"recipient\">{recipient}</div>\n"
      "<div class=\"date\">{date}</div>\n"
      "<div class=\"subject\">Objet : {subject}</div>\n"
      "{body}"
      "</div>\n"
      "</body>\n"
      "</html>\n",
      fmt::arg("title", title), fmt::arg("style", STYLE), fmt::arg("script", SCRIPT), fmt::arg("sender", sender_html),
      fmt::arg("recipient", recipient_html), fmt::arg("date", date_line),
      fmt::arg("subject", models::html_escape(json::text_member(*offer, "letter_subject"))), fmt::arg("body", body_html));
}

}  // namespace veltora::web

namespace veltora::web {

void register_letter_routes(Router& router) {
  router.get("/lettre/<id>", [](Context& ctx) {
    // An id that can't be read takes the same path as an offer without a letter: no page.
    const auto id = ctx.id();
    Response answer = html_response(id ? print_page(ctx.config(), *id) : std::nullopt);
    if (answer.status == 200) answer.headers.emplace_back("Content-Security-Policy", print_page_policy());
    return answer;
  });
}

}  // namespace veltora::web
