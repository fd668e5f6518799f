/*
 * Turns job-alert mails into offers. Each mail's HTML is cut to a prefix of bounded size and
 * nesting, parsed by Gumbo into flat tables of nodes, texts and lines, and its redirect links are
 * unwrapped before the search for job links. Links to one job are grouped, the job takes the
 * widest block around its first link that holds no other job, and the lines of that block are
 * sorted into title, company, place, contract and salary. A lazy stream runs this mail by mail;
 * the dump functions write the HTML of mails to files instead.
 */
#include "veltora/sources/gmail_alerts.hpp"

#include "base/base64.hpp"
#include "veltora/codec.hpp"
#include "veltora/disk.hpp"
#include "veltora/enrich.hpp"
#include "veltora/http.hpp"
#include "veltora/log.hpp"
#include "veltora/places.hpp"
#include "veltora/sources/outlook.hpp"
#include "veltora/text.hpp"

// Must come before pcre2.h: it selects the 8-bit library behind the unsuffixed pcre2_ names used
// below.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/args.h>
#include <fmt/format.h>
#include <gumbo.h>
#include <pcre2.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace veltora::sources::alerts {

namespace fs = std::filesystem;

namespace {

const log::Logger kLog("veltora.sources.gmail");

// --- regular expressions -----------------------------------------------------------------

// A PCRE2 pattern compiled once (UTF, Unicode properties, JIT when available).
class Regex {
 public:
  // The options are added to UTF and UCP, so \w, \d and \b follow Unicode: an accented letter
  // counts as part of a word. A pattern that does not compile throws, which for the shared
  // patterns happens at the first call of patterns().
  explicit Regex(std::string_view pattern, std::uint32_t options = 0) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | options, &err, &offset, nullptr);
    if (!code_) throw std::logic_error(fmt::format("motif invalide : {}", pattern));
    // The result is ignored on purpose: without JIT code, pcre2_match runs the interpreter and
    // gives the same answers.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  ~Regex() { pcre2_code_free(code_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Searches the subject; on a hit, the texts of the groups (unset groups empty).
  bool search(std::string_view subject, std::vector<std::string>* groups = nullptr) const {
    // One match block per thread, shared by every Regex, so concurrent searches do not mix. Its 8
    // pairs hold the whole match and up to seven groups. The next search on the thread overwrites
    // it, which is why the groups are copied out as strings.
    thread_local std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
        pcre2_match_data_create(8, nullptr), pcre2_match_data_free);
    pcre2_match_data* md = data.get();
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
    if (rc < 0) return false;  // no match, or a subject that is not UTF-8
    if (groups) {
      groups->clear();
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      std::uint32_t pairs = pcre2_get_ovector_count(md);
      std::uint32_t count = 0;
      pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &count);
      // Starts at 1, leaving out the whole match: groups[0] is the first capture, the one that
      // "{0}" stands for in a board's canonical address.
      for (std::uint32_t g = 1; g <= count && g < pairs; ++g) {
        if (ov[2 * g] == PCRE2_UNSET)
          groups->emplace_back();
        else
          groups->emplace_back(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
      }
    }
    return true;
  }

 private:
  pcre2_code* code_ = nullptr;
};

// All patterns of the reader, compiled together and only read afterwards. The unanchored ones may
// match anywhere in their subject; the noise and contract patterns are tied to the start of a line
// and end on a word boundary, so "Stage 6 mois" is a contract line and "Stagecoach" is not.
struct Patterns {
  // Lines that never describe an offer.
  Regex noise{
      R"(^(?:\W*\z|(?:voir|afficher|postuler|candidature|candidater|apply|view|see|nouveau|nouvelle|easy apply|)"
      R"(il y a|actively|recrutement actif|super recruteur|promu|promoted|plus|enregistrer|save|ce poste|)"
      R"(cette offre|publi[eé]e?s?|sponsoris\w*|r[ée]pond\w*|correspond\w*|)"
      R"(\d+\s*(?:jours?|heures?|min\w*|days?|hours?|weeks?|semaines?))\b))",
      PCRE2_CASELESS};
  Regex contract{
      R"(^(?:CDI|CDD|Int[ée]rim|Stage|Alternance|Apprentissage|Freelance|Ind[ée]pendant|Temps plein|)"
      R"(Plein temps|Temps partiel|Partiel|Full-time|Full time|Part-time|Part time)\b)",
      PCRE2_CASELESS};
  // Any euro sign or the word EUR is enough; otherwise a figure in thousands per year is needed,
  // such as "45k par an" or "45 k / an".
  Regex salary{R"(€|\bEUR\b|\d\s*k\s*€?\s*(?:/|par)\s*an)", PCRE2_CASELESS};
  Regex safelinks{R"(^https?://[^/]*safelinks\.protection\.outlook\.com/)", PCRE2_CASELESS};
  Regex hellowork_extra{R"(interim|broader)", PCRE2_CASELESS};
  // The dot stands for the apostrophe, straight or typographic: in UTF mode it takes one whole
  // code point.
  Regex see_offer{R"(^voir l.offre\z)", PCRE2_CASELESS | PCRE2_DOTALL};
  Regex utm_campaign{R"([?&]utm_campaign=([^&#\s]*))"};
  // Indeed's hosts: any country domain, as in its board pattern.
  Regex indeed_host{R"(^(?:[a-z0-9-]+\.)*indeed\.(?:com(?:\.[a-z]{2})?|co\.[a-z]{2}|[a-z]{2})\z)"};
  // Same order as BOARDS: match_board uses one index for both.
  std::vector<std::unique_ptr<Regex>> boards;

  Patterns() {
    for (const Board& b : BOARDS) boards.push_back(std::make_unique<Regex>(b.pattern));
  }
};

// Built on first use, so that BOARDS, defined further down, is filled by then; the initialisation
// of a local static is also safe between threads.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// --- small helpers -----------------------------------------------------------------------

std::string sha1_hex(std::string_view data) {
  const std::string digest = codec::sha1(data);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  // The bytes are read as unsigned: a negative char shifted right would index before the start of
  // hex.
  for (const unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  return out;
}

// Besides the usual line ends: vertical tab, form feed, the file, group and record separators,
// next line, and the Unicode line and paragraph separators. A "\r\n" makes two breaks, and the
// empty line between them is dropped by the caller's flush.
bool is_line_break(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

// Splits one text node into lines: at line breaks and bullets, blanks squeezed, trimmed,
// empty and noise lines dropped.
void split_lines(std::string_view text, std::vector<std::string>& out) {
  // Lines are appended to `out`, which is not cleared, so that parse can gather the lines of all
  // text nodes in one vector. A text such as "  CDI \n Lyon   7e" adds "CDI" and "Lyon 7e".
  const Regex& noise = patterns().noise;
  std::string line;
  bool blank = false;
  auto flush = [&] {
    if (!line.empty() && !noise.search(line)) out.push_back(std::move(line));
    // A moved-from string has no guaranteed content, so it is cleared before it is used again.
    line.clear();
    blank = false;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t c = text::next_code_point(text, pos);
    if (is_line_break(c) || c == U'\u2022') {
      flush();
    } else if (text::is_space(c)) {
      // A blank is only remembered here and written before the next visible character: leading and
      // trailing blanks never reach the line, and a run of them becomes one space.
      blank = !line.empty();
    } else {
      if (blank) line.push_back(' ');
      blank = false;
      line.append(text.substr(start, pos - start));
    }
  }
  flush();
}

// The same blank handling as split_lines, but without cutting at bullets or dropping noise, since
// the link text tested with it ("Voir l'offre") is itself a noise line.
std::string squeeze(std::string_view text) {
  std::string out;
  bool blank = false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t c = text::next_code_point(text, pos);
    if (text::is_space(c)) {
      blank = !out.empty();
    } else {
      if (blank) out.push_back(' ');
      blank = false;
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

// Both bounds are included. They keep stray symbols and whole paragraphs from being taken as a job
// title.
bool title_length_ok(std::string_view line) {
  std::size_t n = text::length(line);
  return n >= 3 && n <= 150;
}

// --- nesting bound -----------------------------------------------------------------------
//
// An HTML5 parser spends time in proportion to the depth of its open elements for every tag,
// and re-opens formatting elements left open by other end tags; deeply nested markup (a
// hostile mail) would make parsing quadratic. This scan reads the tags as the tree builder
// would, over-estimating rather than under-estimating the depth, and gives the length of the
// markup that stays within MAX_NESTING.

bool ascii_eq(std::string_view a, std::string_view b) { return text::iequals_ascii(a, b); }

// Compares exactly, so `name` must already be in lower case, as read_name returns it.
template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// Elements that hold nothing and are never left open; start_tag ignores them. "image" is listed
// because HTML parsers read it as "img".
constexpr std::array<std::string_view, 19> kVoid = {"area",  "base",  "basefont", "bgsound", "br",     "col",  "embed",
                                                     "frame", "hr",    "image",    "img",     "input",  "keygen",
                                                     "link",  "meta",  "param",    "source",  "track",  "wbr"};
// Elements whose content is text for the parser: tags written inside them open nothing, so the
// scan jumps to their end tag.
constexpr std::array<std::string_view, 8> kRawText = {"script", "style",   "textarea", "title",
                                                      "xmp",    "iframe", "noembed",  "noframes"};
// Elements that the parser opens again after another end tag has closed them; they are what makes
// the Level lists necessary.
constexpr std::array<std::string_view, 14> kFormatting = {"a",     "b",      "big",    "code",   "em", "font", "i",
                                                          "nobr",  "s",      "small",  "strike", "strong", "tt", "u"};
// Elements whose end tag may be left out; the scan models the ones that close each other.
constexpr std::array<std::string_view, 8> kNotCounted = {"html", "head", "body", "option", "optgroup", "rb", "rp", "rt"};
// Row tags are never pushed on the stack; they only close the cell left open before them.
constexpr std::array<std::string_view, 4> kRowGroup = {"tr", "tbody", "thead", "tfoot"};
// Elements that shut off what is outside them: an end tag inside a nested table cannot close a
// paragraph around that table.
constexpr std::array<std::string_view, 5> kBoundary = {"table", "applet", "marquee", "object", "template"};
// Elements that begin a list of formatting elements of their own, dropped when they close.
constexpr std::array<std::string_view, 3> kCell = {"td", "th", "caption"};
// Elements that close an open paragraph when they start.
constexpr std::array<std::string_view, 34> kClosesP = {
    "address", "article", "aside",  "blockquote", "center", "details", "dialog", "dir",    "div",
    "dl",      "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main",  "menu",
    "nav",     "ol",      "p",      "search",     "section", "summary", "ul",     "h1",     "h2",
    "h3",      "h4",      "h5",     "h6",         "pre",     "listing", "form"};
// Special elements stop the search of a plain end tag.
constexpr std::array<std::string_view, 22> kSpecialExtra = {
    "li", "dd", "dt", "p", "button", "select", "noscript", "frameset", "plaintext", "rtc", "rt", "rb", "rp",
    "optgroup", "option", "colgroup", "tr", "tbody", "thead", "tfoot", "html", "body"};

// Estimates the parser's depth as the open elements in stack_ plus the closed formatting elements
// that wait to be opened again, counted in dangling_. levels_ holds one list outside any cell and
// one for each cell open on the stack, and push and pop keep the two in step. run does not reset
// this state, so each markup needs a fresh object.
class NestingScan {
 public:
  // Returns the full size when the bounds hold to the end, else the position where the text run or
  // the start tag that passed them begins, so a cut never falls inside a tag. Markup that ends in
  // an unfinished comment, tag or raw text also returns the full size, since nothing after that
  // point opens an element.
  std::size_t run(std::string_view html) {
    std::size_t i = 0, text_start = 0;
    const std::size_t n = html.size();
    while (true) {
      std::size_t lt = html.find('<', i);
      if (lt == std::string_view::npos || lt + 1 >= n) return n;
      char c = html[lt + 1];
      bool tag = c == '!' || c == '?' || c == '/' || is_alpha(c);
      // A "<" that starts no tag, as in "a < b", belongs to the text around it: text_start stays
      // where it was and the run counts as one node.
      if (tag && lt > text_start) {
        // Text: one more node, and formatting elements closed elsewhere are opened again.
        ++nodes_;
        reconstruct();
        if (over()) return text_start;
      }
      if (tag) text_start = std::string_view::npos;  // set again once the tag is read
      if (html.compare(lt, 4, "<!--") == 0) {
        std::size_t end = html.find("-->", lt + 4);
        if (end == std::string_view::npos) return n;
        i = end + 3;
      } else if (c == '!' || c == '?') {
        // Doctypes and processing instructions run to the first ">" and change nothing in the
        // stack.
        std::size_t end = html.find('>', lt + 2);
        if (end == std::string_view::npos) return n;
        i = end + 1;
      } else if (c == '/') {
        // "</" without a letter after it is read by HTML parsers as a comment, so it closes no
        // element and is only skipped.
        if (lt + 2 < n && is_alpha(html[lt + 2])) {
          std::size_t p = lt + 2;
          std::string name = read_name(html, p);
          end_tag(name);
        }
        std::size_t end = html.find('>', lt + 2);
        if (end == std::string_view::npos) return n;
        i = end + 1;
      } else if (is_alpha(c)) {
        std::size_t p = lt + 1;
        std::string name = read_name(html, p);
        std::size_t attrs = p;
        std::size_t end = tag_end(html, p);
        if (end == std::string_view::npos) return n;
        // The first test makes sure that something stands between the name and ">". For "<br/>"
        // the name stops at the slash, attrs points to it and end is one further; for "<br>" end
        // equals attrs, and the character before it would be a letter of the name.
        bool self_closing = end > attrs && html[end - 1] == '/';
        i = end + 1;
        // After this tag the parser takes all that follows as text, so no further element can
        // open.
        if (name == "plaintext") return n;
        ++nodes_;
        reconstruct();
        if (one_of(name, kRawText)) {
          i = raw_text_end(html, i, name);
          if (i == std::string_view::npos) return n;
          // i is the start of the closing tag, which the next turn reads as an ordinary end tag;
          // setting text_start to the same place keeps an empty text run from being counted.
          text_start = i;
          continue;
        }
        start_tag(name, html.substr(attrs, end - attrs), self_closing);
        // Checked after the push, and the cut is placed before the tag, so the tag that passes the
        // bound is left out of the prefix.
        if (over()) return lt;
      } else {
        i = lt + 1;
      }
      if (text_start == std::string_view::npos) text_start = i;
    }
  }

 private:
  // The kind decides which searches an element stops: a boundary or a cell ends the scope of most
  // end tags, while a special element also stops the end tags of plain and formatting ones.
  // Formatting elements are remembered when something else closes them.
  enum class Kind { plain, special, boundary, cell, formatting };
  struct Entry {
    std::string name;
    Kind kind;
    std::size_t attrs;  // hash of a formatting element's attributes
  };
  // One entry for each distinct name and attribute hash; count is how many identical copies wait
  // to be opened again.
  struct Dangling {
    std::string name;
    std::size_t attrs;
    int count;
  };
  // Formatting elements closed by another end tag stay in the parser's list and are opened
  // again at the next text, up to the end of the enclosing cell.
  struct Level {
    std::vector<Dangling> items;
    // The sum of the counts in items, kept beside them so that reconstruct can return at once when
    // nothing waits.
    std::size_t total = 0;
  };

  static bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  // Leaves p on the first character after the name. Only ASCII capitals are lowered, as HTML does
  // for tag names.
  static std::string read_name(std::string_view html, std::size_t& p) {
    std::string name;
    while (p < html.size()) {
      char c = html[p];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/' || c == '>') break;
      name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
      ++p;
    }
    return name;
  }

  // Position of the ">" that ends a start tag; quoted attribute values may hold ">".
  static std::size_t tag_end(std::string_view html, std::size_t p) {
    // Quotes count only right after "=", blanks allowed between. In <a title="1 > 2"> the inner
    // ">" is jumped over and the last one is returned; a quote anywhere else is an ordinary
    // character. A quote that never closes gives npos, which ends the scan.
    while (p < html.size()) {
      char c = html[p];
      if (c == '>') return p;
      if (c == '=') {
        ++p;
        while (p < html.size() && (html[p] == ' ' || html[p] == '\t' || html[p] == '\n' || html[p] == '\r' || html[p] == '\f'))
          ++p;
        if (p < html.size() && (html[p] == '"' || html[p] == '\'')) {
          std::size_t close = html.find(html[p], p + 1);
          if (close == std::string_view::npos) return close;
          p = close + 1;
        }
        // p now stands on the character after the value's quote, or on the first one of an
        // unquoted value; it must be examined itself, as it may be the ">" that ends the tag.
        continue;
      }
      ++p;
    }
    return std::string_view::npos;
  }

  static std::size_t raw_text_end(std::string_view html, std::size_t from, std::string_view name) {
    for (std::size_t p = html.find("</", from); p != std::string_view::npos; p = html.find("</", p + 2)) {
      std::size_t q = p + 2;
      // The name must be followed by a blank, "/" or ">": inside a title, "</titles>" is still
      // text. The returned position is that of "</", so the caller reads the end tag itself.
      if (q + name.size() <= html.size() && ascii_eq(html.substr(q, name.size()), name)) {
        std::size_t after = q + name.size();
        if (after == html.size()) return after;
        char c = html[after];
        if (c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') return p;
      }
    }
    return std::string_view::npos;
  }

  std::size_t depth() const { return stack_.size() + dangling_; }
  // Two limits: the depth, and the number of nodes, which grows with every re-opened element even
  // where the depth stays flat.
  bool over() const { return depth() > MAX_NESTING || nodes_ > MAX_MAIL_NODES; }

  // Text and most start tags re-open the formatting elements of the current cell that
  // another end tag closed: they become open elements again.
  void reconstruct() {
    // The depth does not change here, as the entries only move from dangling_ to stack_; nodes_
    // does grow. In "<b><i></b>x", the end tag removes b and leaves i waiting; the text then puts
    // i back on the stack, and the node count reaches four: b, i, the text and the second i.
    Level& lv = level();
    if (lv.total == 0) return;
    for (const Dangling& d : lv.items)
      for (int c = 0; c < d.count; ++c) {
        stack_.push_back({d.name, Kind::formatting, d.attrs});
        ++nodes_;
      }
    dangling_ -= lv.total;
    lv.items.clear();
    lv.total = 0;
  }

  // Never called on an empty vector: the first level belongs to no cell, and pop removes a level
  // only with the cell that added it.
  Level& level() { return levels_.back(); }

  void push(std::string name, Kind kind, std::size_t attrs = 0) {
    // The cell gets its own empty list, so formatting elements waiting outside are not opened
    // again inside it; they still count in the depth.
    if (kind == Kind::cell) levels_.emplace_back();
    if (name == "svg" || name == "math") ++foreign_;
    stack_.push_back({std::move(name), kind, attrs});
  }

  // Closes the top element as a side effect of some other tag, so a formatting element goes to the
  // waiting list. When its own end tag closes it, end_tag removes it directly instead.
  void pop() {
    Entry e = std::move(stack_.back());
    stack_.pop_back();
    if (e.name == "svg" || e.name == "math") --foreign_;
    if (e.kind == Kind::cell) {
      // What still waited in the cell is forgotten with it and must leave dangling_ too, or the
      // depth would keep growing from cell to cell.
      dangling_ -= levels_.back().total;
      levels_.pop_back();
    } else if (e.kind == Kind::formatting) {
      Level& lv = level();
      auto it = std::find_if(lv.items.begin(), lv.items.end(),
                             [&](const Dangling& d) { return d.name == e.name && d.attrs == e.attrs; });
      if (it == lv.items.end()) {
        lv.items.push_back({e.name, e.attrs, 1});
        ++lv.total;
        ++dangling_;
      } else if (it->count < 3) {  // the parser keeps at most three identical ones
        ++it->count;
        ++lv.total;
        ++dangling_;
      }
    }
  }

  // Element `index` is closed as well; to keep it open, callers pass index + 1.
  void pop_to(std::size_t index) {
    while (stack_.size() > index) pop();
  }

  // Index of the nearest open element named `name`, searched from the top and stopped by
  // the kinds that `stops` accepts; none when absent.
  template <typename Stop>
  std::optional<std::size_t> find_open(std::string_view name, Stop stops) const {
    for (std::size_t k = stack_.size(); k > 0; --k) {
      const Entry& e = stack_[k - 1];
      // The name is tested before the stop condition, so an element of a stopping kind can still
      // be found by its own name.
      if (e.name == name) return k - 1;
      if (stops(e)) return std::nullopt;
    }
    return std::nullopt;
  }

  static bool stops_scope(const Entry& e) { return e.kind == Kind::boundary || e.kind == Kind::cell; }

  // A cell (or caption) still open inside the nearest table is closed.
  void close_cell() {
    // Reaching the table first means that the cell belongs to an outer table and must stay open:
    // in "<table><td><table><tr>" the inner row closes nothing.
    for (std::size_t k = stack_.size(); k > 0; --k) {
      const Entry& e = stack_[k - 1];
      if (e.kind == Kind::cell) {
        pop_to(k - 1);
        return;
      }
      if (e.kind == Kind::boundary) return;
    }
  }

  void close_p() {
    // A button also ends the search: a paragraph outside a button is not closed by a block that
    // starts inside it.
    if (auto k = find_open("p", [](const Entry& e) { return stops_scope(e) || e.name == "button"; })) pop_to(*k);
  }

  void start_tag(const std::string& name, std::string_view attrs, bool self_closing) {
    if (one_of(name, kVoid) || one_of(name, kNotCounted)) return;
    // The slash closes an element only in SVG or MathML. In HTML it is ignored, so "<div/>" goes
    // on to be pushed as an open div.
    if (self_closing && (foreign_ > 0 || name == "svg" || name == "math")) return;
    // Done before the push, so that "<p>a<p>b" gives two paragraphs side by side rather than one
    // inside the other.
    if (one_of(name, kClosesP)) close_p();
    if (name == "li" || name == "dd" || name == "dt") {
      bool is_li = name == "li";
      // A new item closes the previous one of its list: "<li>a<li>b" stays one deep. In
      // "<li><ul><li>" the ul stops the search, so the outer item stays open. Only address, div
      // and p, among the special elements, are looked through.
      for (std::size_t k = stack_.size(); k > 0; --k) {
        const Entry& e = stack_[k - 1];
        if (is_li ? e.name == "li" : (e.name == "dd" || e.name == "dt")) {
          pop_to(k - 1);
          break;
        }
        if (stops_scope(e) || (e.kind == Kind::special && e.name != "address" && e.name != "div" && e.name != "p"))
          break;
      }
      push(name, Kind::special);
      return;
    }
    if (one_of(name, kCell)) {
      // Keeps a row without end tags flat: each new cell first closes its neighbour and what was
      // open in it.
      close_cell();
      push(name, Kind::cell);
      return;
    }
    if (one_of(name, kRowGroup) || name == "colgroup") {
      close_cell();
      return;
    }
    if (one_of(name, kFormatting)) {
      // Links and nobr do not nest: the open one is closed before the new one is pushed, so a run
      // of unclosed links in plain text stays one deep.
      if (name == "a" || name == "nobr") end_tag(name);
      // Only the hash of the raw attribute text is kept; it serves to tell identical copies apart
      // from different ones in the limit of three.
      push(name, Kind::formatting, std::hash<std::string_view>{}(attrs));
      return;
    }
    if (one_of(name, kBoundary)) {
      push(name, Kind::boundary);
      return;
    }
    push(name, is_special(name) ? Kind::special : Kind::plain);
  }

  static bool is_special(std::string_view name) { return one_of(name, kClosesP) || one_of(name, kSpecialExtra); }

  void end_tag(const std::string& name) {
    if (one_of(name, kCell)) {
      // Other cells do not stop this search, only a boundary does, so the tag acts within the
      // nearest table.
      if (auto k = find_open(name, [](const Entry& e) { return e.kind == Kind::boundary; })) pop_to(*k);
      return;
    }
    if (one_of(name, kRowGroup)) {
      close_cell();
      return;
    }
    if (name == "table") {
      // Nothing stops this search: the nearest open table is closed with all its cells, whatever
      // was left open in them.
      if (auto k = find_open(name, [](const Entry&) { return false; })) pop_to(*k);
      return;
    }
    if (one_of(name, kFormatting)) {
      // In "<span><b></span></b>" the first end tag has already moved b to the list, so this
      // search fails and the loop below takes it out. In "<b><div></b>" the div stops the search
      // and b stays counted as open, which errs on the high side.
      if (auto k = find_open(name, [](const Entry& e) { return e.kind != Kind::plain && e.kind != Kind::formatting; })) {
        // What it holds stays in the parser's list; the element itself leaves it.
        pop_to(*k + 1);
        // Not pop(), which would put the element in the list of those to open again.
        stack_.pop_back();
        return;
      }
      // Closed earlier by another end tag: this one takes it out of the list.
      Level& lv = level();
      for (auto& d : lv.items)
        if (d.name == name && d.count > 0) {
          --d.count;
          --lv.total;
          --dangling_;
          break;
        }
      return;
    }
    if (is_special(name) || one_of(name, kBoundary)) {
      // An end tag inside a cell or a nested table cannot close an element outside it; with no
      // match in scope, the tag has no effect.
      if (auto k = find_open(name, [&](const Entry& e) { return stops_scope(e) && e.name != name; })) pop_to(*k);
      return;
    }
    // Any element that is neither plain nor formatting stops the search: in "<span><div></span>"
    // the span stays open.
    if (auto k = find_open(name, [](const Entry& e) { return e.kind != Kind::plain && e.kind != Kind::formatting; }))
      pop_to(*k);
  }

  std::vector<Entry> stack_;
  // Starts with the level for markup outside any cell; level() relies on its being there.
  std::vector<Level> levels_ = std::vector<Level>(1);
  // The sum of the totals of all levels, changed together with them at every step so that depth()
  // costs nothing to compute.
  std::size_t dangling_ = 0;
  std::size_t nodes_ = 0;  // elements and text runs the parser would create
  // How many svg and math elements are open; above zero, a closing slash in a tag is honoured.
  int foreign_ = 0;
};

}  // namespace

// The size limit comes first and may cut through a tag or a character; the scan then shortens the
// rest where needed. parse gives the parser only this prefix, so offers beyond it are not read.
std::size_t readable_prefix(std::string_view html) {
  if (html.size() > MAX_MAIL_BYTES) html = html.substr(0, MAX_MAIL_BYTES);
  return NestingScan().run(html);
}

// --- boards ------------------------------------------------------------------------------
//
// Where a shape takes "as few characters as possible" up to a marker, the pattern reads up to
// the first marker possessively and (*SKIP)s past a run that holds none: a lazy run tried
// again from every later start would make a long hostile address quadratic.

const std::array<Board, 9> BOARDS = {{
    {"linkedin", "linkedin", R"(linkedin\.com/(?:comm/)?jobs/view/(?:[^/?#]*-)?([0-9]{6,}))",
     "https://www.linkedin.com/jobs/view/{0}/"},
    {"indeed", "indeed",
     R"(indeed\.(?:com(?:\.[a-z]{2})?|co\.[a-z]{2}|[a-z]{2})/(?:[^\s"'?&]|[?&](?!jk=[0-9a-f]{10}))*+(*SKIP)[?&]jk=([0-9a-f]{10,}))",
     "https://fr.indeed.com/viewjob?jk={0}"},
    {"wttj", "wttj", R"(welcometothejungle\.com/[a-z]{2}/companies/([^/?#\s"']+)/jobs/([^/?#\s"']+))",
     "https://www.welcometothejungle.com/fr/companies/{0}/jobs/{1}"},
    {"apec", "apec", R"(apec\.fr/(?:[^\s"'d]|d(?!etail-offre/[A-Za-z0-9]))*+(*SKIP)detail-offre/([A-Za-z0-9]+))",
     "https://www.apec.fr/candidat/recherche-emploi.html/emploi/detail-offre/{0}"},
    {"hellowork", "hellowork", R"(hellowork\.com/fr-fr/emplois/([0-9]+)\.html)",
     "https://www.hellowork.com/fr-fr/emplois/{0}.html"},
    {"cadremploi", "cadremploi", R"(cadremploi\.fr/emploi/detail_offre\?offreId=([0-9]+))",
     "https://www.cadremploi.fr/emploi/detail_offre?offreId={0}"},
    {"meteojob", "meteojob", R"(meteojob\.com/jobs/([0-9]+))", "https://www.meteojob.com/jobs/{0}"},
    {"jobleads", "jobleads", R"(jobleads\.com/(?:[a-z]{2}/)?job/(?:[^/?#\s"']*--)?([0-9a-f]{16,}))",
     "https://www.jobleads.com/job/{0}"},
    {"france_travail", "france_travail", R"((?:francetravail|pole-emploi)\.fr/offres/recherche/detail/([A-Z0-9]{5,}))",
     "https://candidat.francetravail.fr/offres/recherche/detail/{0}"},
}};

// The HelloWork entry must stay first: hellowork_campaign reads it by index.
const std::array<TrackedAlert, 2> TRACKED_ALERTS = {{
    {"hellowork", "hellowork", "emails.hellowork.com", "/clic/", TrackedAlert::Accept::hash_link},
    {"cadremploi", "cadremploi", "alertes.cadremploi.fr", "/tr/cl/", TrackedAlert::Accept::see_offer},
}};

namespace {

// The template needs as many ids as it has places: with ids "acme" and "dev-12", the wttj one ends
// in "companies/acme/jobs/dev-12". Too few ids make vformat throw, so a board's pattern and its
// template must be changed together.
std::string canonical_url(const Board& board, const std::vector<std::string>& ids) {
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  for (const auto& id : ids) args.push_back(id);
  return fmt::vformat(board.canonical, args);
}

std::string decoded(std::string_view url) {
  if (url.find('%') == std::string_view::npos) return std::string(url);
  // Decoding may give bytes that are not UTF-8, on which a search finds nothing at all; hence the
  // clean-up after it.
  return text::sanitize(http::url_decode(url));
}

// The tracking link's address: its host must be the board's own (or one of its numbered mail
// subdomains), not merely named in it.
bool tracked_address(const TrackedAlert& t, std::string_view url) {
  std::string needle = fmt::format("{}{}", t.host, t.after_host);
  // A cheap test that spares most links the address parsing; it proves nothing about the host,
  // which is checked below.
  if (url.find(needle) == std::string_view::npos) return false;
  auto parts = http::parse_url(text::trim_ascii(url));
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return false;
  std::string_view host = parts->host;
  return host == t.host ||
         (host.size() > t.host.size() && host.ends_with(t.host) && host[host.size() - t.host.size() - 1] == '.');
}

// A tracking address alone does not tell an offer from the mail's other links. What tells is the
// next link of the mail: one to "#" for HelloWork, one reading "Voir l'offre" for Cadremploi.
bool tracked_accepts(const TrackedAlert& t, const ParsedMail& mail, const ParsedMail::Anchor& next) {
  switch (t.accept) {
    case TrackedAlert::Accept::hash_link:
      return next.href == "#";
    case TrackedAlert::Accept::see_offer:
      return patterns().see_offer.search(squeeze(mail.text(next.node)));
  }
  return false;
}

bool host_under(std::string_view host, std::string_view domain) {
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

std::optional<http::UrlParts> web_address(std::string_view url) {
  auto parts = http::parse_url(text::trim_ascii(url));
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return std::nullopt;
  return parts;
}

// The first value of a query parameter; none when absent.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  for (auto& [key, value] : http::parse_query(query))
    if (key == name) return std::move(value);
  return std::nullopt;
}

}  // namespace

// Tries each address as it stands, decoded once and decoded twice, to find a board's link carried
// in the parameter of a redirect. "meteojob.com%2Fjobs%2F123" matches only once decoded, and gives
// the id "123". The patterns search the whole address, not only its host. Boards are tried in the
// order of BOARDS, each on all three forms before the next.
std::optional<BoardMatch> match_board(std::string_view url) {
  const Patterns& p = patterns();
  std::string once = decoded(url);
  std::string twice = decoded(once);
  const std::string_view candidates[] = {url, once, twice};
  std::vector<std::string> groups;
  for (std::size_t b = 0; b < BOARDS.size(); ++b) {
    for (std::string_view c : candidates)
      if (p.boards[b]->search(c, &groups)) return BoardMatch{&BOARDS[b], groups};
  }
  return std::nullopt;
}

std::optional<std::string> apec_tracked_id(std::string_view url) {
  constexpr std::string_view domain = "apec.fr";
  if (url.find(domain) == std::string_view::npos) return std::nullopt;  // most links: no address to parse
  auto parts = web_address(url);
  if (!parts || !host_under(parts->host, domain) || (parts->path != "/r/" && parts->path != "/r")) return std::nullopt;
  auto e = query_value(parts->query, "e");
  if (!e || e->empty()) return std::nullopt;
  std::replace(e->begin(), e->end(), ' ', '+');  // a "+" of the standard alphabet, read as a blank
  auto bytes = base64::decode(*e, base64::Alphabet::either, {.padding_optional = true});
  if (!bytes) return std::nullopt;
  const std::string params = text::sanitize(*bytes);
  auto site = query_value(params, "p1");
  auto id = query_value(params, "p2");
  if (!site || !id || id->empty()) return std::nullopt;
  std::string host = text::ascii_lower(text::trim(*site));
  if (auto named = web_address(host)) host = named->host;  // the site given as an address
  if (!host_under(host, domain)) return std::nullopt;
  bool digit = false;
  // Only ASCII letters and digits pass, since the id goes as it is into the canonical address and
  // the offer's source_id.
  for (const char c : *id) {
    const bool is_digit = c >= '0' && c <= '9';
    if (!is_digit && !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
    digit = digit || is_digit;
  }
  if (!digit) return std::nullopt;  // a page of the site ("accueil"), not an offer
  return id;
}

// Gives the token that identifies a sponsored card. The substring test only saves parsing; the
// host and the start of the path are then checked on the parsed address.
std::optional<std::string> indeed_sponsored_ad(std::string_view url) {
  if (url.find("/pagead/clk") == std::string_view::npos) return std::nullopt;
  auto parts = web_address(url);
  if (!parts || !patterns().indeed_host.search(parts->host) || !parts->path.starts_with("/pagead/clk"))
    return std::nullopt;
  if (query_value(parts->query, "jk")) return std::nullopt;  // an offer of its own, or a broken one
  auto ad = query_value(parts->query, "ad");
  if (!ad || text::trim(*ad).empty()) return std::nullopt;
  return ad;
}

// Gives the canonical page behind a click link, or none when page_url hands the same address back.
// The host is checked besides the pattern, because match_board also finds an address that is
// merely quoted in another site's parameters. The address is rebuilt from the id, so no other part
// of the page's address is kept.
std::optional<std::string> hellowork_page(std::string_view url) {
  const std::string page = enrich::page_url(url);
  if (page == url) return std::nullopt;
  auto parts = web_address(page);
  if (!parts || !host_under(parts->host, "hellowork.com")) return std::nullopt;
  auto m = match_board(page);
  if (!m || m->board->name != "hellowork") return std::nullopt;
  return canonical_url(*m->board, m->ids);
}

// --- the parsed mail ---------------------------------------------------------------------

ParsedMail ParsedMail::parse(std::string_view raw) {
  // The parser replaces invalid UTF-8 itself: its text and attributes are always valid.
  std::string_view html = raw.substr(0, readable_prefix(raw));
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  // The tree is freed on every way out, so texts and links must be copied into the mail and no
  // Gumbo pointer may outlive this function.
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> guard(
      out, [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });

  ParsedMail mail;
  // Node 0 is the document. With line_start_ it makes an empty but usable mail, which is what is
  // returned when the parser gives no output.
  mail.nodes_.push_back({0, 1, 0, 0, true});
  mail.line_start_ = {0};
  if (!out) return mail;
  struct Frame {
    const GumboNode* node;
    std::uint32_t index;
    unsigned next_child;
  };
  // Walks the tree with its own stack instead of recursion, and numbers elements in document
  // order. Everything below an element thus has consecutive numbers, and so have its texts.
  std::vector<Frame> stack;
  stack.push_back({out->document, 0, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const GumboVector& children =
        f.node->type == GUMBO_NODE_DOCUMENT ? f.node->v.document.children : f.node->v.element.children;
    if (f.next_child >= children.length) {
      // All descendants have been added by now, so the current sizes are the ends of this
      // element's ranges. For "<div><a>X</a>Y</div>", where Gumbo adds html, head and body as
      // nodes 1 to 3, the div is node 4 with end 6 and texts 0 to 2 (end excluded), and the link
      // is node 5 with end 6 and text 0 alone.
      Node& done = mail.nodes_[f.index];
      done.end = static_cast<std::uint32_t>(mail.nodes_.size());
      done.text_end = static_cast<std::uint32_t>(mail.texts_.size());
      stack.pop_back();
      continue;
    }
    // The counter moves before the push further down, which may reallocate the stack and leave f
    // dangling; f must not be used after that push.
    const auto* child = static_cast<const GumboNode*>(children.data[f.next_child++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        mail.texts_.emplace_back(child->v.text.text);
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& el = child->v.element;
        auto index = static_cast<std::uint32_t>(mail.nodes_.size());
        auto texts = static_cast<std::uint32_t>(mail.texts_.size());
        // The ranges start out as those of an element without content. Scripts and style sheets
        // are never walked, so for them these values are final.
        mail.nodes_.push_back({f.index, index + 1, texts, texts, el.tag == GUMBO_TAG_BODY});
        if (el.tag == GUMBO_TAG_A) {
          if (const GumboAttribute* href = gumbo_get_attribute(&el.attributes, "href"))
            mail.anchors_.push_back({index, href->value});
        }
        // Scripts and style sheets hold no text.
        if (el.tag != GUMBO_TAG_SCRIPT && el.tag != GUMBO_TAG_STYLE) stack.push_back({child, index, 0});
        break;
      }
      default:  // comments
        break;
    }
  }

  // line_start_[t] is the number of the first line of text t. Each text is split on its own, so a
  // line never spans two texts, and an empty or noisy one simply adds no line.
  mail.line_start_.clear();
  mail.line_start_.reserve(mail.texts_.size() + 1);
  for (const std::string& t : mail.texts_) {
    mail.line_start_.push_back(static_cast<std::uint32_t>(mail.lines_.size()));
    split_lines(t, mail.lines_);
  }
  // One entry past the last text, so that an element whose text_end equals the number of texts can
  // be looked up like the others.
  mail.line_start_.push_back(static_cast<std::uint32_t>(mail.lines_.size()));
  return mail;
}

// A copy of the element's lines, without noise; an element with no text gives an empty list. Here
// and below, an unknown node number makes at() throw.
std::vector<std::string> ParsedMail::lines(std::uint32_t node) const {
  const Node& n = nodes_.at(node);
  return {lines_.begin() + line_start_[n.text_begin], lines_.begin() + line_start_[n.text_end]};
}

// A subtraction of two table entries, cheap enough to call on every ancestor while a block grows.
std::size_t ParsedMail::line_count(std::uint32_t node) const {
  const Node& n = nodes_.at(node);
  return line_start_[n.text_end] - line_start_[n.text_begin];
}

// The raw texts put end to end, with their blanks and noise, unlike lines().
std::string ParsedMail::text(std::uint32_t node) const {
  const Node& n = nodes_.at(node);
  std::string out;
  for (std::uint32_t t = n.text_begin; t < n.text_end; ++t) out += texts_[t];
  return out;
}

std::optional<std::uint32_t> ParsedMail::parent(std::uint32_t node) const {
  if (node == 0) return std::nullopt;
  return nodes_.at(node).parent;
}

bool ParsedMail::is_body_or_document(std::uint32_t node) const { return nodes_.at(node).body_or_document; }

// Follows from the numbering in document order: a subtree is one run of numbers. An element
// contains itself.
bool ParsedMail::contains(std::uint32_t outer, std::uint32_t inner) const {
  return outer <= inner && inner < nodes_.at(outer).end;
}

// Replaces each Outlook redirect by its target, in place. It must run before the jobs are looked
// for: match_board could find an encoded board address anyway, but the tracking, APEC and Indeed
// card checks test the link's real host.
void unwrap_safelinks(ParsedMail& mail) {
  const Regex& safelinks = patterns().safelinks;
  for (auto& a : mail.anchors()) {
    if (!safelinks.search(a.href)) continue;
    std::string_view href = a.href;
    std::size_t q = href.find('?');
    if (q == std::string_view::npos) continue;
    std::string_view query = href.substr(q + 1);
    query = query.substr(0, query.find('#'));
    for (const auto& [key, value] : http::parse_query(query)) {
      if (key != "url") continue;
      // Only the first "url" parameter counts; when it is empty, the redirect stays as it was.
      if (!value.empty()) a.href = text::sanitize(value);
      break;
    }
  }
}

// --- jobs and their blocks -----------------------------------------------------------------

namespace {

// One offer to be. Exactly one of board and tracked is set, and links holds at least one anchor.
// An Indeed card sets board and ad but has no ids.
struct Job {
  const Board* board = nullptr;         // a board link ...
  const TrackedAlert* tracked = nullptr;  // ... or a tracking link
  std::vector<std::string> ids;
  std::vector<std::size_t> links;  // anchor numbers, in document order
  std::optional<std::string> ad;   // an Indeed sponsored card: the board's, without its page
};

const Board* board_named(std::string_view name) {
  for (const Board& b : BOARDS)
    if (b.name == name) return &b;
  throw std::logic_error(fmt::format("tableau inconnu : {}", name));
}

// Groups the mail's links into jobs, in the order of their first link. A logo, a title and a
// button that lead to one board offer become one job with three links. Board matches come first,
// then sponsored cards, then tracking links; a link that fits none is left out.
std::vector<Job> job_anchors(const ParsedMail& mail) {
  const auto& anchors = mail.anchors();
  std::vector<Job> jobs;
  std::unordered_map<std::string, std::size_t> by_key;
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    const std::string& href = anchors[i].href;
    auto m = match_board(href);
    // An APEC tracked link is the offer it names: one job with its direct links.
    if (!m)
      if (auto id = apec_tracked_id(href)) m = BoardMatch{board_named("apec"), {std::move(*id)}};
    if (m) {
      std::string key(m->board->name);
      // The separator keeps pairs of ids apart: without it, "ab" and "c" would make the same key
      // as "a" and "bc".
      for (const auto& id : m->ids) key.append("\x1f").append(id);
      // On a known key nothing is inserted and the stored index leads to the existing job, to
      // which the link is added.
      auto [it, fresh] = by_key.try_emplace(std::move(key), jobs.size());
      if (fresh) jobs.push_back({m->board, nullptr, std::move(m->ids), {}, std::nullopt});
      jobs[it->second].links.push_back(i);
      continue;
    }
    if (auto ad = indeed_sponsored_ad(href)) {
      auto [it, fresh] = by_key.try_emplace("indeed_ad\x1f" + *ad, jobs.size());
      if (fresh) jobs.push_back({board_named("indeed"), nullptr, {}, {}, std::move(*ad)});
      jobs[it->second].links.push_back(i);
      continue;
    }
    // A tracking link is recognised by the link after it, so the last link of a mail cannot be
    // one.
    if (i + 1 >= anchors.size()) continue;
    for (const TrackedAlert& t : TRACKED_ALERTS) {
      if (tracked_address(t, href) && tracked_accepts(t, mail, anchors[i + 1])) {
        jobs.push_back({nullptr, &t, {}, {i}, std::nullopt});  // every tracking link is a job of its own
        break;
      }
    }
  }
  return jobs;
}

struct Block {
  std::optional<std::string> title;
  std::vector<std::string> context;
};

// `owner` lists every job link as (element, job), in document order.
Block title_and_context(const ParsedMail& mail, const Job& job, std::size_t job_index,
                        const std::vector<std::pair<std::uint32_t, std::size_t>>& owner) {
  // The block starts at the job's first link and climbs while the parent is not the body, holds no
  // link of another job and stays within the line limit. With one table row per offer, it stops at
  // the row, since the table holds other jobs too.
  const auto& anchors = mail.anchors();
  auto holds_other_job = [&](std::uint32_t element) {
    // The numbers below an element begin at its own, so the first owner entry not below it is the
    // first job link it can hold. This needs owner sorted by node number.
    auto it = std::lower_bound(owner.begin(), owner.end(), std::make_pair(element, std::size_t{0}));
    for (; it != owner.end() && mail.contains(element, it->first); ++it)
      if (it->second != job_index) return true;
    return false;
  };
  std::uint32_t block = anchors[job.links.front()].node;
  for (auto up = mail.parent(block); up; up = mail.parent(*up)) {
    if (mail.is_body_or_document(*up) || holds_other_job(*up) || mail.line_count(*up) > MAX_BLOCK_LINES) break;
    block = *up;
  }
  Block result;
  result.context = mail.lines(block);
  // A logo link has no text of its own, so the job's links are tried in turn until one begins with
  // a line of fitting length. Failing that, the block's first line serves if it fits; otherwise
  // there is no title, and read_offers drops the job.
  for (std::size_t link : job.links) {
    auto own = mail.lines(anchors[link].node);
    if (!own.empty() && title_length_ok(own.front())) {
      result.title = own.front();
      return result;
    }
  }
  if (!result.context.empty() && title_length_ok(result.context.front())) result.title = result.context.front();
  return result;
}

struct Fields {
  std::optional<std::string> company, location, contract, salary;
};

constexpr std::string_view kDot = " \u00b7 ";
constexpr std::string_view kBar = " | ";

// A line without the separators left at its edges when a bold word and the text after it
// ("<b>Acme</b> · Lyon") make two lines: a lone "·", "-" or "|" at either end goes.
std::string_view trim_separators(std::string_view s) {
  auto lone = [](std::string_view token) { return token == "\u00b7" || token == "-" || token == "|"; };
  // Repeats until a pass removes nothing, since taking one separator away can uncover another. "·
  // Lyon · -" loses its first and last signs in one pass, the remaining dot in the next, and
  // leaves "Lyon". A sign inside a word, as in "Dupont-Fils", is not a token of its own and stays.
  while (true) {
    std::string_view before = s;
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    std::size_t space = s.find(' ');
    if (lone(s.substr(0, space))) s.remove_prefix(space == std::string_view::npos ? s.size() : space);
    space = s.rfind(' ');
    if (lone(space == std::string_view::npos ? s : s.substr(space + 1)))
      s.remove_suffix(space == std::string_view::npos ? s.size() : s.size() - space);
    if (s.size() == before.size()) return s;
  }
}

// A piece that held only separators becomes none, so no offer gets an empty field from it.
std::optional<std::string> field(std::string_view s) {
  s = trim_separators(s);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// Where a contract line goes on with its salary after a separator ("Plein temps | EUR 65 000"),
// the position of that separator and the salary piece; none otherwise.
std::optional<std::pair<std::size_t, std::string_view>> salary_after_contract(std::string_view line) {
  const Regex& salary = patterns().salary;
  std::size_t at = 0;
  while (true) {
    std::size_t bar = line.find(kBar, at), dot = line.find(kDot, at);
    // npos is the largest value, so the minimum is the nearer separator, or npos when there is
    // neither.
    std::size_t sep = std::min(bar, dot);
    if (sep == std::string_view::npos) return std::nullopt;
    std::size_t from = sep + (sep == bar ? kBar.size() : kDot.size());
    std::size_t next = std::min(line.find(kBar, from), line.find(kDot, from));
    std::string_view piece = line.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from);
    // For "Plein temps | EUR 65 000" the separator is at 11 and the piece starts at 14; the caller
    // keeps the first 11 bytes as the contract. A piece that is no salary is passed over and the
    // search goes on after it.
    if (salary.search(piece)) return std::make_pair(sep, piece);
    at = from;
  }
}

// Where a company line ends with its place after a last " - " ("Visa - Paris, Île-de-France,
// France" on LinkedIn's cards): the position of that " - " when what follows is a place
// (located, a region's name, or ending with ", France"); none otherwise, so that a
// hyphenated name ("Dupont - Fils") stays whole.
std::optional<std::size_t> place_after_dash(std::string_view line) {
  constexpr std::string_view dash = " - ";
  // The last dash is used, so a company name may itself contain one. A dash at the very start is
  // refused, as it would leave no company.
  const std::size_t at = line.rfind(dash);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string tail = text::trim(line.substr(at + dash.size()));
  if (tail.empty()) return std::nullopt;
  if (tail.ends_with(", France") || places::department(tail)) return at;
  std::string key = places::fold(tail);
  std::replace(key.begin(), key.end(), '-', ' ');
  for (const auto& [name, region] : places::REGION_BY_NAME)
    if (key == name) return at;
  return std::nullopt;
}

// Sorts a block's lines: those equal to the title are skipped, contract and salary lines are taken
// out, and company and place are read from what is left. The first contract and the first salary
// found win.
Fields fields(const std::vector<std::string>& context, const std::string& title) {
  const Patterns& p = patterns();
  Fields f;
  const std::string title_key = models::normalize(title);
  std::vector<std::string_view> rest;
  for (const std::string& whole : context) {
    std::string_view line = trim_separators(whole);
    if (line.empty() || models::normalize(line) == title_key) continue;
    // Tested before the salary, because a contract line may carry the salary too and both must be
    // read from it.
    if (p.contract.search(line)) {
      std::string_view contract = line;
      if (auto cut = salary_after_contract(line)) {
        contract = line.substr(0, cut->first);
        if (!f.salary) f.salary = field(cut->second);
      }
      if (!f.contract) f.contract = field(contract);
    } else if (p.salary.search(line)) {
      if (!f.salary) f.salary = std::string(line);
    } else {
      rest.push_back(line);
    }
  }
  // Only the first two remaining lines are searched for " · ", and the cut is at the first one:
  // "Acme · Lyon · Hybride" gives company "Acme" and place "Lyon · Hybride". When the second line
  // has it, the first is ignored.
  for (std::size_t k = 0; k < rest.size() && k < 2; ++k) {
    std::size_t at = rest[k].find(kDot);
    if (at == std::string_view::npos) continue;
    f.company = field(rest[k].substr(0, at));
    f.location = field(rest[k].substr(at + kDot.size()));
    return f;
  }
  if (!rest.empty()) {
    if (auto at = place_after_dash(rest[0])) {
      f.company = field(rest[0].substr(0, *at));
      // 3 is the length of " - ", the separator that place_after_dash found.
      f.location = field(rest[0].substr(*at + 3));
      return f;
    }
    f.company = std::string(rest[0]);
  }
  // Without any separator, the order of the lines decides: company first, place second.
  if (rest.size() > 1) f.location = std::string(rest[1]);
  return f;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Leading blanks and control characters are skipped, as browsers do. The cast keeps bytes above
// 127 from being taken as negative and so as blanks.
bool web_link(std::string_view href) {
  while (!href.empty() && static_cast<unsigned char>(href.front()) <= ' ') href.remove_prefix(1);
  return text::iequals_ascii(href.substr(0, 7), "http://") || text::iequals_ascii(href.substr(0, 8), "https://");
}

// The offers of one mail; `has_links` tells whether it holds any web link at all, and
// `links`, when given, receives the first link of each offer's job in the mail.
std::vector<models::Offer> read_offers(std::string_view html, const std::optional<models::DateTime>& received,
                                       const std::optional<std::string>& mail_id, bool& has_links,
                                       std::vector<std::string>* links = nullptr) {
  ParsedMail mail = ParsedMail::parse(html);
  unwrap_safelinks(mail);
  // Any web link counts, not only job links: the alert source uses it to tell a mail whose offers
  // could not be read from one without links.
  has_links = std::any_of(mail.anchors().begin(), mail.anchors().end(),
                          [](const ParsedMail::Anchor& a) { return web_link(a.href); });
  std::vector<Job> jobs = job_anchors(mail);

  std::vector<std::pair<std::uint32_t, std::size_t>> owner;
  for (std::size_t j = 0; j < jobs.size(); ++j)
    for (std::size_t link : jobs[j].links) owner.emplace_back(mail.anchors()[link].node, j);
  // Each job's links are in order, but those of different jobs interleave; title_and_context
  // searches this list by halves and needs it sorted.
  std::sort(owner.begin(), owner.end());

  std::vector<models::Offer> offers;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    const Job& job = jobs[j];
    Block block = title_and_context(mail, job, j, owner);
    // Dropped before anything is added to `links`, so links[k] and offers[k] always belong
    // together.
    if (!block.title) continue;
    Fields f = fields(block.context, *block.title);

    const std::string& first_link = mail.anchors()[job.links.front()].href;
    models::Offer o;
    // Must be tested before the board, which a sponsored card also sets: with no ids, the
    // canonical address could not be built.
    if (job.ad) {
      // A sponsored card opens its offer only through its click link; its token names the card.
      o.source = job.board->source;
      o.source_id = "alert-" + sha1_hex(*job.ad).substr(0, 16);
      o.url = first_link;
      o.via = fmt::format("gmail:{}", job.board->name);
    } else if (job.board) {
      o.source = job.board->source;
      o.source_id = join(job.ids, "/");
      o.url = canonical_url(*job.board, job.ids);
      o.via = fmt::format("gmail:{}", job.board->name);
    } else {
      o.source = job.tracked->source;
      o.url = first_link;
      // A HelloWork click link also carries the recipient's address: the page it opens
      // is stored instead, when it opens one.
      if (job.tracked->name == "hellowork")
        if (auto page = hellowork_page(first_link)) o.url = std::move(*page);
      // The click address is no stable name for the offer, so the id is made from what the card
      // shows. The same title, company and place in a later mail give the same id. The key must be
      // built before these fields are moved into the offer.
      std::string key = fmt::format("{}|{}|{}", models::normalize(*block.title), models::normalize(f.company),
                                    models::normalize(f.location));
      o.source_id = "alert-" + sha1_hex(key).substr(0, 16);
      o.via = fmt::format("gmail:{}", job.tracked->name);
    }
    if (links) links->push_back(first_link);
    o.title = std::move(*block.title);
    o.company = std::move(f.company);
    o.location = std::move(f.location);
    o.contract_type = std::move(f.contract);
    o.salary = std::move(f.salary);
    o.published_at = received;
    o.raw = models::Json::object();
    o.raw["gmail_message_id"] = mail_id ? models::Json(*mail_id) : models::Json(nullptr);
    o.raw["context"] = block.context;
    offers.push_back(std::move(o));
  }
  return offers;
}

}  // namespace

// Gives every offer found, HelloWork's interim selections included; only the alert source filters
// those out.
std::vector<models::Offer> extract_offers(std::string_view html, const std::optional<models::DateTime>& received,
                                          const std::optional<std::string>& mail_id) {
  bool has_links = false;
  return read_offers(html, received, mail_id, has_links);
}

// --- HelloWork selections ----------------------------------------------------------------

std::optional<std::string> hellowork_campaign(std::string_view url) {
  // The campaign is read from the click link without opening it: its last path segment is base64
  // text that holds the utm_campaign parameter. Any link that does not fit gives none.
  if (!tracked_address(TRACKED_ALERTS[0], url)) return std::nullopt;
  std::string_view s = url;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  std::size_t slash = s.rfind('/');
  std::string_view segment = slash == std::string_view::npos ? s : s.substr(slash + 1);
  // The segment as the links carry it: either alphabet, its "=" where they stand.
  auto bytes = base64::decode(segment, base64::Alphabet::either, {.padding_optional = true, .stray_padding = true});
  if (!bytes) return std::nullopt;
  std::vector<std::string> groups;
  if (!patterns().utm_campaign.search(text::sanitize(*bytes), &groups)) return std::nullopt;
  return groups.at(0);
}

// Finds a campaign only while the offer's url is still the click link. read_offers may have
// replaced it with the offer's page, which is why the alert source passes the link from the mail
// itself.
std::optional<std::string> hellowork_extra(const models::Offer& offer, const config::Config& config) {
  return hellowork_extra(offer, config, offer.url);
}

std::optional<std::string> hellowork_extra(const models::Offer& offer, const config::Config& config,
                                           std::string_view link) {
  // A result means that the offer is to be ignored, and names the campaign that says so; none
  // means that it is kept.
  if (offer.via != "gmail:hellowork") return std::nullopt;
  // The user who looks for interim work keeps these selections.
  std::string contract = config::text_or_default(config, "preferences", "contract");
  if (models::normalize(contract).find("interim") != std::string::npos) return std::nullopt;
  auto campaign = hellowork_campaign(link);
  if (campaign && patterns().hellowork_extra.search(*campaign)) return campaign;
  return std::nullopt;
}

// --- the alert source --------------------------------------------------------------------

std::string sender_address(std::string_view sender) {
  // The last "<" is used, so one inside the displayed name does no harm. Without a complete pair
  // of brackets the whole text, trimmed, is taken as the address.
  std::size_t lt = sender.rfind('<');
  if (lt != std::string_view::npos) {
    std::size_t gt = sender.find('>', lt);
    if (gt != std::string_view::npos) return text::trim(sender.substr(lt + 1, gt - lt - 1));
  }
  return text::trim(sender);
}

namespace {

// The boards' own alert senders: their mails are the ones this reader knows how to read.
bool known_alert_sender(std::string_view address) {
  static const std::vector<std::string> senders(mailbox::ALERT_SENDERS.begin(), mailbox::ALERT_SENDERS.end());
  return outlook::sender_matches(address, senders);
}

// Where the alert source stands: the offers of the mail last read, handed out one by one.
struct Alerts {
  config::Config config;
  // Called at the first next(), not when the stream is made, so a mailbox that cannot be opened is
  // reported at the first offer asked for.
  std::function<mailbox::MailStream(const config::Config&)> open;
  std::optional<mailbox::MailStream> mails;
  std::string label;
  std::vector<models::Offer> pending;
  // Offers before this index have been handed out and moved from; those from it on are still to
  // come.
  std::size_t taken = 0;

  // True when next() can answer from memory, without reading another mail.
  bool ready() const { return taken < pending.size(); }

  std::optional<models::Offer> next() {
    if (!mails) {
      label = mailbox::name(config);
      mails = open(config);
    }
    // Loops rather than recursing, over as many mails as it takes to find an offer; the stream
    // ends only when the mailbox gives no more.
    while (taken >= pending.size()) {
      pending.clear();
      taken = 0;
      std::optional<mailbox::MailMessage> mail = mails->next();
      if (!mail) return std::nullopt;
      if (!mail->html || mail->html->empty()) continue;
      bool has_links = false;
      std::vector<std::string> links;
      std::vector<models::Offer> offers = read_offers(*mail->html, mail->received, mail->id, has_links, &links);
      const std::string address = sender_address(mail->sender);
      // A board that changed its layout, or that sent this alert as plain text only, would
      // otherwise leave the mailbox source quietly empty.
      if (offers.empty() && (has_links || mail->plain_text) && known_alert_sender(address))
        kLog.warning(
            "{} : aucune offre lue dans « {} » de {} {} ; la présentation de ces alertes a peut-être "
            "changé, « veltora-server gmail-dump » enregistre ces mails dans data/samples pour les examiner",
            label, mail->subject, address, has_links ? "malgré ses liens" : "(mail en texte seul, sans partie HTML)");
      // Counted after the warning above, so a mail that held nothing but ignored selections is not
      // reported as unreadable.
      std::size_t before = offers.size();
      std::vector<models::Offer> kept;
      for (std::size_t k = 0; k < offers.size(); ++k)
        if (!hellowork_extra(offers[k], config, links[k])) kept.push_back(std::move(offers[k]));
      offers = std::move(kept);
      if (offers.size() < before)
        kLog.info("{} : {} offre(s) de sélections HelloWork intérim ignorée(s) dans « {} »", label,
                  before - offers.size(), mail->subject);
      kLog.info("{} : {} offre(s) dans « {} » ({})", label, offers.size(), mail->subject, address);
      pending = std::move(offers);
    }
    return std::move(pending[taken++]);
  }
};

OfferStream alert_offers(const config::Config& config, std::function<mailbox::MailStream(const config::Config&)> open) {
  // Both callbacks must see the same position in the same mail, hence one shared state, which
  // lives as long as either of them.
  auto state = std::make_shared<Alerts>();
  state->config = config;
  state->open = std::move(open);
  return OfferStream([state] { return state->next(); }, [state] { return state->ready(); });
}

}  // namespace

OfferStream fetch(const config::Config& config) {
  return alert_offers(config, [](const config::Config& c) { return mailbox::alerts(c); });
}

OfferStream fetch(const config::Config& config, mailbox::MailStream mails) {
  // std::function needs a callable that can be copied, so the stream is held through a shared
  // pointer. It is moved out when opened, which Alerts does once, as it keeps the opened stream.
  auto given = std::make_shared<mailbox::MailStream>(std::move(mails));
  return alert_offers(config, [given](const config::Config&) { return std::move(*given); });
}

// --- raw samples -------------------------------------------------------------------------

std::string dump_name(std::string_view sender, std::string_view id) {
  std::string address = sender_address(sender);
  std::string name;
  // Works byte by byte: only ASCII letters, digits and a few signs are kept, so an accented letter
  // in UTF-8 becomes two underscores and no path separator can get through.
  for (std::size_t i = 0; i < address.size(); ++i) {
    char c = address[i];
    if (c == '@') {
      name += "_at_";
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '+' || c == '-') {
      name.push_back(c);
    } else {
      name.push_back('_');
    }
  }
  if (!name.empty() && name.front() == '.') name.front() = '_';  // no hidden files
  // The hash of the mail's id keeps several mails from one sender apart, and keeps the id's own
  // characters out of the file name.
  return fmt::format("{}_{}.html", name, sha1_hex(id).substr(0, 12));
}

std::vector<fs::path> dump(mailbox::MailStream mails, const fs::path& folder, long long limit) {
  disk::create_private_folders(folder);
  std::vector<fs::path> written;
  while (auto mail = mails.next()) {
    // The limit counts written files, not mails read: those without HTML are passed over freely.
    // It is tested after a mail is taken, so one more than needed may be read.
    if (static_cast<long long>(written.size()) >= limit) break;
    if (!mail->html || mail->html->empty()) continue;
    fs::path file = folder / dump_name(mail->sender, mail->id);
    disk::write_file_atomic(file, text::sanitize(*mail->html));
    written.push_back(std::move(file));
  }
  return written;
}

std::vector<fs::path> dump(const config::Config& config, const fs::path& folder, long long limit) {
  // Done before the mailbox is opened, so a folder error is raised before any mail is asked for.
  disk::create_private_folders(folder);
  return dump(mailbox::alerts(config), folder, limit);
}

}  // namespace veltora::sources::alerts
