/*
 * Reads Adzuna's search results page by page and turns the listed items into offers. fetch hands a
 * Pages source to the pager, and open has to run before read_page, since it picks the endpoint and
 * builds the client that read_page dereferences. Each answer goes through read_listing with
 * parse_fields, which rejects an item by throwing AnswerError and takes its French labels from
 * salary_text and contract_text. The endpoint decides where credentials travel: in the client's
 * headers for the relay, in each query for direct access.
 */
#include "veltora/sources/adzuna.hpp"

#include "veltora/account.hpp"
#include "veltora/log.hpp"
#include "veltora/sources/paged.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace veltora::sources::adzuna {
namespace {

constexpr log::Logger logger("veltora.sources.adzuna");

// A value that is absent, null, 0 or not a number counts as not given.
std::optional<double> amount(const Json& item, const char* key) {
  auto it = item.find(key);
  // A figure sent as a JSON string fails is_number too, so "35000" in quotes counts as not given.
  if (it == item.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (v == 0 || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Whole euros, halves to the even neighbour.
// French grouping of thousands, with the narrow no-break space: "45 000".
std::string euros(double v) {
  // nearbyint does the rounding under the default rounding mode, so 2.5 gives 2 and 3.5 gives 4;
  // the format then has no fraction left to round.
  const std::string digits = fmt::format("{:.0f}", std::nearbyint(v));
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A separator goes in where the digits still to write are a multiple of three: in "45000" that
    // is at i = 2, with "000" left. The i > 0 test keeps "450" from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += "\u202f";
    out += digits[i];
  }
  return out;
}

std::string with_page(const std::string& url, long long page) {
  std::string out = url;
  // 6 is the length of "{page}"; a URL without that mark comes back unchanged.
  if (auto at = out.find("{page}"); at != std::string::npos) out.replace(at, 6, std::to_string(page));
  return out;
}

// Declared ahead because read_page passes it to read_listing.
models::Offer parse_fields(const Json& item);

// Adzuna's pages: numbered from 1, the limit counted over every result they list.
class Pages : public paged::Source {
 public:
  explicit Pages(const config::Config& config) : config_(config) {}

  long long open() override {
    const long long limit = config::int_setting(config_, "adzuna", "max_results");
    ep_ = endpoint();
    http::Fields headers{{"Accept", "application/json"}};
    // The session token, when there is one, is set once on the client; direct keys stay in
    // ep_.auth for read_page to add to each query.
    headers.insert(headers.end(), ep_.headers.begin(), ep_.headers.end());
    client_.emplace(make_client(std::move(headers)));
    return limit;
  }

  paged::Page read_page(const paged::Cursor& at) override {
    const config::Search& s = at.search;
    // The cursor counts pages from 0 and Adzuna from 1, so at.page 0 asks for page 1.
    const long long number = at.page + 1;
    RequestOptions options;
    options.query = ep_.auth;
    options.query.emplace_back("what", s.keywords);
    options.query.emplace_back("results_per_page", std::to_string(PAGE_SIZE));
    options.query.emplace_back("max_days_old", std::to_string(config_.max_days_old));
    options.query.emplace_back("sort_by", "date");
    // A distance means something only around a place, so without a location it is not sent.
    if (s.location) {
      options.query.emplace_back("where", *s.location);
      if (s.distance_km) options.query.emplace_back("distance", std::to_string(*s.distance_km));
    }
    // With direct access the query itself carries the application id and key, so the request is
    // marked secret; relay queries hold no credentials.
    options.secret = !ep_.auth.empty();
    http::Response response = request(*client_, "GET", with_page(ep_.url, number), DEFAULT_RETRIES, options);

    // room is what the search may still take. The floor at 0 matters because a negative value cast
    // to size_t would become a huge limit.
    Listing listing = read_listing(response, "results", static_cast<std::size_t>(std::max(at.room, 0LL)),
                                   parse_fields, [&](const AnswerError& e) {
                                     logger.warning("Adzuna « {} » : {}, ignorée", s.keywords, e.what());
                                   });
    const Json& data = listing.answer;
    long long count = 0;
    // An absent or null count stays 0, which makes the last-page test below true and ends the
    // search after this page.
    if (auto it = data.find("count"); it != data.end() && !it->is_null()) {
      if (!it->is_number()) unexpected(response, "« count » n'est pas un nombre");
      double c = it->get<double>();
      // Converting a double beyond the range of long long is undefined behaviour, so the value is
      // first held within ±9e18, just inside that range.
      count = std::isfinite(c) ? static_cast<long long>(std::clamp(c, -9e18, 9e18)) : 0;
    }
    paged::Page page;
    page.offers = std::move(listing.offers);
    const long long on_page = static_cast<long long>(listing.listed);
    const long long seen = at.start + on_page;
    logger.info("Adzuna « {} » : page {}, {} / {}", s.keywords, number, seen, count);
    page.covered = on_page;
    // Progress is measured in listed results, not in offers kept, so a rejected item does not make
    // a full page look short. With count = 120, the page starting at 50 reaches 100 and goes on;
    // the one starting at 100 lists 20 and is the last.
    page.last = on_page < PAGE_SIZE || seen >= count;
    return page;
  }

 private:
  // A copy, so the source does not depend on the lifetime of the caller's config.
  const config::Config config_;
  Endpoint ep_;
  std::optional<http::Client> client_;
};

}  // namespace

std::string search_url() { return host_setting("VELTORA_ADZUNA_URL", DEFAULT_HOST) + std::string(SEARCH_PATH); }

Endpoint endpoint() {
  Endpoint ep;
  // The relay wins whenever accounts are enabled: auth stays empty and the environment keys are
  // not read.
  if (account::enabled()) {
    ep.url = account::api_url() + std::string(RELAY_PATH);
    ep.headers.emplace_back("Authorization", "Bearer " + account::token());
    return ep;
  }
  ep.url = search_url();
  ep.auth.emplace_back("app_id", config::env("ADZUNA_APP_ID"));
  ep.auth.emplace_back("app_key", config::env("ADZUNA_APP_KEY"));
  return ep;
}

std::optional<std::string> salary_text(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto low = amount(item, "salary_min");
  const auto high = amount(item, "salary_max");
  if (!low && !high) return std::nullopt;
  // A range needs two different bounds. Otherwise one figure is shown: the shared value, or
  // whichever bound was given, so a minimum of 0 with a maximum of 40000 gives just the maximum.
  std::string text = low && high && *low != *high ? euros(*low) + " – " + euros(*high) + " €/an"
                                                  : euros(low ? *low : *high) + " €/an";
  if (text_field(item, "salary_is_predicted") == std::optional<std::string>("1")) text += " (estimé par Adzuna)";
  return text;
}

std::optional<std::string> contract_text(const Json& item) {
  std::string out;
  // Puts a comma before each label but the first: "contract" with "full_time" gives "CDD /
  // contrat, temps plein". Values not tested below add nothing.
  auto add = [&](const char* label) { out += (out.empty() ? "" : ", ") + std::string(label); };
  const auto contract = text_field(item, "contract_type");
  if (contract == std::optional<std::string>("permanent")) add("CDI");
  if (contract == std::optional<std::string>("contract")) add("CDD / contrat");
  const auto time = text_field(item, "contract_time");
  if (time == std::optional<std::string>("full_time")) add("temps plein");
  if (time == std::optional<std::string>("part_time")) add("temps partiel");
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

// Every field but raw.
models::Offer parse_fields(const Json& item) {
  if (!item.is_object()) throw AnswerError("offre qui n'est pas un objet JSON");
  auto id = id_field(item, "id");
  if (!id) throw AnswerError("offre sans « id »");
  auto url = text_field(item, "redirect_url");
  if (!url || url->empty()) throw AnswerError("offre sans « redirect_url »");
  // The address is later opened and fetched: only a web address is kept.
  if (!is_web_address(*url)) throw AnswerError("offre dont « redirect_url » n'est pas une adresse web");
  models::Offer o;
  o.source = "adzuna";
  o.source_id = *id;
  o.title = models::strip_html(text_field(item, "title").value_or(""));
  o.url = *url;
  // Names come with character references as the titles do ("Experts &amp; Cadres"); they
  // hold no markup, so they are decoded, not stripped.
  o.company = text_field(item, "company", "display_name");
  if (o.company) o.company = models::html_unescape(*o.company);
  o.location = text_field(item, "location", "display_name");
  if (o.location) o.location = models::html_unescape(*o.location);
  o.description = models::strip_html(text_field(item, "description"));
  o.contract_type = contract_text(item);
  o.salary = salary_text(item);
  o.published_at = date_field(item, "created");
  return o;
}

}  // namespace

models::Offer parse_offer(const Json& item) {
  models::Offer o = parse_fields(item);
  o.raw = item;
  return o;
}

models::Offer parse_offer(Json&& item) {
  // The fields must be read before the item is moved into raw; the other way round there would be
  // nothing left to parse.
  models::Offer o = parse_fields(item);
  o.raw = std::move(item);
  return o;
}

OfferStream fetch(const config::Config& config) {
  // The stream's source is handed over by unique_ptr, together with the page size and the pause
  // the pager works with.
  return paged::fetch(config.searches, std::make_unique<Pages>(config),
                      {static_cast<std::size_t>(PAGE_SIZE), PAGE_PAUSE});
}

}  // namespace veltora::sources::adzuna
