/*
 * Sends HTTP requests through a libcurl that is loaded at run time, and offers the address, query
 * and header helpers that go with it. Client::send() merges and checks the headers, then loops
 * over perform(), which makes one exchange on the thread's own easy handle, and follows redirects
 * itself. libcurl's callbacks share a Transfer with perform(): they fill the response and leave
 * flags that say why they stopped it, which perform() turns into typed exceptions. When only
 * public addresses are allowed, the range tables judge each new socket and each request about to
 * be sent. global_init() must run before libcurl is used, so the entry points call it, directly or
 * through parse_handle().
 */
#include "veltora/http.hpp"

#include "veltora/dynlib.hpp"
#include "veltora/log.hpp"
#include "veltora/text.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace veltora::http {
namespace {

constexpr log::Logger logger("veltora.http");

// libcurl, and the TLS, HTTP/2, IDN, Kerberos and LDAP libraries it brings (half of the
// engine's libraries), is loaded at the first request or address read, not at every start.
struct CurlApi {
// One list feeds both the members and their loading, so a function added here is declared and
// looked up together. Each entry is the libcurl name without its "curl_" prefix.
#define VELTORA_CURL_FUNCTIONS(X)                                                                            \
  X(global_init) X(url) X(url_cleanup) X(url_get) X(url_set) X(url_dup) X(free) X(easy_init) X(easy_reset) \
  X(easy_cleanup) X(slist_append) X(slist_free_all) X(easy_setopt) X(easy_perform)                        \
  X(easy_getinfo) X(easy_escape) X(easy_unescape)
// decltype takes the pointer's type from libcurl's header without evaluating the address, so a
// signature stays exact and the program needs no link to the library for it.
#define VELTORA_CURL_MEMBER(name) decltype(&::curl_##name) name;
  VELTORA_CURL_FUNCTIONS(VELTORA_CURL_MEMBER)
#undef VELTORA_CURL_MEMBER

  explicit CurlApi(const dynlib::Library& lib) {
#define VELTORA_CURL_LOAD(name) name = lib.function<decltype(&::curl_##name)>("curl_" #name);
    VELTORA_CURL_FUNCTIONS(VELTORA_CURL_LOAD)
#undef VELTORA_CURL_LOAD
  }
#undef VELTORA_CURL_FUNCTIONS
};

const CurlApi& curl_api() {
  // Function-local statics are built once, even when threads race for them, and a constructor that
  // throws is tried again at the next call. The library is declared before the table of pointers
  // into it, and so is destroyed after it.
  static const dynlib::Library lib({"libcurl.so.4"});
  static const CurlApi api(lib);
  return api;
}

void global_init() {
  // libcurl's global setup is not thread-safe in every build and has to come before its other
  // calls; call_once makes later callers wait until the first has finished.
  static std::once_flag once;
  std::call_once(once, [] {
    curl_api().global_init(CURL_GLOBAL_DEFAULT);
    log::hold_at_warning("veltora.http");
  });
}

using text::iequals_ascii;

// Owns one parsed address. Copying is deleted because two owners would free the same CURLU; the
// pointer is null when the allocation failed, which parse_handle() checks before handing it out.
struct UrlHandle {
  CURLU* u = nullptr;
  UrlHandle() : u(curl_api().url()) {}
  ~UrlHandle() { curl_api().url_cleanup(u); }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  // Copies the part and frees libcurl's string at once. nullopt covers a part the address lacks as
  // well as an error, so callers supply their own default.
  std::optional<std::string> part(CURLUPart what, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_api().url_get(u, what, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_api().free(out);
    return s;
  }
};

// One parse of the address, shared by the policy checks and the transfer itself so that
// both see the same host.
std::unique_ptr<UrlHandle> parse_handle(std::string_view url) {
  global_init();
  auto h = std::make_unique<UrlHandle>();
  if (!h->u) return nullptr;
  std::string s(url);
  // Schemes this libcurl does not know are accepted at parsing, so that send() can refuse them
  // with its message about the protocol instead of calling the address invalid.
  if (curl_api().url_set(h->u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  return h;
}

// Gives the form of an address fit for logs and error messages: credentials, options, query and
// fragment are removed, leaving scheme, host, port and path. It edits a duplicate because the
// handle it receives is still needed for the transfer with its query intact.
std::string display_of(const UrlHandle& h) {
  char* out = nullptr;
  CURLU* copy = curl_api().url_dup(h.u);
  if (!copy) return "<adresse invalide>";
  curl_api().url_set(copy, CURLUPART_USER, nullptr, 0);
  curl_api().url_set(copy, CURLUPART_PASSWORD, nullptr, 0);
  curl_api().url_set(copy, CURLUPART_OPTIONS, nullptr, 0);
  curl_api().url_set(copy, CURLUPART_QUERY, nullptr, 0);
  curl_api().url_set(copy, CURLUPART_FRAGMENT, nullptr, 0);
  std::string result = "<adresse invalide>";
  if (curl_api().url_get(copy, CURLUPART_URL, &out, 0) == CURLUE_OK && out) {
    result = out;
    curl_api().free(out);
  }
  curl_api().url_cleanup(copy);
  return result;
}

bool header_text_ok(std::string_view s) {
  // A carriage return or line feed would end the header line and let the rest pass for another
  // header; a NUL would cut the text when it is handed over as a C string.
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool method_ok(std::string_view m) {
  // The method goes as it is into the request line, so only capital letters pass: "GET" does,
  // while "get", an empty method or one with a space does not.
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// One easy handle per thread, reset between requests so that its connections are reused.
struct ThreadHandle {
  CURL* h = nullptr;
  ~ThreadHandle() {
    if (h) curl_api().easy_cleanup(h);
  }
  CURL* take() {
    // easy_reset clears the options but keeps the live connections and the DNS cache. Each
    // perform() therefore starts from libcurl's defaults and must set all the options it relies
    // on.
    if (h)
      curl_api().easy_reset(h);
    else
      h = curl_api().easy_init();
    return h;
  }
};
thread_local ThreadHandle t_handle;

// What perform() and libcurl's callbacks share for one exchange. A callback can only make libcurl
// fail with a general code; the flags keep the precise reason until perform() reads them.
struct Transfer {
  Response* response = nullptr;
  std::size_t max_body = 0;
  bool too_large = false;
  bool public_only = false;
  bool local_refused = false;  // a connection to a local address was refused
  std::size_t announced = 0;   // the answer's Content-Length, when it gave one
};

// The ranges the IANA IPv4 and IPv6 special-purpose address registries mark as not
// globally reachable, plus multicast, broadcast and the deprecated forms, with the globally
// reachable blocks carved out of them. The most specific entry that holds an address
// decides. IPv6 forms that carry an IPv4 address (mapped, NAT64, 6to4) are judged by it.
struct Range {
  std::array<unsigned char, 16> prefix;  // IPv4 ranges in the first 4 bytes
  int bits;
  bool reachable;
};

// The twelve bytes not named are zero and are not compared, since an IPv4 range has at most 32
// bits.
constexpr std::array<unsigned char, 16> v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return {static_cast<unsigned char>(a), static_cast<unsigned char>(b), static_cast<unsigned char>(c),
          static_cast<unsigned char>(d)};
}

// Takes the 16-bit groups from the left, at most eight, and leaves the others zero: {0x2001,
// 0xDB8} gives the bytes 20 01 0D B8, then twelve zeros.
constexpr std::array<unsigned char, 16> v6(std::initializer_list<unsigned> groups) {
  std::array<unsigned char, 16> out{};
  std::size_t i = 0;
  for (unsigned g : groups) {
    out[i++] = static_cast<unsigned char>(g >> 8);
    out[i++] = static_cast<unsigned char>(g & 0xFF);
  }
  return out;
}

const Range V4_RANGES[] = {
    {v4(0, 0, 0, 0), 8, false},          // "this network"
    {v4(10, 0, 0, 0), 8, false},         // private use
    {v4(100, 64, 0, 0), 10, false},      // shared address space (carrier-grade NAT)
    {v4(127, 0, 0, 0), 8, false},        // loopback
    {v4(169, 254, 0, 0), 16, false},     // link local
    {v4(172, 16, 0, 0), 12, false},      // private use
    {v4(192, 0, 0, 0), 24, false},       // IETF protocol assignments
    {v4(192, 0, 0, 9), 32, true},        // port control protocol anycast
    {v4(192, 0, 0, 10), 32, true},       // traversal using relays around NAT anycast
    {v4(192, 0, 2, 0), 24, false},       // documentation (TEST-NET-1)
    {v4(192, 88, 99, 0), 24, false},     // deprecated 6to4 relay anycast
    {v4(192, 168, 0, 0), 16, false},     // private use
    {v4(198, 18, 0, 0), 15, false},      // benchmarking
    {v4(198, 51, 100, 0), 24, false},    // documentation (TEST-NET-2)
    {v4(203, 0, 113, 0), 24, false},     // documentation (TEST-NET-3)
    {v4(224, 0, 0, 0), 4, false},        // multicast
    {v4(240, 0, 0, 0), 4, false},        // reserved
    {v4(255, 255, 255, 255), 32, false}, // limited broadcast
};

const Range V6_RANGES[] = {
    {v6({}), 96, false},                                // unspecified, loopback, IPv4-compatible (deprecated)
    {v6({0, 0, 0, 0, 0, 0xFFFF}), 96, true},            // IPv4-mapped: judged by its IPv4 address
    {v6({0x64, 0xFF9B}), 96, true},                     // IPv4/IPv6 translation: judged by its IPv4 address
    {v6({0x64, 0xFF9B, 1}), 48, false},                 // local-use IPv4/IPv6 translation
    {v6({0x100}), 64, false},                           // discard only
    {v6({0x100, 0, 0, 1}), 64, false},                  // dummy prefix
    {v6({0x2001}), 23, false},                          // IETF protocol assignments (Teredo included)
    {v6({0x2001, 1, 0, 0, 0, 0, 0, 1}), 128, true},     // port control protocol anycast
    {v6({0x2001, 1, 0, 0, 0, 0, 0, 2}), 128, true},     // traversal using relays around NAT anycast
    {v6({0x2001, 1, 0, 0, 0, 0, 0, 3}), 128, true},     // DNS-SD service registration protocol anycast
    {v6({0x2001, 3}), 32, true},                        // automatic multicast tunnelling
    {v6({0x2001, 4, 0x112}), 48, true},                 // AS112-v6
    {v6({0x2001, 0x20}), 28, true},                     // ORCHIDv2
    {v6({0x2001, 0x30}), 28, true},                     // drone remote ID
    {v6({0x2001, 0xDB8}), 32, false},                   // documentation
    {v6({0x2002}), 16, true},                           // 6to4: judged by its IPv4 address
    {v6({0x3FFF}), 20, false},                          // documentation
    {v6({0x5F00}), 16, false},                          // segment routing SIDs
    {v6({0xFC00}), 7, false},                           // unique local
    {v6({0xFE80}), 10, false},                          // link local
    {v6({0xFEC0}), 10, false},                          // site local (deprecated)
    {v6({0xFF00}), 8, false},                           // multicast
};

bool prefix_holds(const Range& r, const unsigned char* address) {
  const int whole = r.bits / 8;
  if (std::memcmp(r.prefix.data(), address, static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = r.bits % 8;
  // Needed for more than speed: with a full-length range, 32 or 128 bits, the byte read below
  // would lie past the end of the address.
  if (rest == 0) return true;
  const unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
  return (r.prefix[static_cast<std::size_t>(whole)] & mask) == (address[whole] & mask);
}

template <std::size_t N>
bool reachable_by(const Range (&table)[N], const unsigned char* address) {
  const Range* best = nullptr;
  for (const Range& r : table)
    if (prefix_holds(r, address) && (!best || r.bits > best->bits)) best = &r;
  return !best || best->reachable;
}

// Shifts rather than copies the integer, so the bytes come out in network order on any machine, as
// the table has them.
bool local_v4(uint32_t a) {  // host order
  const unsigned char bytes[4] = {static_cast<unsigned char>(a >> 24), static_cast<unsigned char>(a >> 16),
                                  static_cast<unsigned char>(a >> 8), static_cast<unsigned char>(a)};
  return !reachable_by(V4_RANGES, bytes);
}

bool local_v6(const in6_addr& a) {
  const unsigned char* b = a.s6_addr;
  // The table can only condemn here. The forms that carry an IPv4 address are marked reachable in
  // it so that they get as far as the checks below, where the embedded address decides.
  if (!reachable_by(V6_RANGES, b)) return true;
  const auto embedded = [](const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  };
  static constexpr unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr unsigned char NAT64[12] = {0, 0x64, 0xFF, 0x9B};
  if (std::memcmp(b, MAPPED, 12) == 0 || std::memcmp(b, NAT64, 12) == 0) return local_v4(embedded(b + 12));
  if (b[0] == 0x20 && b[1] == 0x02) return local_v4(embedded(b + 2));  // 6to4
  return false;
}

bool local_sockaddr(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) return local_v4(ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr));
  if (addr->sa_family == AF_INET6) return local_v6(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
  return true;  // no other family is ever a public web address
}

// Every connection libcurl makes opens its socket here, with the address it is about to
// connect to: a local one is refused before any packet leaves.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  // Judging the address about to be used, not the host name, leaves no gap between a check and a
  // later resolution. libcurl may go on to another address of the same host, so the flag alone
  // does not mean that the exchange failed.
  if (t->public_only && purpose == CURLSOCKTYPE_IPCXN && local_sockaddr(&address->addr)) {
    t->local_refused = true;
    return CURL_SOCKET_BAD;
  }
#ifdef SOCK_CLOEXEC
  // Close-on-exec is set as the socket is created, so that a process started meanwhile by another
  // thread does not inherit it.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#else
  return ::socket(address->family, address->socktype, address->protocol);
#endif
}

// Before each request is sent, on a new or a reused connection: the address it is bound to.
int before_request(void* user, char* primary_ip, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  // A reused connection opens no socket and so never passes through open_socket(); this check
  // covers it. A missing address counts as a refusal.
  if (t->public_only && (!primary_ip || is_local_address(primary_ip))) {
    t->local_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // The body is measured before the piece is added, so it never grows past max_body, even when the
  // answer announced no length or a false one. Exactly max_body bytes are still accepted.
  if (t->response->body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  // A page of offers is a few hundred kilobytes: grown by doubling, it is copied and
  // reallocated a dozen times, its largest pieces mapped and unmapped, which stalls every
  // thread of the process. A compressed answer announces less than it gives: a floor only;
  // and an announce is not trusted past a few megabytes.
  constexpr std::size_t most_reserved = 16u << 20;
  std::string& body = t->response->body;
  // Reserves once, at the first piece: an announced 300 KB takes a single allocation, while an
  // announced 2 GB reserves 16 MB at most and the body then grows as data really arrives.
  if (body.empty() && t->announced > n) body.reserve(std::min({t->announced, t->max_body, most_reserved}));
  body.append(data, n);
  return n;
}

// libcurl hands over one complete header line per call, the status lines and the final blank line
// included. A return value other than the size received would abort the transfer, so lines that
// are ignored also return n.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or a 100 Continue): only the last one counts.
    t->response->headers.clear();
    t->announced = 0;
    t->response->reason.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      // For "HTTP/1.1 404 Not Found", rest is "404 Not Found" and the phrase starts after its
      // first space. Without a second space the reason stays empty and perform() supplies the
      // standard phrase.
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) {
        // The server chooses this text and it ends up in error messages, so only printable ASCII
        // is kept, and at most 100 units of it as text::cut() counts them.
        std::string reason;
        for (char c : rest.substr(sp2 + 1))
          if (c >= 0x20 && c < 0x7f) reason.push_back(c);
        t->response->reason = text::cut(text::trim_ascii(reason), 100);
      }
    }
    return n;
  }
  auto colon = line.find(':');
  // Drops the blank line that ends the headers, and lines with no name before the colon.
  if (colon == std::string_view::npos || colon == 0) return n;
  const std::string_view name = line.substr(0, colon);
  std::string value = text::trim_ascii(line.substr(colon + 1));
  if (iequals_ascii(name, "Content-Length")) {
    std::size_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The whole value has to be one number that fits: "12, 12" or an overflowing length gives 0,
    // which only means that on_body() reserves nothing.
    t->announced = ec == std::errc() && end == value.data() + value.size() ? length : 0;
  }
  // Repeated names are kept as separate entries in the order received; Response::header() returns
  // the first.
  t->response->headers.emplace_back(std::string(name), std::move(value));
  return n;
}

// `shown` must already be stripped by display_of(), since it goes into the message and the
// exception as it is.
[[noreturn]] void fail_transport(CURLcode code, const std::string& method, const std::string& shown) {
  const transfer::Kind kind = transfer::kind_of(code);
  const std::string detail = transfer::text(kind, code);
  throw TransportError(method + " " + shown + " : " + detail, method, shown, kind, detail);
}

// Owns the header list until the end of perform(), also when an exception leaves it. libcurl
// copies each line but not the list, so the list must outlive the transfer.
struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_api().slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* next = curl_api().slist_append(list, line.c_str());
    // On failure libcurl returns null and leaves the existing list alone; keeping the old pointer
    // until this test lets the destructor free it.
    if (!next) throw std::bad_alloc();
    list = next;
  }
};

// Loopback addresses never go through a proxy the environment may name; the user's own
// exceptions stay.
const std::string& no_proxy_list() {
  static const std::string list = [] {
    std::string l;
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      if (const char* v = std::getenv(name); v && *v) {
        l = v;
        break;
      }
    }
    if (l == "*") return l;
    if (!l.empty()) l += ",";
    return l + "localhost,127.0.0.1,::1";
  }();
  return list;
}

// Rounds to the nearest millisecond, 2.5 giving 2500. Zero or less gives 0, which libcurl reads as
// its own default limit for connecting.
long to_ms(double seconds) { return seconds <= 0 ? 0L : static_cast<long>(seconds * 1000.0 + 0.5); }

bool web_scheme(const UrlHandle& url) {
  const std::string scheme = text::ascii_lower(url.part(CURLUPART_SCHEME).value_or(""));
  return scheme == "http" || scheme == "https";
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// The default port is filled in when the address names none, so an https address with ":443" and
// the same one without it are one origin. Scheme and host are lowercased for the same reason.
Origin origin_of(const UrlHandle& url) {
  return Origin{text::ascii_lower(url.part(CURLUPART_SCHEME).value_or("")),
                text::ascii_lower(url.part(CURLUPART_HOST).value_or("")),
                url.part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("")};
}

// Other 3xx answers, such as 300 or 304, are results for the caller and are not followed.
bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The only caller headers that may follow a redirect to another origin.
bool crosses_origin_safely(std::string_view name) {
  return iequals_ascii(name, "accept") || iequals_ascii(name, "accept-language") || iequals_ascii(name, "user-agent");
}

struct Hop {
  Response response;
  std::optional<std::string> location;  // the absolute address a 3xx answer names
};

// One exchange, without following any redirect.
Hop perform(const UrlHandle& url, const std::string& method, const std::string* body, const Fields& headers,
            long timeout_ms, long connect_ms, std::size_t max_body, const std::string& user_agent,
            bool public_only, const std::string& shown_method, const std::string& shown) {
  Slist list;
  bool has_expect = false;
  for (const auto& [k, v] : headers) {
    // In libcurl's header list "Name;" sends the header with an empty value, whereas "Name:"
    // removes it, which is the form used for Expect just below.
    list.add(v.empty() ? k + ";" : k + ": " + v);
    if (iequals_ascii(k, "expect")) has_expect = true;
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (!has_expect) list.add("Expect:");

  CURL* h = t_handle.take();
  if (!h) throw std::bad_alloc();

  Hop hop;
  Response& response = hop.response;
  // Lives in this frame while the handle keeps its address after the return. That holds because
  // the next use of the handle starts with take(), whose reset drops the callbacks and their data.
  Transfer transfer{&response, max_body, false, public_only, false};
  // Loopback never goes through a proxy the environment may name, whatever its exceptions:
  // a secret in the clear to 127.0.0.2 must not travel over the network.
  const bool loopback = is_loopback_host(url.part(CURLUPART_HOST).value_or(""));

  curl_api().easy_setopt(h, CURLOPT_VERBOSE, 0L);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process when
  // several threads make requests.
  curl_api().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Hands over the parsed address rather than its text, so the host that send() checked is the
  // host contacted. The handle must stay alive during the transfer.
  curl_api().easy_setopt(h, CURLOPT_CURLU, url.u);
  curl_api().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_api().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_api().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl takes 0 as no limit; send() passes 0 only when the caller set no timeout.
  curl_api().easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_api().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_api().easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_api().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_api().easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
  curl_api().easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_api().easy_setopt(h, CURLOPT_NOPROXY, loopback ? "*" : no_proxy_list().c_str());
  curl_api().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_api().easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_api().easy_setopt(h, CURLOPT_PREREQFUNCTION, before_request);
  curl_api().easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  if (public_only) curl_api().easy_setopt(h, CURLOPT_PROXY, "");
  curl_api().easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
  curl_api().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_api().easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_api().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_api().easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  // A GET with a body goes to the last branch, where the custom method keeps its name although
  // libcurl prepares a POST. A HEAD ignores any body, and NOBODY stops libcurl from waiting for
  // one that will not come.
  if (method == "GET" && !body) {
    curl_api().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_api().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_api().easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body) {
      // libcurl does not copy this buffer, so the caller's string has to last until easy_perform
      // returns. The explicit size lets the body contain NUL bytes.
      curl_api().easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      curl_api().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else if (method == "POST") {
      // A bodyless POST still has to set the fields: no custom method is set for POST, so the
      // handle would otherwise send its default GET.
      curl_api().easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_api().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
  }

  CURLcode rc = curl_api().easy_perform(h);
  // The handle must not keep pointers into this frame.
  curl_api().easy_setopt(h, CURLOPT_CURLU, nullptr);
  curl_api().easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

  // The specific reasons are tested before the general failure, because libcurl reports a refused
  // socket as a failed connection and an aborted body as a write error. Requiring an error code
  // lets an exchange succeed when a second, public address worked after a local one was refused.
  if (rc != CURLE_OK && transfer.local_refused) {
    throw LocalAddressError(shown_method + " " + shown + " : " + std::string(LOCAL_REFUSED), shown_method, shown);
  }
  // The two conditions are two moments of one limit: libcurl gives up on an announced length above
  // it, and on_body() on the bytes actually received.
  if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    throw TooLargeError(shown_method + " " + shown + " : réponse trop volumineuse", shown_method, shown);
  }
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    throw RefusedError(shown_method + " " + shown + " : " + transfer::text(transfer::Kind::protocol), shown_method,
                       shown);
  }
  if (rc != CURLE_OK) {
    logger.debug("{} {} : échec ({})", shown_method, shown, static_cast<int>(rc));
    fail_transport(rc, shown_method, shown);
  }

  // libcurl writes a long through this pointer; passing the address of the int field would
  // overwrite what follows it.
  long status = 0;
  curl_api().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  // The strings obtained here belong to the handle and do not survive its next use, so they are
  // copied into the response and the hop.
  char* effective = nullptr;
  if (curl_api().easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) response.url = effective;
  char* location = nullptr;
  // With following switched off, libcurl still reports the address it would have gone to, already
  // resolved against the current one, so a relative Location needs no work in send().
  if (curl_api().easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) hop.location = location;
  // The phrase on the wire when there is one (HTTP/2 has none), else the standard one.
  if (response.reason.empty()) response.reason = std::string(reason_phrase(response.status));
  logger.debug("{} {} : HTTP {}", shown_method, display_url(response.url), response.status);
  return hop;
}

}  // namespace

// --- addresses -------------------------------------------------------------------------

std::string url_encode(std::string_view s) {
  global_init();
  // libcurl takes a length of 0 as a request to measure the text itself, which would read past an
  // empty view that has no terminator.
  if (s.empty()) return {};
  char* out = curl_api().easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  if (!out) throw std::bad_alloc();
  std::string r(out);
  curl_api().free(out);
  return r;
}

std::string url_decode(std::string_view s, bool plus_as_space) {
  global_init();
  if (s.empty()) return {};
  std::string in(s);
  // Done before the percent-decoding, so that an encoded plus survives: "a+b%2Bc" becomes "a b+c".
  if (plus_as_space) std::replace(in.begin(), in.end(), '+', ' ');
  int len = 0;
  char* out = curl_api().easy_unescape(nullptr, in.data(), static_cast<int>(in.size()), &len);
  if (!out) throw std::bad_alloc();
  // The length is passed because the decoded text may contain NUL bytes, from "%00", where a C
  // string would stop.
  std::string r(out, static_cast<std::size_t>(len));
  curl_api().free(out);
  return r;
}

std::string build_query(const Fields& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += url_encode(k);
    out.push_back('=');
    out += url_encode(v);
  }
  return out;
}

std::string form_encode(const Fields& fields) {
  std::string out;
  // Form encoding writes a space as "+". Replacing "%20" afterwards is unambiguous, since
  // url_encode() has already turned a literal plus into "%2B" and a percent sign into "%25": "a
  // b+c" gives "a+b%2Bc".
  auto plus = [](std::string e) {
    std::string r;
    r.reserve(e.size());
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (e.compare(i, 3, "%20") == 0) {
        r.push_back('+');
        i += 2;
      } else {
        r.push_back(e[i]);
      }
    }
    return r;
  };
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += plus(url_encode(k));
    out.push_back('=');
    out += plus(url_encode(v));
  }
  return out;
}

// Keeps order and duplicates, skips empty pieces and splits at the first "=" only: "a=1&&b&c=x=y"
// gives a with "1", b with an empty value and c with "x=y".
Fields parse_query(std::string_view q) {
  Fields out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(url_decode(part, true), "");
    else
      out.emplace_back(url_decode(part.substr(0, eq), true), url_decode(part.substr(eq + 1), true));
  }
  return out;
}

// The parameters go before the fragment, which would otherwise swallow them: "p?x=1#f" with a=2
// becomes "p?x=1&a=2#f". A "?" or "&" already at the end is not doubled.
std::string with_query(std::string_view url, const Fields& params) {
  if (params.empty()) return std::string(url);
  std::string_view fragment;
  if (auto hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  std::string out(url);
  if (out.find('?') == std::string::npos)
    out.push_back('?');
  else if (out.back() != '?' && out.back() != '&')
    out.push_back('&');
  out += build_query(params);
  out += fragment;
  return out;
}

std::string display_url(std::string_view url) {
  auto h = parse_handle(url);
  if (!h) return "<adresse invalide>";
  return display_of(*h);
}

std::optional<UrlParts> parse_url(std::string_view url) {
  auto h = parse_handle(url);
  if (!h) return std::nullopt;
  UrlParts p;
  p.scheme = text::ascii_lower(h->part(CURLUPART_SCHEME).value_or(""));
  p.host = text::ascii_lower(h->part(CURLUPART_HOST).value_or(""));
  // libcurl keeps the brackets of an IPv6 host; without them the host can be compared or parsed as
  // a plain address.
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  if (auto port = h->part(CURLUPART_PORT, CURLU_DEFAULT_PORT)) p.port = std::atoi(port->c_str());
  p.path = h->part(CURLUPART_PATH).value_or("/");
  if (p.path.empty()) p.path = "/";
  p.query = h->part(CURLUPART_QUERY).value_or("");
  // An address can parse and still have no host, so a result always has both a scheme and a host.
  if (p.scheme.empty() || p.host.empty()) return std::nullopt;
  return p;
}

bool is_loopback_host(std::string_view host) {
  std::string h = text::ascii_lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

// Judges literal addresses only. A host name gives false, which means that it is not an address,
// not that it leads to a public one; the names are settled at connection time by open_socket().
bool is_local_address(std::string_view address) {
  std::string a(address);
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  // inet_pton() rejects a zone, so "fe80::1%eth0" is cut to "fe80::1" before it is parsed.
  if (auto zone = a.find('%'); zone != std::string::npos) a.resize(zone);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return local_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) return local_v6(v6);
  return false;
}

bool is_secret_header(std::string_view name) {
  return iequals_ascii(name, "authorization") || iequals_ascii(name, "proxy-authorization") || iequals_ascii(name, "x-api-key") ||
         iequals_ascii(name, "cookie");
}

// --- requests and answers ----------------------------------------------------------------

Request& Request::json(const Json& value) {
  // Sets the body and its type together; calling json() or form() again replaces both, since
  // header() overwrites an existing Content-Type.
  body = json::dump(value);
  return header("Content-Type", "application/json");
}

Request& Request::form(const Fields& fields) {
  body = form_encode(fields);
  return header("Content-Type", "application/x-www-form-urlencoded");
}

// Names are unique whatever their case: a second "accept" changes the value but keeps the place
// and the spelling of the first.
Request& Request::header(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (iequals_ascii(k, name)) {
      v = std::move(value);
      return *this;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return v;
  return std::nullopt;
}

Json Response::json() const { return json::parse(body); }

// Returns the response itself on success, so the call can be chained. The exception carries the
// stripped address, because the full one may hold a secret in its query.
const Response& Response::raise_for_status() const {
  if (ok()) return *this;
  std::string shown = display_url(url);
  std::string line = "HTTP " + std::to_string(status);
  if (!reason.empty()) line += " " + reason;
  throw StatusError(method + " " + shown + " : " + line, method, shown, status, reason);
}

// A status that is not listed gives an empty phrase, and raise_for_status() then leaves it out of
// its message.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 529: return "Site Overloaded";
    default: return "";
  }
}

Client::Client(Options options) : options_(std::move(options)) { global_init(); }

// Everything that can be refused is checked before the network is touched. The stripped address is
// computed first because each refusal, and each later error of the exchange, names it.
Response Client::send(Request request) const {
  global_init();
  const std::string method = request.method;
  std::string full = with_query(request.url, request.query);
  auto url = parse_handle(full);
  const std::string shown = url ? display_of(*url) : std::string("<adresse invalide>");
  auto refuse = [&](const std::string& why) -> RefusedError {
    return RefusedError(method + " " + shown + " : " + why, method, shown);
  };
  if (!method_ok(method)) throw refuse("méthode invalide");
  if (!url) throw refuse("adresse invalide");
  if (!web_scheme(*url)) throw refuse(transfer::text(transfer::Kind::protocol));

  // The client's headers, then the request's (a name given again replaces the client's).
  Fields headers = options_.headers;
  for (const auto& [k, v] : request.headers) {
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&name = k](const auto& h) { return iequals_ascii(h.first, name); });
    if (it != headers.end())
      it->second = v;
    else
      headers.emplace_back(k, v);
  }
  // A request is secret when the caller says so or when a merged header is of a secret kind,
  // whether it came from the client or from the request. Either way it needs https and follows no
  // redirect.
  bool secret = request.secret;
  for (const auto& [k, v] : headers) {
    if (k.empty() || !header_text_ok(k) || k.find(':') != std::string::npos || !header_text_ok(v))
      throw refuse("en-tête invalide");
    if (is_secret_header(k)) secret = true;
  }
  // Only http needs testing, as web_scheme() has left http and https alone. Loopback is exempt
  // because the traffic does not leave the machine.
  if (secret && text::ascii_lower(url->part(CURLUPART_SCHEME).value_or("")) == "http") {
    auto host = url->part(CURLUPART_HOST).value_or("");
    if (!is_loopback_host(host)) throw refuse("secret refusé sur une connexion non chiffrée (https requis)");
  }

  const double timeout = request.timeout.value_or(options_.timeout);
  const double connect_timeout = request.connect_timeout.value_or(options_.connect_timeout);
  // A secret request gets a 3xx answer back as its result, whatever the options say, so that its
  // secret is not carried to the address the answer names.
  const bool follow = !secret && request.follow_redirects.value_or(options_.follow_redirects);
  const int max_redirects = request.max_redirects.value_or(options_.max_redirects);
  const std::size_t max_body = request.max_body.value_or(options_.max_body);
  const bool public_only = request.public_only.value_or(options_.public_only);
  // One time limit for the whole exchange, redirects included.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));

  // Redirects are followed here rather than by libcurl, which would carry every custom
  // header to whatever host the answer names.
  std::string hop_method = method;
  bool hop_body = request.body.has_value();
  Fields hop_headers = std::move(headers);
  std::unique_ptr<UrlHandle> hop_url = std::move(url);
  // Later addresses are compared with this first origin, not with the hop before.
  const Origin first = origin_of(*hop_url);
  bool left_origin = false;
  for (int redirects = 0;; ++redirects) {
    long timeout_ms = 0;
    if (timeout > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Has to fail here: 0 passed to libcurl would lift the limit instead of ending the wait.
      // With a timeout of 10 s and 7 s spent on the first hop, the second gets at most 3000 ms.
      if (left <= 0) fail_transport(CURLE_OPERATION_TIMEDOUT, method, shown);
      timeout_ms = static_cast<long>(left);
    }
    // The original method and address are passed for display, so an error names the request that
    // was asked for even when a later hop failed.
    Hop hop = perform(*hop_url, hop_method, hop_body ? &*request.body : nullptr, hop_headers, timeout_ms,
                      to_ms(connect_timeout), max_body, options_.user_agent, public_only, method, shown);
    Response& response = hop.response;
    if (!follow || !is_redirect_status(response.status) || !hop.location) {
      response.method = method;
      return std::move(response);
    }
    // With max_redirects at 5, five redirects are followed and a sixth throws; with 0 the first
    // one already does.
    if (redirects >= max_redirects) {
      const std::string detail = transfer::text(transfer::Kind::redirects);
      throw TransportError(method + " " + shown + " : " + detail, method, shown, transfer::Kind::redirects, detail);
    }
    // The target goes through the same address and scheme checks as the first address, and
    // perform() applies the public-only rule again to wherever it leads.
    auto next = parse_handle(*hop.location);
    if (!next) throw refuse("adresse invalide");
    if (!web_scheme(*next)) throw refuse(transfer::text(transfer::Kind::protocol));
    // 303, and 301/302 after a POST, continue as a GET without the body (as browsers do).
    if ((response.status == 303 && hop_method != "HEAD") ||
        ((response.status == 301 || response.status == 302) && hop_method == "POST")) {
      // The change lasts for the rest of the chain, so a later 307 repeats the GET, not the
      // original POST. The content type goes too, as it would describe a body no longer sent.
      hop_method = "GET";
      hop_body = false;
      std::erase_if(hop_headers, [](const auto& h) { return iequals_ascii(h.first, "content-type"); });
    }
    if (!left_origin && !(origin_of(*next) == first)) {
      // Another origin gets none of the caller's headers but the harmless ones (and the
      // body's type while the body goes along); this holds for the rest of the chain.
      left_origin = true;
      // The headers are erased, not hidden, so a chain that returns to the first origin does not
      // get them back. This is why one crossing is enough and left_origin stops further tests.
      std::erase_if(hop_headers, [&](const auto& h) {
        return !crosses_origin_safely(h.first) && !(hop_body && iequals_ascii(h.first, "content-type"));
      });
    }
    hop_url = std::move(next);
  }
}

Response Client::get(std::string url, Fields query, Fields headers) const {
  Request r;
  r.url = std::move(url);
  r.query = std::move(query);
  r.headers = std::move(headers);
  return send(std::move(r));
}

Response Client::post_json(std::string url, const Json& body, Fields headers) const {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  // Comes after the headers are assigned: json() then replaces a Content-Type given by the caller,
  // whereas the reverse order would wipe out the one it sets.
  r.json(body);
  return send(std::move(r));
}

Response Client::post_form(std::string url, const Fields& fields, Fields headers, bool secret) const {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  // Lets the caller mark credentials that travel in the form body, which send() cannot recognise
  // since it looks only at header names.
  r.secret = secret;
  r.form(fields);
  return send(std::move(r));
}

}  // namespace veltora::http
