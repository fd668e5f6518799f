#pragma once
// Description enrichment: offers that arrived without a description (job-alert mails) get
// the one their page publishes for search engines (JSON-LD JobPosting), or, for France
// Travail offers, the one of the JSON service behind France Travail's own offer page.
// The page reading also serves offers added by hand.
#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/http.hpp"
#include "veltora/json.hpp"

#include <gumbo.h>

#include <array>
#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::enrich {

using Json = json::Json;

// A desktop Chrome 129 on macOS, and French first.
inline constexpr std::string_view USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/129.0.0.0 Safari/537.36";
extern const http::Fields HEADERS;

// Page fetches: http/https only (also after a redirect), at most 5 redirects, 15 s, 5 MiB.
inline constexpr double PAGE_TIMEOUT = 15;
inline constexpr int PAGE_REDIRECTS = 5;
inline constexpr std::size_t PAGE_MAX_BODY = 5u * 1024u * 1024u;
// HEADERS, redirects followed, the bounds above, no local address (http::Options::
// public_only); `timeout` in seconds.
http::Options page_client_options(double timeout = PAGE_TIMEOUT);
// Pages named by outside data may be fetched from local addresses only when the real
// environment (never .env) holds VELTORA_ALLOW_LOCAL_FETCH=1: for test stubs on 127.0.0.1.
bool allow_local_fetch();

inline constexpr std::size_t WORKERS = 4;

// HelloWork's e-mail tracking host: https://<host>/clic/…/<segment>.
inline constexpr std::string_view HELLOWORK_CLICK_HOST = "emails.hellowork.com";
// The captured last segment of a HelloWork click link, or none for any other address.
std::optional<std::string> hellowork_click(std::string_view url);

// France Travail offer links: "<domain>/offres/recherche/detail/<ID>".
inline constexpr std::string_view FRANCE_TRAVAIL_DOMAIN = "francetravail.fr";
// The captured offer id (capital letters and digits), or none.
std::optional<std::string> france_travail_id(std::string_view url);
// The description service of France Travail's candidate site, on VELTORA_FT_SITE_URL.
inline constexpr std::string_view FRANCE_TRAVAIL_SITE = "https://candidat.francetravail.fr";
inline constexpr std::string_view FRANCE_TRAVAIL_API = "/api-descriptifoffre/offre/";
std::string france_travail_site();

// Elements after which html_to_text breaks the line.
inline constexpr std::array<std::string_view, 13> BLOCKS = {"p",  "div", "br", "li", "h1", "h2", "h3",
                                                            "h4", "h5",  "h6", "tr", "ul", "ol"};


struct EnrichSummary {
  long long checked = 0;
  long long enriched = 0;
  std::vector<std::string> failed;  // source label of each offer left without description
};

// The direct offer address: a HelloWork click link decoded to the address it carries,
// any other address unchanged.
std::string page_url(std::string_view url);
// InputError for a page nested too deeply to be parsed safely; every page parse passes it first.
void check_nesting(std::string_view html);

// A page's parsed tree, refused past the nesting check above.
class Document {
 public:
  explicit Document(std::string_view html) {
    check_nesting(html);
    GumboOptions options = kGumboDefaultOptions;
    // Every recorded parse error copies the open-element stack: quadratic on bad markup.
    options.max_errors = 0;
    output_ = gumbo_parse_with_options(&options, html.data(), html.size());
    if (!output_) throw std::bad_alloc();
  }
  ~Document() { gumbo_destroy_output(&kGumboDefaultOptions, output_); }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  const GumboNode* root() const { return output_->document; }

 private:
  GumboOutput* output_ = nullptr;
};
// Plain text of HTML: "• " before list items, line breaks after BLOCKS, blanks squeezed.
// InputError for a page nested too deeply to be read safely.
std::string html_to_text(std::string_view html);
// The text of a JobPosting's description: html_to_text, and once more when the text still
// holds tags of real elements (a description written as escaped HTML).
std::string posting_text(std::string_view html);
// The first JSON-LD object whose "@type" is exactly "JobPosting" (arrays and "@graph"
// searched); unreadable scripts are skipped. InputError for a page nested too deeply.
std::optional<Json> job_posting(std::string_view html);
// Facts, description and company text of the France Travail description service's answer;
// none when its "descriptif" is empty.
std::optional<std::string> france_travail_text(const Json& data);

// The description of one offer, or none when its page or service has none (logged). Any
// other failure (transport, redirects, unexpected answer) is thrown.
std::optional<std::string> describe(const http::Client& client, std::string_view url);

// Canonical offers not tried yet whose group of duplicates has no (non-blank) description:
// id, url, and source (via when set, else source); newest first.
std::vector<db::Row> pending(db::Db& conn);
// Marks the offer tried; a non-blank description is written, and a "new" offer loses its
// score so that it is scored again. No commit.
void save(db::Db& conn, long long offer_id, const std::optional<std::string>& description);

// Describes every pending offer on a pool of `workers` threads and stores the results in
// the rows' order; one commit at the end.
EnrichSummary run(const config::Config& config, std::optional<http::Client> client = std::nullopt,
                  std::size_t workers = WORKERS);

}  // namespace veltora::enrich
