/*
 * Reads France Travail's offers by ranges of positions and turns them into offers. open takes one
 * access token and reads the contract codes once; read_page then uses both for each range, so open
 * has to come first. search_params builds the query that all ranges of a search share, and total
 * reads the Content-Range header to tell whether more remain. parse_fields maps one item and
 * throws AnswerError when it cannot be used, which read_page logs as a skipped offer.
 */
#include "veltora/sources/france_travail.hpp"

#include "veltora/log.hpp"
#include "veltora/sources/paged.hpp"
#include "veltora/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace veltora::sources::france_travail {
namespace {

constexpr log::Logger logger("veltora.sources.france_travail");

// A text that is present and not empty.
std::optional<std::string> filled(std::optional<std::string> v) {
  // Turning an empty text into none lets a caller test one condition and fall back to another
  // field, as parse_fields does for the contract and the salary.
  if (v && v->empty()) return std::nullopt;
  return v;
}

// The service writes some texts (partner offers above all) with HTML character references
// ("Experts &amp; Cadres", "qu&#039;il"): they are text, not markup, so they are decoded and
// nothing is stripped.
std::optional<std::string> decoded(std::optional<std::string> v) {
  if (v && v->find('&') != std::string::npos) v = models::html_unescape(*v);
  return v;
}

// Declared ahead because read_page passes it to read_listing.
models::Offer parse_fields(const Json& item);

// France Travail's ranges: one token for the fetch, a range's bounds asked in the query.
class Ranges : public paged::Source {
 public:
  explicit Ranges(const config::Config& config) : config_(config) {}

  long long open() override {
    // The last range may start at 3000 and hold 150 offers, so a search stops at 3150 even when
    // max_results is higher.
    const long long limit =
        std::min(config::int_setting(config_, "france_travail", "max_results"), MAX_START + PAGE_SIZE);
    codes_ = contract_types(config_);
    client_.emplace(make_client());
    // Needs the client built on the line above; the token is then kept for all the ranges this
    // source reads.
    token_ = get_token(*client_);
    return limit;
  }

  paged::Page read_page(const paged::Cursor& at) override {
    const config::Search& s = at.search;
    // Both bounds are inclusive, hence the -1: start 150 with plenty of room asks for 150-299, and
    // with room for 20 it asks for 150-169.
    const long long end = at.start + std::min(PAGE_SIZE, at.room) - 1;
    RequestOptions options;
    options.query = search_params(s, config_.max_days_old, codes_);
    options.query.emplace_back("range", fmt::format("{}-{}", at.start, end));
    options.headers = {{"Authorization", "Bearer " + token_}, {"Accept", "application/json"}};
    http::Response response = request(*client_, "GET", search_url(), DEFAULT_RETRIES, options);
    paged::Page page;
    // 204 means no content, so this has to return before read_listing looks for a JSON body.
    if (response.status == 204) {
      page.last = true;
      return page;
    }
    // No cap is needed here, because the range in the query already keeps within the room left.
    Listing listing = read_listing(response, "resultats", std::numeric_limits<std::size_t>::max(), parse_fields,
                                   [&](const AnswerError& e) {
                                     logger.warning("France Travail « {} » : {}, ignorée", s.keywords, e.what());
                                   });
    page.offers = std::move(listing.offers);
    const auto all = total(response.header("Content-Range"));
    logger.info("France Travail « {} » : {}-{} / {}", s.keywords, at.start, end,
                all ? std::to_string(*all) : std::string("?"));
    page.covered = end - at.start + 1;
    // covered is the width asked for, so fewer listed items mean the results ran out. A known
    // total also ends the search: with 300 offers, 150-299 gives end + 1 = 300 and no further
    // range is asked. Without a total, the short range is the only sign.
    page.last = static_cast<long long>(listing.listed) < page.covered || (all && end + 1 >= *all);
    return page;
  }

 private:
  const config::Config config_;
  std::optional<std::vector<std::string>> codes_;
  std::optional<http::Client> client_;
  std::string token_;
};

}  // namespace

std::string token_url() { return host_setting("VELTORA_FT_LOGIN_URL", DEFAULT_LOGIN_HOST) + std::string(TOKEN_PATH); }

std::string search_url() { return host_setting("VELTORA_FT_API_URL", DEFAULT_API_HOST) + std::string(SEARCH_PATH); }

std::string offer_url(std::string_view id) {
  std::string path(OFFER_PATH);
  // 4 is the length of "{id}", which OFFER_PATH must keep, since the result of find is used
  // unchecked. Id "123ABC" gives the path "/offres/recherche/detail/123ABC".
  path.replace(path.find("{id}"), 4, http::url_encode(id));
  return std::string(CANDIDATE_HOST) + path;
}

std::string get_token(const http::Client& client) {
  RequestOptions options;
  // The realm goes in the query, while the credentials go in the form body of the POST.
  options.query = {{"realm", "/partenaire"}};
  options.form = http::Fields{{"grant_type", "client_credentials"},
                              {"client_id", config::env("FRANCE_TRAVAIL_CLIENT_ID")},
                              {"client_secret", config::env("FRANCE_TRAVAIL_CLIENT_SECRET")},
                              {"scope", std::string(SCOPE)}};
  options.secret = true;
  http::Response response = request(client, "POST", token_url(), DEFAULT_RETRIES, options);
  Json data = answer_json(response);
  // An empty token is treated like a missing one, so it fails here and not later as a refused
  // search.
  auto token = filled(text_field(data, "access_token"));
  if (!token) unexpected(response, "« access_token » absent");
  return *token;
}

http::Fields search_params(const config::Search& search, long long max_days_old,
                           const std::optional<std::vector<std::string>>& contract_types) {
  // Picks the smallest accepted window that covers max_days_old: 5 gives 7, 14 gives 14. Beyond
  // the last entry the widest is kept, so 60 gives 31. The table must stay in ascending order for
  // this to work.
  long long window = PUBLIEE_DEPUIS.back();
  for (long long days : PUBLIEE_DEPUIS) {
    if (days >= max_days_old) {
      window = days;
      break;
    }
  }
  http::Fields p{{"motsCles", search.keywords}, {"sort", "1"}, {"publieeDepuis", std::to_string(window)}};
  // The commune wins over the departement when both are set, and the distance is sent only with a
  // commune.
  if (search.commune) {
    p.emplace_back("commune", *search.commune);
    if (search.distance_km) p.emplace_back("distance", std::to_string(*search.distance_km));
  } else if (search.departement) {
    p.emplace_back("departement", *search.departement);
  }
  // An empty list means no filter, just like an absent setting. Several codes go out as one value,
  // such as "CDI,CDD".
  if (contract_types && !contract_types->empty()) {
    std::string joined;
    for (const auto& code : *contract_types) joined += (joined.empty() ? "" : ",") + code;
    p.emplace_back("typeContrat", joined);
  }
  return p;
}

std::optional<std::vector<std::string>> contract_types(const config::Config& config) {
  const Json& table = config.france_travail;
  if (!table.is_object()) return std::nullopt;
  auto it = table.find("contract_types");
  if (it == table.end() || it->is_null()) return std::nullopt;
  // A code written without quotes in the settings is kept as its JSON text, so the number 12
  // becomes "12".
  auto code_of = [](const Json& v) { return v.is_string() ? v.get<std::string>() : json::dump(v); };
  std::vector<std::string> codes;
  if (it->is_array()) {
    for (const Json& v : *it) codes.push_back(code_of(v));
  } else {
    codes.push_back(code_of(*it));
  }
  return codes;
}

models::Offer parse_offer(const Json& item) {
  models::Offer o = parse_fields(item);
  o.raw = item;
  return o;
}

namespace {

// Every field but raw.
models::Offer parse_fields(const Json& item) {
  if (!item.is_object()) throw AnswerError("offre qui n'est pas un objet JSON");
  auto id = id_field(item, "id");
  if (!id) throw AnswerError("offre sans « id »");
  models::Offer o;
  o.source = "france_travail";
  o.source_id = *id;
  o.title = text::trim(decoded(text_field(item, "intitule")).value_or(""));
  // The origin's address is later opened and fetched: only a web address is kept.
  auto origin = filled(text_field(item, "origineOffre", "urlOrigine"));
  // A missing, empty or non-web origin address falls back to the candidate site's page, built from
  // the id, which is known to be present here.
  o.url = origin && is_web_address(*origin) ? *origin : offer_url(*id);
  o.company = decoded(text_field(item, "entreprise", "nom"));
  o.location = decoded(text_field(item, "lieuTravail", "libelle"));
  o.description = decoded(text_field(item, "description"));
  // The readable label is preferred; the bare code stands in when the label is missing or empty.
  o.contract_type = filled(text_field(item, "typeContratLibelle"));
  if (!o.contract_type) o.contract_type = filled(text_field(item, "typeContrat"));
  // The salary label comes first, then the free comment, with empty texts passed over.
  o.salary = decoded(filled(text_field(item, "salaire", "libelle")));
  if (!o.salary) o.salary = decoded(filled(text_field(item, "salaire", "commentaire")));
  o.published_at = date_field(item, "dateCreation");
  return o;
}

}  // namespace

std::optional<long long> total(const std::optional<std::string>& content_range) {
  if (!content_range) return std::nullopt;
  auto slash = content_range->rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string digits = text::trim_ascii(std::string_view(*content_range).substr(slash + 1));
  // Eighteen digits at most stay below the limit of long long (about 9.2e18), so the sum below
  // cannot overflow.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  long long n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

OfferStream fetch(const config::Config& config) {
  return paged::fetch(config.searches, std::make_unique<Ranges>(config),
                      {static_cast<std::size_t>(PAGE_SIZE), RANGE_PAUSE});
}

}  // namespace veltora::sources::france_travail
