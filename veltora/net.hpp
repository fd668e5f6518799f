#pragma once
// The engine's side of HTTP/1.x on the loopback address: reading one request from a
// connected socket and writing one answer, bounded in size and time; the sockets, the
// listener and who is at the other end of a connection. The local server and the mailbox
// authorisations' redirect listeners both stand on it. No global state: each owns theirs.
#include "veltora/http.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::net {

using Fields = http::Fields;

struct RequestLimits {
  std::size_t max_head = 16 * 1024;    // request line and headers, with their line ends
  std::size_t max_headers = 100;       // header lines
  std::size_t max_body = 1024 * 1024;  // Content-Length above it is refused
  double timeout_seconds = 10;         // for the whole request; 0: no limit
};

struct Request {
  std::string method;   // as sent (methods are case-sensitive)
  std::string target;   // the raw request target: path and query
  std::string path;     // the target up to its first "?", not decoded
  std::string query;    // after the first "?", raw; empty without one
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  Fields headers;       // in order, names as sent, values trimmed
  std::string body;     // exactly Content-Length bytes (none without the header)
  // The declared Content-Length (none without the header); a value too large for the
  // machine reads as the largest size.
  std::optional<std::size_t> content_length;

  // First header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
  // Decoded query parameters in order, and the first value of one of them.
  Fields params() const;
  std::optional<std::string> param(std::string_view name) const;
};

// The values a target gives a query parameter as sent (not decoded), in order: the text after
// each "name=" that directly follows a "?" or "&" past the target's first "?", up to the next
// "&" or "?". For the parameters whose rule reads the raw target.
std::vector<std::string_view> raw_param_values(std::string_view target, std::string_view name);

// A request that cannot be served; `status` is the answer it deserves (400 malformed,
// 408 too slow, 413 body too large, 414 request line too long, 431 headers too large,
// 501 transfer coding not supported, 505 another HTTP version).
struct RequestError : std::runtime_error {
  RequestError(int status, const std::string& message) : std::runtime_error(message), status(status) {}
  int status;
};

// Reads one request. None when the peer sent nothing at all (it closed, or stayed silent
// past the time-out): there is nobody to answer. RequestError for everything else that fails.
std::optional<Request> read_request(int fd, const RequestLimits& limits = {});

// The same in two steps, so that the body's limit can depend on what the head asks for.
// The time-out of `limits` runs from the construction for both steps together.
class RequestReader {
 public:
  RequestReader(int fd, const RequestLimits& limits);
  // The request line and headers; the body is left unread (`content_length` tells its
  // size). None as for read_request.
  std::optional<Request> read_head();
  // Reads the body into `request.body`, once; later calls give it again. RequestError 413
  // when the declared length is above `max_body`, before anything is read.
  const std::string& read_body(Request& request, std::size_t max_body);
  // Told true when a step starts waiting for the peer's bytes and false when it ends, however
  // it ends: the server drops slow clients only while they are being waited for.
  using Watch = std::function<void(bool waiting)>;
  void watch(Watch watch) { watch_ = std::move(watch); }

 private:
  int fd_;
  Watch watch_;
  RequestLimits limits_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string rest_;  // bytes after the head, already received
  bool body_read_ = false;
};

// Bodies made while they are sent go out in pieces of about this size.
inline constexpr std::size_t STREAM_PIECE = 256 * 1024;

// Where a streamed body is written: its maker appends to text() and calls ready() wherever a
// piece may end; once the text holds a piece's worth it is sent and the text emptied (its
// room is kept for the next piece).
class BodyWriter {
 public:
  explicit BodyWriter(std::size_t piece_size = STREAM_PIECE);
  virtual ~BodyWriter() = default;
  std::string& text() { return text_; }
  void ready() {
    if (text_.size() >= piece_size_) {
      send(text_);
      text_.clear();
    }
  }

 protected:
  // One piece; throws to stop the maker.
  virtual void send(std::string_view piece) = 0;

 private:
  std::size_t piece_size_;
  std::string text_;
};

struct Response {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  Fields headers;      // Content-Length is added unless present
  std::string body;
  // A body made while it is sent, for answers too long to hold whole: called once, on the
  // connection's thread, in place of `body`.
  std::function<void(BodyWriter&)> stream;
};

// A streamed answer whose body's maker failed once the head had gone out: the answer is cut
// and nothing more can be sent on the connection.
struct StreamCut : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes the answer (status line in `version`, headers, "Connection: close", body). CR and
// LF never reach a header. False when the peer went away or the time-out passed.
bool write_response(int fd, const Response& response, double timeout_seconds = 10,
                    std::string_view version = "HTTP/1.0");

// Writes an answer whose body is `response.stream`. A body that ends within its first piece
// goes as write_response() sends it, with its Content-Length; a longer one goes piece by
// piece after a head without Content-Length (the connection's close ends it), each piece
// within `timeout_seconds`. False when the peer went away or a piece outran the time-out. A
// failure of the maker before anything was sent reaches the caller unchanged (the caller
// may still answer); after, it becomes StreamCut.
bool write_streamed_response(int fd, const Response& response, double timeout_seconds = 10,
                             std::string_view version = "HTTP/1.0", std::size_t piece_size = STREAM_PIECE);

// The plain answer for a RequestError (status, text body).
Response error_response(const RequestError& error);


// An owned socket descriptor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void close();

 private:
  int fd_ = -1;
};

// Ends a connection after its answer without losing it: the sending side is shut, then
// whatever the peer still sends (an unread body) is read and dropped until it closes or
// `seconds` have passed, so that the kernel does not reset the connection under the answer.
void linger_close(Socket& socket, double seconds = 2);
// The same without the close: the caller closes.
void linger(Socket& socket, double seconds = 2);
// Ends a connection that is not served (another account's): the answer goes out only as far
// as the socket takes it at once, what the peer already sent is dropped, and the socket is
// closed, without waiting for the peer at any step.
void refuse_at_once(Socket& socket, const Response& response);

// Who is at the other end of connections accepted on a loopback listener: the user id that
// owns the client's socket, from the kernel's socket table, through the sock_diag netlink
// interface (one socket kept open, so that a lookup needs no new descriptor when they run
// short), else /proc/net/tcp and tcp6. Shared by the connections of one listener.
class PeerUsers {
 public:
  PeerUsers();
  PeerUsers(const PeerUsers&) = delete;
  PeerUsers& operator=(const PeerUsers&) = delete;

  enum class Lookup { any, netlink, proc };  // both in turn, or one alone
  // None when it cannot be found (the peer is gone, or not on this machine), or where the
  // system has no such table.
  std::optional<uid_t> uid_of(int fd, Lookup how = Lookup::any) const;
  // The peer runs under the engine's own user id. On Linux a peer that cannot be found is
  // refused; elsewhere, with no such table, every peer passes.
  bool is_own_user(int fd) const;

 private:
  Socket netlink_;
  mutable std::mutex mutex_;  // one question at a time on the netlink socket
  mutable uint32_t sequence_ = 0;
};

// A TCP listener on 127.0.0.1. Port 0 lets the system choose; `backlog` is the queue of
// connections not yet accepted.
// With `also_ipv6` it holds every address "localhost" reaches, 127.0.0.1 and ::1 on the same
// port (browsers send "localhost" to ::1 first): a port whose ::1 side someone else holds is
// never used, since that other program would receive what is meant for this one. Port 0
// then tries other ports until both sides are its own; a given port, or no such pair found,
// throws std::system_error. A host without IPv6 loopback needs only the 127.0.0.1 side.
class Listener {
 public:
  explicit Listener(int port = 0, bool also_ipv6 = false, int backlog = 16);
  int port() const { return port_; }
  // Waits for one connection at most `timeout_seconds` (none: no limit); an empty Socket
  // when none came, or as soon as `wake_fd` (when not -1) is readable.
  Socket accept(std::optional<double> timeout_seconds, int wake_fd = -1);
  void close();

 private:
  std::vector<Socket> sockets_;
  int port_ = 0;
};

}  // namespace veltora::net
