/*
 * Serves HTTP/1.0 and 1.1 on loopback sockets, one request per connection. Listener opens the port
 * and hands out connections as Socket objects; RequestReader takes in the head and then the body,
 * and the write functions send an answer that announces the close. read_head has to run before
 * read_body, because the reader keeps the body bytes that arrived with the head. Malformed or
 * oversized requests leave as RequestError, which error_response turns into an answer. On Linux,
 * PeerUsers asks the kernel which user owns the other end of a local connection.
 */
#include "veltora/net.hpp"

#include "veltora/codec.hpp"
#include "veltora/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace veltora::net {
namespace {

using Clock = std::chrono::steady_clock;

// Zero or a negative number of seconds means no deadline at all, not one that has already passed.
std::optional<Clock::time_point> deadline_after(double seconds) {
  if (seconds <= 0) return std::nullopt;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Milliseconds left for poll(), -1 without a deadline, 0 once it passed.
int wait_ms(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // The cast cut the fraction of a millisecond, so one is added: 250.7 ms left gives 251, and poll
  // does not wake just before the deadline. The cap keeps the value within an int.
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left) + 1;
}

// closed is the peer's orderly end of sending, timeout the deadline passing, and failed any other
// socket error. Callers answer these differently.
enum class Got { data, closed, timeout, failed };

// Appends what the socket has (at most `room` bytes) once it is readable.
Got read_some(int fd, std::string& buffer, std::size_t room, const std::optional<Clock::time_point>& deadline) {
  for (;;) {
    int ms = wait_ms(deadline);
    if (ms == 0) return Got::timeout;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Got::failed;
    }
    if (ready == 0) continue;  // the deadline is checked again above
    char chunk[8192];
    std::size_t want = room < sizeof chunk ? room : sizeof chunk;
    // A recv of zero bytes returns 0, which would be taken for the peer closing.
    if (want == 0) want = 1;
    ssize_t n = ::recv(fd, chunk, want, 0);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      return Got::data;
    }
    if (n == 0) return Got::closed;
    // The socket can turn out empty although poll reported it readable. Going round again keeps
    // the deadline in force.
    if (errno == EINTR || errno == EAGAIN) continue;
    return Got::failed;
  }
}

// The characters HTTP allows in a token. Setting bit 0x20 folds capitals onto small letters
// without letting neighbours in: "@" becomes "`" and "[" becomes "{", both outside a to z.
bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

// The end of the head ("\r\n\r\n" or a bare "\n\n") and the length of that separator.
std::optional<std::pair<std::size_t, std::size_t>> head_end(std::string_view buf) {
  // The first number is the offset just after the last line's own line feed, the second the length
  // of the empty line. For "GET / HTTP/1.0\r\n\r\n" that is 16 and 2, so the body would start at
  // 18.
  for (std::size_t i = buf.find('\n'); i != std::string_view::npos; i = buf.find('\n', i + 1)) {
    std::size_t next = i + 1;
    if (next < buf.size() && buf[next] == '\n') return std::pair{i + 1, std::size_t{1}};
    if (next + 1 < buf.size() && buf[next] == '\r' && buf[next + 1] == '\n') return std::pair{i + 1, std::size_t{2}};
  }
  return std::nullopt;
}

// The lines are views into head and valid only as long as it is. One CR before the line feed is
// dropped, and a last line without a line feed still counts.
std::vector<std::string_view> split_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t nl = head.find('\n', start);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Fills the request from a head that ends before its empty line. Path, query and header values are
// stored as received, without decoding, and repeated headers are kept in their order.
void parse_head(std::string_view head, const RequestLimits& limits, Request& req) {
  auto lines = split_lines(head);
  // Empty lines before the request line are tolerated (RFC 9112 section 2.2).
  std::size_t first = 0;
  while (first < lines.size() && lines[first].empty()) ++first;
  if (first == lines.size()) throw RequestError(400, "requête vide");
  std::string_view line = lines[first];
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two blanks are accepted. A third would leave it open where the target ends.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    throw RequestError(400, "ligne de requête invalide");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty()) throw RequestError(400, "ligne de requête invalide");
  // Blanks, control characters and DEL are refused; bytes from 0x80 up pass unchanged.
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7F) throw RequestError(400, "adresse de requête invalide");
  // Tells nonsense from a version that is merely unsupported: "FOO/1.1" gives 400, "HTTP/2.0"
  // gives 505.
  if (!version.starts_with("HTTP/")) throw RequestError(400, "version HTTP invalide");
  if (version != "HTTP/1.0" && version != "HTTP/1.1") throw RequestError(505, "version HTTP non prise en charge");
  req.method = std::string(method);
  req.target = std::string(target);
  req.version = std::string(version);
  // Only the first "?" splits, so later ones belong to the query. Without one, q is npos and the
  // path is the whole target.
  std::size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  req.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));

  for (std::size_t i = first + 1; i < lines.size(); ++i) {
    std::string_view h = lines[i];
    if (h.empty()) continue;
    // A line starting with a blank would be the continuation of the header above. It is refused
    // rather than joined or read as a header of its own.
    if (h.front() == ' ' || h.front() == '\t') throw RequestError(400, "en-tête replié refusé");
    std::size_t colon = h.find(':');
    // Since the name must be a token, a blank between name and colon is refused too.
    if (colon == std::string_view::npos || !is_token(h.substr(0, colon))) throw RequestError(400, "en-tête invalide");
    std::string_view value = trim_ows(h.substr(colon + 1));
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7F) throw RequestError(400, "en-tête invalide");
    // Tested before adding, so max_headers headers are accepted and the next one is refused.
    if (req.headers.size() >= limits.max_headers) throw RequestError(431, "trop d'en-têtes");
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
  }
}

// The declared body length; a value past what the machine can hold saturates, so that
// it is refused as too large rather than as malformed.
std::optional<std::size_t> content_length(const Request& req) {
  std::optional<std::size_t> length;
  for (const auto& [name, value] : req.headers) {
    // The body is read by its declared length alone, so a request with any transfer coding is
    // refused instead of being misread.
    if (text::iequals_ascii(name, "Transfer-Encoding")) throw RequestError(501, "codage de transfert non pris en charge");
    if (!text::iequals_ascii(name, "Content-Length")) continue;
    if (value.empty()) throw RequestError(400, "Content-Length invalide");
    std::size_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') throw RequestError(400, "Content-Length invalide");
      const auto digit = static_cast<std::size_t>(c - '0');
      // The test comes before the multiplication, so nothing wraps. Once n is SIZE_MAX it stays
      // there for all further digits, and read_body then answers 413 for any smaller limit.
      n = n > (SIZE_MAX - digit) / 10 ? SIZE_MAX : n * 10 + digit;
    }
    // A repeated header with the same number is accepted; two different numbers would leave the
    // end of the body undecided.
    if (length && *length != n) throw RequestError(400, "Content-Length contradictoires");
    length = n;
  }
  return length;
}

// Without this a line break inside a value or reason would start a header line of its own or end
// the head early.
std::string clean_header_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// Goes on until the whole text is handed to the kernel, since send may take only a part. After
// false, some of it may already have reached the peer.
bool send_all(int fd, std::string_view data, const std::optional<Clock::time_point>& deadline) {
  while (!data.empty()) {
    int ms = wait_ms(deadline);
    if (ms == 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) continue;
    // MSG_NOSIGNAL turns writing to a closed connection into an error return; the SIGPIPE it would
    // raise otherwise ends the process by default.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Tells the reader's watcher that a wait for the peer's bytes runs for its scope.
class Waiting {
 public:
  // Pairs each watch(true) with a watch(false), also when the read ends in an exception. Only a
  // reference is kept, so the watch must outlive this object; an empty one is skipped.
  explicit Waiting(const RequestReader::Watch& watch) : watch_(watch) {
    if (watch_) watch_(true);
  }
  ~Waiting() {
    if (watch_) watch_(false);
  }
  // A copy would report the end of the same wait twice.
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  const RequestReader::Watch& watch_;
};

#ifdef __linux__
struct Ends {
  sockaddr_storage local{}, peer{};
};

std::optional<Ends> ends_of(int fd) {
  Ends e;
  socklen_t a = sizeof e.local, b = sizeof e.peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e.local), &a) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&e.peer), &b) != 0)
    return std::nullopt;
  // Both ends must be of one IP family, because the lookups below build a single question from the
  // two. Any other kind of socket gives none.
  if (e.local.ss_family != e.peer.ss_family || (e.peer.ss_family != AF_INET && e.peer.ss_family != AF_INET6))
    return std::nullopt;
  return e;
}

uint16_t port_of(const sockaddr_storage& s) {  // network order
  return s.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(s).sin_port
                                : reinterpret_cast<const sockaddr_in6&>(s).sin6_port;
}

// The address's bytes in the 4 words of inet_diag's ids, in network order.
void copy_address(const sockaddr_storage& s, __be32 (&out)[4]) {
  // For IPv4 only the first word is filled. The zeros in the other three let addresses be compared
  // over all 16 bytes whatever the family.
  std::memset(out, 0, sizeof out);
  if (s.ss_family == AF_INET)
    std::memcpy(out, &reinterpret_cast<const sockaddr_in&>(s).sin_addr, 4);
  else
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6&>(s).sin6_addr, 16);
}

Socket open_netlink() { return Socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)); }

// One exact lookup of the client's socket: its own end is our peer, its other end us.
std::optional<uid_t> uid_by_netlink(int nl, uint32_t sequence, const Ends& e) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = sequence;
  ask.request.sdiag_family = static_cast<uint8_t>(e.peer.ss_family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  // All TCP states, so that a client that has already begun to close is still found.
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_sport = port_of(e.peer);
  ask.request.id.idiag_dport = port_of(e.local);
  copy_address(e.peer, ask.request.id.idiag_src);
  copy_address(e.local, ask.request.id.idiag_dst);
  // The cookie would name one particular socket object. It is not known here, so the kernel is
  // told to match by addresses and ports alone.
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The port id stays zero, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return std::nullopt;
  // The messages are read in place as nlmsghdr, so the buffer needs that type's alignment.
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    pollfd p{nl, POLLIN, 0};
    // At most one second for each wait. On silence the result is none, and uid_of may then turn to
    // /proc.
    const int ready = ::poll(&p, 1, 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::recv(nl, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != sequence) continue;  // the late answer of an earlier question
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The answer counts only if it repeats both ports and the client's address; the owner of
      // another socket must not be taken for the client.
      if (m->id.idiag_sport == ask.request.id.idiag_sport && m->id.idiag_dport == ask.request.id.idiag_dport &&
          std::memcmp(m->id.idiag_src, ask.request.id.idiag_src, sizeof m->id.idiag_src) == 0)
        return static_cast<uid_t>(m->idiag_uid);
    }
  }
}

// "0100007F:1F90": the address's 32-bit words as the kernel prints them, and the port.
std::string proc_end(const sockaddr_storage& s) {
  __be32 words[4];
  copy_address(s, words);
  std::string out;
  for (int i = 0; i < (s.ss_family == AF_INET ? 1 : 4); ++i) out += fmt::format("{:08X}", words[i]);
  return out + fmt::format(":{:04X}", ntohs(port_of(s)));
}

// Slower way to the same answer: reads the kernel's text table line by line. A connection within
// this machine has two lines there, one for each end. Only the one whose local address is the
// client's tells the client's uid; the mirrored one belongs to our own socket.
std::optional<uid_t> uid_by_proc(const Ends& e) {
  std::ifstream table(e.peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!table) return std::nullopt;
  const std::string client = proc_end(e.peer), server = proc_end(e.local);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    // The uid is the eighth column; the seven before it are read only to reach it. A line that
    // does not fit is passed over.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (local == client && remote == server) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}
#endif

}  // namespace

#ifdef __linux__
// One netlink socket serves all lookups. If it could not be opened, uid_of goes straight to /proc,
// unless only netlink was asked for.
PeerUsers::PeerUsers() : netlink_(open_netlink()) {}
#else
PeerUsers::PeerUsers() = default;
#endif

std::optional<uid_t> PeerUsers::uid_of(int fd, Lookup how) const {
#ifdef __linux__
  const auto ends = ends_of(fd);
  if (!ends) return std::nullopt;
  std::optional<uid_t> uid;
  if (how != Lookup::proc && netlink_) {
    // Question and answer share one socket and one counter. Without the lock, a thread could
    // receive and discard the answer meant for another.
    std::lock_guard lock(mutex_);
    uid = uid_by_netlink(netlink_.fd(), ++sequence_, *ends);
  }
  // Runs when netlink gave nothing or was not wanted; Lookup::netlink rules this second way out.
  if (!uid && how != Lookup::netlink) uid = uid_by_proc(*ends);
  return uid;
#else
  (void)fd;
  (void)how;
  return std::nullopt;
#endif
}

bool PeerUsers::is_own_user(int fd) const {
#ifdef __linux__
  // An owner that could not be found compares unequal to any uid, so the answer is false in that
  // case.
  return uid_of(fd) == ::geteuid();
#else
  (void)fd;
  return true;
#endif
}

// The first header of that name wins, whatever its ASCII case; the value is returned as a copy.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::iequals_ascii(k, name)) return v;
  return std::nullopt;
}

Fields Request::params() const { return http::parse_query(query); }

std::optional<std::string> Request::param(std::string_view name) const {
  // The query is parsed again on every call, so code that needs several parameters does better to
  // call params() once. The first match wins.
  for (auto& [k, v] : params())
    if (k == name) return v;
  return std::nullopt;
}

// Values exactly as they stand in the target, undecoded, as views that live no longer than it. A
// later "?" separates like "&": for "/p?a=1&b=2?a=3" and the name "a" the result is "1" and "3". A
// name without "=" gives nothing.
std::vector<std::string_view> raw_param_values(std::string_view target, std::string_view name) {
  std::vector<std::string_view> out;
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  for (;;) {
    const std::size_t end = rest.find_first_of("&?");
    const std::string_view piece = rest.substr(0, end);
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=')
      out.push_back(piece.substr(name.size() + 1));
    if (end == std::string_view::npos) return out;
    rest.remove_prefix(end + 1);
  }
}

// The deadline is fixed here and covers head and body together; arriving bytes do not extend it.
RequestReader::RequestReader(int fd, const RequestLimits& limits)
    : fd_(fd), limits_(limits), deadline_(deadline_after(limits.timeout_seconds)) {}

// Returns none when the peer closed or stayed silent without sending more than line breaks: there
// is no request to answer. Once anything else has come, the same events become 408 or 400.
std::optional<Request> RequestReader::read_head() {
  const Waiting waiting(watch_);
  std::string buf;
  std::optional<std::pair<std::size_t, std::size_t>> end;
  while (!(end = head_end(buf))) {
    if (buf.size() >= limits_.max_head) {
      // Without a single line feed it is the request line itself that fills the buffer, hence 414
      // rather than 431.
      bool no_line = buf.find('\n') == std::string::npos;
      throw RequestError(no_line ? 414 : 431, no_line ? "ligne de requête trop longue" : "en-têtes trop grands");
    }
    // Asking only for the room left keeps the buffer within max_head, including body bytes that
    // arrive along with the head.
    Got got = read_some(fd_, buf, limits_.max_head - buf.size(), deadline_);
    if (got == Got::data) continue;
    bool nothing = buf.find_first_not_of("\r\n") == std::string::npos;
    if (nothing && got != Got::failed) return std::nullopt;
    if (got == Got::timeout) throw RequestError(408, "requête trop lente");
    throw RequestError(400, "requête interrompue");
  }
  const std::size_t head_size = end->first + end->second;
  if (head_size > limits_.max_head) throw RequestError(431, "en-têtes trop grands");
  Request req;
  parse_head(std::string_view(buf).substr(0, end->first), limits_, req);
  req.content_length = content_length(req);
  // What came after the empty line is the start of the body, and read_body begins with it.
  // Dropping it would leave that call waiting for bytes already received.
  rest_ = buf.substr(head_size);
  body_read_ = false;
  return req;
}

const std::string& RequestReader::read_body(Request& req, std::size_t max_body) {
  // A second call returns the stored body and touches the socket no more.
  if (body_read_) return req.body;
  const std::size_t want = req.content_length.value_or(0);
  // Refused on the announced length alone, before any more is read. This is also where a saturated
  // length ends up.
  if (want > max_body) throw RequestError(413, "corps de requête trop grand");
  // Static because Waiting keeps a reference to it. The watcher is told of a wait only when bytes
  // are really outstanding: with 10 announced and 4 in rest_ it is, with all 10 there it is not.
  static const Watch already_here;
  const Waiting waiting(rest_.size() < want ? watch_ : already_here);
  std::string body = std::move(rest_);
  rest_.clear();
  while (body.size() < want) {
    Got got = read_some(fd_, body, want - body.size(), deadline_);
    if (got == Got::data) continue;
    if (got == Got::timeout) throw RequestError(408, "requête trop lente");
    throw RequestError(400, "corps de requête incomplet");
  }
  body.resize(want);  // bytes past the announced length belong to nobody: one request per connection
  req.body = std::move(body);
  body_read_ = true;
  return req.body;
}

// Head and body in one step for callers that need no decision in between. None from read_head
// passes through without a body being read.
std::optional<Request> read_request(int fd, const RequestLimits& limits) {
  RequestReader reader(fd, limits);
  auto req = reader.read_head();
  if (req) reader.read_body(*req, limits.max_body);
  return req;
}

namespace {

// The status line and headers; a Content-Length of `length` unless the headers hold one.
std::string response_head(const Response& response, std::string_view version, std::optional<std::size_t> length) {
  std::string reason = response.reason.empty() ? std::string(http::reason_phrase(response.status)) : response.reason;
  std::string out = fmt::format("{} {} {}\r\n", version, response.status, clean_header_text(reason));
  bool has_length = false;
  for (const auto& [name, value] : response.headers) {
    if (text::iequals_ascii(name, "Content-Length")) has_length = true;
    // The response's own Connection header is dropped, since "close" is always written below and
    // the two could contradict each other.
    if (text::iequals_ascii(name, "Connection")) continue;
    out += clean_header_text(name) + ": " + clean_header_text(value) + "\r\n";
  }
  // A streamed answer passes no length. Its end is then marked by the connection closing.
  if (!has_length && length) out += fmt::format("Content-Length: {}\r\n", *length);
  out += "Connection: close\r\n\r\n";
  return out;
}

// Not derived from std::exception, so it passes through handlers for that type and stays apart
// from errors of the code that produces the body.
struct PeerGone {};

// Sends the body piece by piece, with the head in front of the first one. Response and version are
// only referred to and must outlive it.
class SocketBody final : public BodyWriter {
 public:
  SocketBody(int fd, const Response& response, double timeout_seconds, std::string_view version,
             std::size_t piece_size)
      : BodyWriter(piece_size), fd_(fd), response_(response), timeout_(timeout_seconds), version_(version) {}
  bool started() const { return started_; }

 protected:
  void send(std::string_view piece) override {
    if (!started_) {
      // Set before sending: even a head that went out only in part rules out a second one.
      started_ = true;
      if (!send_all(fd_, response_head(response_, version_, std::nullopt), deadline_after(timeout_))) throw PeerGone{};
    }
    // Each piece gets a fresh timeout, so a long answer may take longer in total than timeout_.
    if (!send_all(fd_, piece, deadline_after(timeout_))) throw PeerGone{};
  }

 private:
  int fd_;
  const Response& response_;
  double timeout_;
  std::string_view version_;
  bool started_ = false;
};

}  // namespace

// The extra quarter lets the text run somewhat past the piece size without a new allocation: 16384
// reserves 20480.
BodyWriter::BodyWriter(std::size_t piece_size) : piece_size_(piece_size) { text_.reserve(piece_size + piece_size / 4); }

// Head and body go out as one text, so a short answer need not be split over two sends. False
// means that it was not sent in full.
bool write_response(int fd, const Response& response, double timeout_seconds, std::string_view version) {
  std::string out = response_head(response, version, response.body.size());
  out += response.body;
  return send_all(fd, out, deadline_after(timeout_seconds));
}

// Lets the response write its own body. One that ends before the first piece is sent goes out as
// an ordinary answer with a Content-Length; a longer one is already on its way, without a length.
bool write_streamed_response(int fd, const Response& response, double timeout_seconds, std::string_view version,
                             std::size_t piece_size) {
  SocketBody body(fd, response, timeout_seconds, version, piece_size);
  try {
    response.stream(body);
  } catch (const PeerGone&) {
    return false;
  } catch (const std::exception& e) {
    // Once the head is out the status cannot be changed, and StreamCut tells the caller so. Before
    // that the error passes on unchanged, and an error answer is still possible.
    if (body.started()) throw StreamCut(e.what());
    throw;
  }
  if (!body.started()) {
    std::string out = response_head(response, version, body.text().size());
    out += body.text();
    return send_all(fd, out, deadline_after(timeout_seconds));
  }
  // The last stretch, shorter than a piece and so not sent yet.
  return send_all(fd, body.text(), deadline_after(timeout_seconds));
}

Response error_response(const RequestError& error) {
  Response r;
  r.status = error.status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::string(error.what()) + "\n";
  return r;
}

void linger_close(Socket& socket, double seconds) {
  linger(socket, seconds);
  socket.close();
}

// Ends our side of the connection, then reads and discards until the peer closes too, fails or
// runs out of time. The socket stays open; linger_close is the variant that closes it.
void linger(Socket& socket, double seconds) {
  if (!socket) return;
  ::shutdown(socket.fd(), SHUT_WR);
  // With zero or negative seconds there is no deadline, and the loop lasts until the peer closes
  // or fails.
  const auto deadline = deadline_after(seconds);
  std::string sink;
  for (;;) {
    // Emptied each round so that a peer that keeps sending does not make it grow.
    sink.clear();
    Got got = read_some(socket.fd(), sink, 64 * 1024, deadline);
    if (got != Got::data) break;
  }
}

// None of the socket calls here waits for the peer: the answer gets a single attempt, and whatever
// does not fit into the send buffer is lost. The request has not been read, so its version is
// unknown and HTTP/1.0 is used.
void refuse_at_once(Socket& socket, const Response& response) {
  if (!socket) return;
  std::string out = response_head(response, "HTTP/1.0", response.body.size());
  out += response.body;
  [[maybe_unused]] const ssize_t sent = ::send(socket.fd(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(socket.fd(), SHUT_WR);
  // Bytes left unread would make the close a reset, which can take the answer with it.
  char sink[16384];
  // At most four reads, 64 KiB in all, so a peer that keeps sending cannot hold the caller here.
  for (int i = 0; i < 4 && ::recv(socket.fd(), sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  socket.close();
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without the test, assigning a socket to itself would close the very descriptor it should keep.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless; the old number may by then belong to another open file.
  fd_ = -1;
}

namespace {

// A listening socket on the loopback address of `family` and `port`, or the errno of the
// step that failed.
std::pair<Socket, int> listen_on_loopback(int family, int port, int backlog) {
  Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return {Socket(), errno};
  int one = 1;
  // Both options have to be set before bind. IPV6_V6ONLY keeps this socket to IPv6, leaving the
  // same port to the IPv4 one.
  if (family == AF_INET6) ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage address{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    size = sizeof a;
  } else {
    auto& b = reinterpret_cast<sockaddr_in6&>(address);
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_loopback;
    b.sin6_port = htons(static_cast<uint16_t>(port));
    size = sizeof b;
  }
  // On failure errno goes into the result before s is destroyed, so closing the socket cannot
  // overwrite it.
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(s.fd(), backlog) != 0)
    return {Socket(), errno};
  return {std::move(s), 0};
}

// Needed when port 0 left the choice to the system. It reads an IPv4 address, so it is to be
// called with the IPv4 socket only.
int bound_port(const Socket& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::system_error(errno, std::generic_category(), "getsockname");
  return ntohs(a.sin_port);
}

// No IPv6 loopback here: nobody can listen on ::1, so "localhost" reaches 127.0.0.1 alone.
bool no_ipv6_loopback(int err) { return err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == EPROTONOSUPPORT; }

constexpr int PAIR_ATTEMPTS = 256;
constexpr int SYSTEM_CHOICES = 8;  // the system's choice first, then ports of our own drawing

}  // namespace

Listener::Listener(int port, bool also_ipv6, int backlog) {
  if (port < 0 || port > 65535) throw std::invalid_argument(fmt::format("port hors limites : {}", port));
  // Repeating helps only when the port is free to choose and must be open on both addresses. A
  // fixed port gets one attempt.
  const int attempts = also_ipv6 && port == 0 ? PAIR_ATTEMPTS : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    int wanted = port;
    // The system's choice keeps to one parity of the range: ports held on ::1 by someone else
    // could cover all of it, so later attempts draw from every unprivileged port.
    if (port == 0 && attempt >= SYSTEM_CHOICES) {
      const std::string r = codec::random_bytes(2);
      // Two random bytes are mapped into 1024 to 65535: 0x12 and 0x34 make 4660, which gives port
      // 5684.
      wanted = 1024 + (static_cast<unsigned char>(r[0]) << 8 | static_cast<unsigned char>(r[1])) % (65536 - 1024);
    }
    auto [s4, err4] = listen_on_loopback(AF_INET, wanted, backlog);
    if (!s4) {
      // Only a port in use is worth another draw; any other error would come back with the next
      // port as well.
      if (err4 == EADDRINUSE && attempt + 1 < attempts) continue;
      throw std::system_error(err4, std::generic_category(), "écoute sur 127.0.0.1");
    }
    const int bound = bound_port(s4);
    if (also_ipv6) {
      auto [s6, err6] = listen_on_loopback(AF_INET6, bound, backlog);
      if (!s6 && !no_ipv6_loopback(err6)) {
        // Leaving this round destroys s4 and so frees its IPv4 port before the next attempt.
        if (attempt + 1 < attempts) continue;
        throw std::system_error(err6, std::generic_category(), fmt::format("écoute sur [::1]:{}", bound));
      }
      port_ = bound;
      sockets_.push_back(std::move(s4));
      // Without an IPv6 loopback the listener runs on IPv4 alone, and that is no error.
      if (s6) sockets_.push_back(std::move(s6));
      return;
    }
    port_ = bound;
    sockets_.push_back(std::move(s4));
    return;
  }
}

// Returns an empty Socket on timeout, on a wake-up, or when the listener is closed. No timeout
// means waiting without limit, whereas zero or less returns at once without looking for
// connections, unlike the seconds given to deadline_after.
Socket Listener::accept(std::optional<double> timeout_seconds, int wake_fd) {
  const auto deadline = timeout_seconds ? std::optional(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                                           std::chrono::duration<double>(*timeout_seconds)))
                                        : std::nullopt;
  while (!sockets_.empty()) {
    std::vector<pollfd> fds;
    for (const auto& s : sockets_) fds.push_back({s.fd(), POLLIN, 0});
    // Added last, so a connection that is ready in the same round is accepted before the wake-up
    // is seen. The descriptor is not read here: it keeps ending calls until its owner empties it.
    if (wake_fd >= 0) fds.push_back({wake_fd, POLLIN, 0});
    int ms = deadline ? wait_ms(deadline) : -1;
    if (deadline && ms == 0) return {};
    int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (const auto& p : fds) {
      if (p.fd == wake_fd && p.revents) return {};
      if (!(p.revents & POLLIN)) continue;
      int fd = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return Socket(fd);
      // The client may have given up between poll and accept. That is no fault of the listener, so
      // the wait goes on; other errors, such as too many open files, are thrown.
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
        throw std::system_error(errno, std::generic_category(), "accept");
    }
  }
  return {};
}

// With no sockets left, a later accept returns an empty Socket immediately.
void Listener::close() { sockets_.clear(); }

}  // namespace veltora::net
