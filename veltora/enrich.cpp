#include "veltora/enrich.hpp"

#include "veltora/codec.hpp"
#include "veltora/errors.hpp"
#include "veltora/log.hpp"
#include "veltora/pool.hpp"
#include "veltora/regex.hpp"
#include "veltora/store/offers.hpp"
#include "veltora/text.hpp"

#include <fmt/format.h>
#include <gumbo.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace veltora::enrich {

const http::Fields HEADERS = {{"User-Agent", std::string(USER_AGENT)}, {"Accept-Language", "fr-FR,fr;q=0.9"}};

namespace {

const log::Logger logger("veltora.enrich");

// --- HTML ------------------------------------------------------------------------------

// Deeper pages are refused: the parser's work grows with depth times size, so a hostile
// page of nested elements would hold a worker for minutes.
constexpr std::size_t MAX_DEPTH = 1000;
// How far JSON-LD arrays and "@graph" lists are searched.
constexpr int MAX_JSON_LD_DEPTH = 8;
// A posting nested deeper than this is no posting: its readers may copy or dump it.
constexpr std::size_t MAX_POSTING_DEPTH = 32;

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool name_char(char c) { return ascii_alpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':'; }

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements that never hold others, or that the parser closes by itself when a sibling opens.
bool never_nests(std::string_view name) {
  return one_of(name,
                {"area",  "base",   "br",    "col",   "embed",    "hr",      "img",    "input",    "link",  "meta",
                 "param", "source", "track", "wbr",   "basefont", "bgsound", "frame",  "keygen",   "image", "html",
                 "head",  "body",   "p",     "li",    "dt",       "dd",      "option", "optgroup", "tr",    "td",
                 "th",    "thead",  "tbody", "tfoot", "colgroup", "caption", "rb",     "rt",       "rtc",   "rp"});
}

bool raw_text(std::string_view name) {
  return one_of(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < needle.size() && same; ++k)
      same = (hay[i + k] | 0x20) == (needle[k] | 0x20) || hay[i + k] == needle[k];
    if (same) return i;
  }
  return std::string_view::npos;
}

// An upper estimate of the element nesting the parser will build, read from the tags
// alone; stops counting once above the bound.
std::size_t nesting_estimate(std::string_view html) {
  std::vector<std::string> open;
  std::unordered_map<std::string, std::size_t> counts;
  std::size_t deepest = 0;
  std::size_t i = 0;
  const std::size_t n = html.size();
  auto read_name = [&](std::size_t& at) {
    std::string name;
    while (at < n && name_char(html[at])) name.push_back(static_cast<char>(html[at++] | 0x20));
    return name;
  };
  // The end of a tag: the next ">" outside quoted attribute values.
  auto tag_end = [&](std::size_t at) {
    char quote = 0;
    for (; at < n; ++at) {
      const char c = html[at];
      if (quote) {
        if (c == quote) quote = 0;
      } else if ((c == '"' || c == '\'') && at > 0 && html[at - 1] == '=') {
        quote = c;
      } else if (c == '>') {
        return at;
      }
    }
    return n;
  };
  while (i < n) {
    i = html.find('<', i);
    if (i == std::string_view::npos) break;
    if (html.substr(i, 4) == "<!--") {
      const std::size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    if (i + 1 < n && (html[i + 1] == '!' || html[i + 1] == '?')) {
      i = tag_end(i + 1) + 1;
      continue;
    }
    if (i + 1 < n && html[i + 1] == '/') {
      std::size_t at = i + 2;
      const std::string name = read_name(at);
      i = tag_end(at) + 1;
      auto it = counts.find(name);
      if (it == counts.end() || it->second == 0) continue;
      while (!open.empty()) {
        const std::string top = std::move(open.back());
        open.pop_back();
        --counts[top];
        if (top == name) break;
      }
      continue;
    }
    if (i + 1 >= n || !ascii_alpha(html[i + 1])) {
      ++i;
      continue;
    }
    std::size_t at = i + 1;
    const std::string name = read_name(at);
    const std::size_t end = tag_end(at);
    const bool self_closed = end < n && end > 0 && html[end - 1] == '/';
    i = end + 1;
    if (raw_text(name)) {
      const std::size_t close = find_ci(html, "</" + name, i);
      i = close == std::string_view::npos ? n : close;
      continue;
    }
    if (self_closed || never_nests(name)) continue;
    open.push_back(name);
    ++counts[name];
    deepest = std::max(deepest, open.size());
    if (deepest > MAX_DEPTH) break;
  }
  return deepest;
}

const GumboVector* children_of(const GumboNode* node) {
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) return &node->v.element.children;
  return nullptr;
}

bool is_text(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA;
}

// Calls visit(node) for every node in document order, without recursion; a node for which
// visit gives false is not entered.
template <typename Visit>
void walk(const GumboNode* root, Visit&& visit) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (!visit(node)) continue;
    if (const GumboVector* kids = children_of(node))
      for (unsigned k = kids->length; k-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids->data[k]));
  }
}

bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
      return true;
    default:
      return false;
  }
}

// Runs of spaces, tabs and non-breaking spaces made one space in every line, lines trimmed,
// three or more line breaks made two, the whole trimmed.
std::string tidy(std::string_view raw) {
  std::string joined;
  joined.reserve(raw.size());
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find('\n', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string line;
    bool gap = false;
    for (std::size_t pos = start; pos < end;) {
      const std::size_t before = pos;
      const char32_t c = text::next_code_point(raw.substr(0, end), pos);
      if (c == U' ' || c == U'\t' || c == 0xA0) {
        gap = true;
        continue;
      }
      if (gap) line.push_back(' ');
      gap = false;
      line.append(raw.substr(before, pos - before));
    }
    if (start > 0) joined.push_back('\n');
    joined += text::trim(line);
    start = end + 1;
  }
  std::string out;
  out.reserve(joined.size());
  std::size_t breaks = 0;
  for (char c : joined) {
    if (c == '\n') {
      if (++breaks <= 2) out.push_back(c);
    } else {
      breaks = 0;
      out.push_back(c);
    }
  }
  return text::trim(out);
}

// Candidates of a JSON-LD value: arrays element by element, objects through their "@graph"
// array when they have one.
Json* find_posting(Json& value, int depth) {
  if (depth > MAX_JSON_LD_DEPTH) return nullptr;
  if (value.is_array()) {
    for (auto& item : value)
      if (Json* found = find_posting(item, depth + 1)) return found;
    return nullptr;
  }
  if (!value.is_object()) return nullptr;
  if (auto graph = value.find("@graph"); graph != value.end() && graph->is_array())
    return find_posting(*graph, depth + 1);
  auto type = value.find("@type");
  if (type != value.end() && type->is_string() && type->get_ref<const std::string&>() == "JobPosting" &&
      json::within_depth(value, MAX_POSTING_DEPTH))
    return &value;
  return nullptr;
}

// --- addresses -------------------------------------------------------------------------

// The bytes read as UTF-8, undecodable bytes dropped.
std::string drop_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t before = pos;
    const char32_t c = text::next_code_point(bytes, pos);
    if (c == 0xFFFD && bytes.substr(before, 3) != "\xEF\xBF\xBD") continue;
    out.append(bytes.substr(before, pos - before));
  }
  return out;
}

// The first http:// or https:// address of the text, up to the first white space.
std::optional<std::string> first_address(std::string_view s) {
  const std::size_t a = s.find("http://");
  const std::size_t b = s.find("https://");
  const std::size_t start = std::min(a, b);
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t pos = start, end = s.size();
  while (pos < s.size()) {
    const std::size_t before = pos;
    if (text::is_space(text::next_code_point(s, pos))) {
      end = before;
      break;
    }
  }
  return std::string(s.substr(start, end - start));
}

const regex::Regex& click_path() {
  static const regex::Regex re(R"(^/clic/(?:.*/)?([A-Za-z0-9_-]+)$)");
  return re;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string text_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A fact value: a text or a number; an object gives the first of `keys` that is one, else
// its first synthesis ("synthese…") or label ("libelle…") that is one; anything else counts
// as absent.
std::string fact_value(const Json* v, std::initializer_list<std::string_view> keys = {}) {
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return json::dump(*v);
  if (!v->is_object()) return {};
  for (const std::string_view key : keys)
    if (std::string found = fact_value(member(*v, key)); !text::trim(found).empty()) return found;
  for (const std::string_view prefix : {"synthese", "libelle"})
    for (const auto& [key, item] : v->items())
      if (key.starts_with(prefix) && (item.is_string() || item.is_number()))
        if (std::string found = fact_value(&item); !text::trim(found).empty()) return found;
  return {};
}

// France Travail texts: "\n" written as two characters, "*" before a line break as a bullet.
std::string clean_france_travail(std::string_view raw) {
  std::string s;
  s.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'n') {
      s.push_back('\n');
      ++i;
    } else {
      s.push_back(raw[i]);
    }
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '*') {
      std::size_t pos = i + 1;
      bool line_break = false;
      std::size_t run_end = pos;
      while (pos < s.size()) {
        const std::size_t before = pos;
        const char32_t c = text::next_code_point(s, pos);
        if (!text::is_space(c)) {
          pos = before;
          break;
        }
        line_break = line_break || c == U'\n';
        run_end = pos;
      }
      if (line_break) {
        out += "• ";
        i = run_end;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return tidy(out);
}

}  // namespace

// --- public --------------------------------------------------------------------------------

void check_nesting(std::string_view html) {
  if (nesting_estimate(html) > MAX_DEPTH) throw InputError("page HTML trop imbriquée");
}

http::Options page_client_options(double timeout) {
  http::Options o;
  o.timeout = timeout;
  o.connect_timeout = timeout;
  o.follow_redirects = true;
  o.max_redirects = PAGE_REDIRECTS;
  o.max_body = PAGE_MAX_BODY;
  o.headers = HEADERS;
  o.user_agent = std::string(USER_AGENT);
  o.public_only = !allow_local_fetch();
  return o;
}

bool allow_local_fetch() { return config::real_env("VELTORA_ALLOW_LOCAL_FETCH") == std::optional<std::string>("1"); }

std::string france_travail_site() {
  std::string v = text::trim(config::getenv("VELTORA_FT_SITE_URL").value_or(""));
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v.empty() ? std::string(FRANCE_TRAVAIL_SITE) : v;
}

std::optional<std::string> hellowork_click(std::string_view url) {
  auto parts = http::parse_url(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host != HELLOWORK_CLICK_HOST)
    return std::nullopt;
  // The segment runs to the end of the address: no query, no fragment.
  if (!parts->query.empty() || url.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  auto m = click_path().find(parts->path);
  if (!m || !url.ends_with(m->group(parts->path, 1))) return std::nullopt;
  return std::string(m->group(parts->path, 1));
}

std::optional<std::string> france_travail_id(std::string_view url) {
  const std::string marker = std::string(FRANCE_TRAVAIL_DOMAIN) + "/offres/recherche/detail/";
  for (std::size_t at = url.find(marker); at != std::string_view::npos; at = url.find(marker, at + 1)) {
    std::size_t end = at + marker.size();
    while (end < url.size() && ((url[end] >= 'A' && url[end] <= 'Z') || (url[end] >= '0' && url[end] <= '9'))) ++end;
    if (end > at + marker.size()) return std::string(url.substr(at + marker.size(), end - at - marker.size()));
  }
  return std::nullopt;
}

std::string page_url(std::string_view url) {
  auto segment = hellowork_click(url);
  if (!segment) return std::string(url);
  auto bytes = codec::base64url_decode(*segment);
  if (!bytes) return std::string(url);
  auto address = first_address(drop_invalid_utf8(*bytes));
  return address ? *address : std::string(url);
}

std::string html_to_text(std::string_view html) {
  const Document doc(html);
  std::string raw;
  // Block ends are written when the walk leaves the element: a marker node after its children.
  std::vector<std::pair<const GumboNode*, bool>> stack{{doc.root(), false}};
  while (!stack.empty()) {
    auto [node, leaving] = stack.back();
    stack.pop_back();
    if (leaving) {
      raw.push_back('\n');
      continue;
    }
    if (is_text(node)) {
      raw += node->v.text.text;
      continue;
    }
    if (node->type == GUMBO_NODE_ELEMENT) {
      const GumboTag tag = node->v.element.tag;
      if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE) continue;
      if (tag == GUMBO_TAG_LI) raw += "• ";
      if (is_block(tag)) stack.emplace_back(node, true);
    } else if (node->type != GUMBO_NODE_DOCUMENT) {
      continue;  // comments, template contents
    }
    if (const GumboVector* kids = children_of(node))
      for (unsigned k = kids->length; k-- > 0;) stack.emplace_back(static_cast<const GumboNode*>(kids->data[k]), false);
  }
  return tidy(raw);
}

namespace {

// A tag of a known element left in a text ("<br>", "</li>", "<p class=x>"): the text was
// escaped HTML. "<T>" or "<5 ans>" are no tags.
bool holds_tags(std::string_view text) {
  static const regex::Regex tag(R"(</?([A-Za-z][A-Za-z0-9]*)(?:\s[^<>]*)?/?>)");
  for (std::size_t at = 0; at < text.size();) {
    auto m = tag.find(text, at);
    if (!m) return false;
    const std::string_view name = m->group(text, 1);
    if (gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size())) != GUMBO_TAG_UNKNOWN) return true;
    at = m->end;
  }
  return false;
}

}  // namespace

std::string posting_text(std::string_view html) {
  std::string text = html_to_text(html);
  // Descriptions written as escaped HTML ("Missions&lt;br&gt;…") still hold their tags after
  // one reading: read once more, so that their breaks and list items become lines.
  if (holds_tags(text)) {
    try {
      return html_to_text(text);
    } catch (const InputError&) {
      // Too deeply nested to be read again: the first reading stands.
    }
  }
  return text;
}

std::optional<Json> job_posting(std::string_view html) {
  const Document doc(html);
  std::optional<Json> found;
  walk(doc.root(), [&](const GumboNode* node) {
    if (found) return false;
    if (node->type != GUMBO_NODE_ELEMENT) return node->type == GUMBO_NODE_DOCUMENT;
    if (node->v.element.tag != GUMBO_TAG_SCRIPT) return true;
    const GumboAttribute* type = gumbo_get_attribute(&node->v.element.attributes, "type");
    if (!type || std::string_view(type->value) != "application/ld+json") return false;
    std::string content;
    const GumboVector& kids = node->v.element.children;
    for (unsigned k = 0; k < kids.length; ++k) {
      const auto* child = static_cast<const GumboNode*>(kids.data[k]);
      if (is_text(child)) content += child->v.text.text;
    }
    // Unreadable JSON, or a lone scalar, is skipped like a page without data.
    if (auto value = json::try_parse(content))
      if (Json* posting = find_posting(*value, 0)) found = std::move(*posting);
    return false;
  });
  return found;
}

std::optional<std::string> france_travail_text(const Json& data) {
  const std::string description = clean_france_travail(text_member(data, "descriptif"));
  if (description.empty()) return std::nullopt;
  std::string facts;
  const Json* profile = member(data, "experienceProfil");
  // The service gives some facts as objects: their synthesis, else their label.
  const std::string items[][2] = {
      {"Contrat", fact_value(member(data, "syntheseContrat"), {"libelle"})},
      {"Salaire", fact_value(member(data, "salaire"), {"libelle", "commentaire"})},
      {"Expérience", fact_value(profile ? member(*profile, "experience") : nullptr, {"libelle"})},
      {"Lieu", fact_value(member(data, "lieuTravail"),
                          {"syntheseLieuTravail", "libelleLieuTravail", "libelleCommuneLieuTravail", "libelle"})},
  };
  for (const auto& [label, v] : items)
    if (!v.empty()) facts += (facts.empty() ? "" : "\n") + label + " : " + v;
  const std::string company = clean_france_travail(text_member(data, "descriptionEntreprise"));
  std::string out;
  for (const std::string& part : {facts, description, company.empty() ? std::string() : "L'entreprise :\n" + company})
    if (!part.empty()) out += (out.empty() ? "" : "\n\n") + part;
  return out;
}

std::optional<std::string> describe(const http::Client& client, std::string_view url) {
  if (auto id = france_travail_id(url)) {
    // The configured service, not an address of the mail: no local-address rule.
    http::Request request;
    request.url = france_travail_site() + std::string(FRANCE_TRAVAIL_API) + *id;
    request.headers = HEADERS;
    request.public_only = false;
    const http::Response r = client.send(std::move(request));
    if (r.status != 200) {
      logger.info("{} : HTTP {}", url, r.status);
      return std::nullopt;
    }
    const Json data = r.json();
    if (!data.is_object()) throw InputError("réponse inattendue du service de description France Travail");
    return france_travail_text(data);
  }
  const http::Response r = client.get(page_url(url), {}, HEADERS);
  if (r.status != 200) {
    logger.info("{} : HTTP {}", url, r.status);
    return std::nullopt;
  }
  const auto posting = job_posting(r.body);
  const Json* description = posting ? member(*posting, "description") : nullptr;
  if (!description || (description->is_string() && description->get_ref<const std::string&>().empty())) {
    logger.info("{} : pas de description structurée", url);
    return std::nullopt;
  }
  if (!description->is_string()) throw InputError("description structurée d'une forme inattendue");
  std::string plain = posting_text(description->get_ref<const std::string&>());
  if (plain.empty()) return std::nullopt;
  return plain;
}

std::vector<db::Row> pending(db::Db& conn) { return store::offers::to_describe(conn); }

void save(db::Db& conn, long long offer_id, const std::optional<std::string>& description) {
  store::offers::set_enriched(conn, offer_id);
  if (!description || text::trim(*description).empty()) return;
  store::offers::set_description(conn, offer_id, *description);
}

EnrichSummary run(const config::Config& config, std::optional<http::Client> client, std::size_t workers) {
  db::Db conn = db::connect(config.db_path);
  EnrichSummary summary;
  const std::vector<db::Row> rows = pending(conn);
  if (rows.empty()) return summary;
  if (!client) client.emplace(page_client_options());
  const http::Client& http_client = *client;

  pool::ThreadPool threads(std::min(std::max<std::size_t>(workers, 1), rows.size()));
  pool::TaskSet<std::optional<std::string>> tasks(threads);
  for (const auto& row : rows)
    tasks.submit([&http_client, url = row.str("url")] { return describe(http_client, url); });

  // Every page is read before the first write: a transaction kept open across slow pages
  // would lock every other writer (the interface's edits) out of the store.
  std::vector<std::pair<long long, std::optional<std::string>>> found;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const db::Row& row = rows[i];
    const long long offer_id = *row.integer("id");
    const std::string label = row.str("source");
    summary.checked += 1;
    auto outcome = tasks.take(i);
    if (!outcome.ok()) {
      logger.warning("Offre {} : {}", offer_id, pool::error_text(outcome.error()));
      summary.failed.push_back(label);
      continue;
    }
    std::optional<std::string> description = std::move(outcome.get());
    if (description && !text::trim(*description).empty())
      summary.enriched += 1;
    else
      summary.failed.push_back(label);
    found.emplace_back(offer_id, std::move(description));
  }
  for (const auto& [offer_id, description] : found) save(conn, offer_id, description);
  conn.commit();
  return summary;
}

}  // namespace veltora::enrich
