/*
 * Forks child processes that switch to another user and then act on loopback as a client, a
 * listener or a steady flood of connections. fork_reporting starts each child and reads its first
 * byte: "U" sets started_, and anything else, or a pipe closed without a byte, leaves it false.
 * The client's answer follows over the same pipe, while the flood counts in memory shared with the
 * parent. The listener and flood loops have no end of their own, so the destructors kill and reap
 * the children.
 */
#include "support/other_user.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace veltora::test {
namespace {

// write may take only part of the data on a pipe, so it is repeated until all is written. An
// interrupted call is tried again, and any other failure gives false.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// After fork only system calls: the parent has other threads.
[[noreturn]] void child(int out, int port, const std::string& request, uid_t uid) {
  // The groups go first, because after setresuid the process no longer has the right to change
  // them. Setting the real, effective and saved ids together leaves no way back to the old user.
  // On failure the child exits without a byte, which the parent sees as end of file.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
      ::geteuid() != uid)
    ::_exit(77);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(78);
  // Sent only once connected, so started_ on the client also means that the server's port took the
  // connection.
  if (!write_all(out, "U", 1)) ::_exit(79);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A failed send doesn't end the child: the server may have answered before reading everything,
    // and that answer is still passed on.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !write_all(out, buf, static_cast<std::size_t>(n))) break;
  }
  ::_exit(0);
}

[[noreturn]] void listener_child(int out, int port, const std::string& answer, uid_t uid) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
      ::geteuid() != uid)
    ::_exit(77);
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  const int one = 1;
  // Keeps the socket to IPv6, so the same port number can be in use by an IPv4 server.
  if (fd >= 0) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    // "B" sets a failed socket, bind or listen apart from a failed change of user, which writes
    // nothing. The parent turns the two into failure_ "bind" and "user".
    write_all(out, "B", 1);
    ::_exit(78);
  }
  if (!write_all(out, "U", 1)) ::_exit(79);
  for (;;) {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    char buf[4096];
    // One read is enough, since the request's content is ignored: every connection gets the same
    // answer.
    [[maybe_unused]] const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    std::size_t sent = 0;
    while (sent < answer.size()) {
      const ssize_t w = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += static_cast<std::size_t>(w);
    }
    ::close(c);
  }
}

// `fds` is made before the fork: the child allocates nothing.
[[noreturn]] void flood_child(int out, int port, std::vector<pollfd>& fds, std::vector<int>& held, uid_t uid,
                              std::atomic<std::uint64_t>* closed) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
      ::geteuid() != uid)
    ::_exit(77);
  // Sent before the first connection is tried, so started_ on the flood tells only that the user
  // was changed. Whether connections are made and ended shows in closed().
  if (!write_all(out, "U", 1)) ::_exit(79);
  ::close(out);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  char buf[4096];
  std::size_t next_held = 0;
  for (;;) {
    for (auto& p : fds) {
      if (p.fd >= 0) continue;
      p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (p.fd < 0) continue;
      // A non-blocking connect normally returns EINPROGRESS, and poll reports the outcome later.
      // Other errors free the slot for the next pass.
      if (::connect(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(p.fd);
        p.fd = -1;
        continue;
      }
      p.events = POLLIN;
    }
    // The 100 ms limit brings the loop back to slots whose socket or connect failed, even when no
    // open connection has news. poll skips entries whose fd is -1.
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n;
      // Reads away what the server sent until recv gives 0 (closed) or -1. EAGAIN then means that
      // the connection is still open. Other errors count as closed, a refused connection among
      // them.
      while ((n = ::recv(p.fd, buf, sizeof buf, 0)) > 0) {
      }
      if (n < 0 && errno == EAGAIN) continue;
      // Its own end stays open for a while, as a client that never closes would leave it.
      if (held[next_held] >= 0) ::close(held[next_held]);
      held[next_held] = p.fd;
      // held is a ring: with 1024 places, 1023 is followed by (1023 + 1) % 1024 = 0, where the
      // oldest descriptor is closed to make room. The child can thus hold 1024 descriptors besides
      // those in fds.
      next_held = (next_held + 1) % held.size();
      p.fd = -1;
      closed->fetch_add(1);
    }
  }
}

// Forks a child that runs `run` with the write end of a pipe; the parent keeps the read end
// (returned in `from_child`) and reads the child's first byte, its start-up verdict.
template <class Run>
pid_t fork_reporting(int& from_child, char& verdict, ssize_t& got, Run run) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(p[0]);
    // run must not return: the child would go on as a second copy of the test process.
    run(p[1]);
  }
  ::close(p[1]);
  from_child = p[0];
  // The parent's write end had to be closed before this read. If it were open, a child that died
  // without a byte would never give end of file, and the read would block.
  while ((got = ::read(from_child, &verdict, 1)) < 0 && errno == EINTR) {
  }
  return pid;
}

// Kills and reaps a child.
void end_child(pid_t pid) {
  // kill takes 0 and negative numbers as process groups, and -1 as every process it may signal, so
  // these must not reach it.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

OtherUserListener::OtherUserListener(int port, std::string answer, uid_t uid) {
  int from_child = -1;
  char c = 0;
  ssize_t n = -1;
  pid_ = fork_reporting(from_child, c, n, [&](int to_parent) { listener_child(to_parent, port, answer, uid); });
  ::close(from_child);
  started_ = n == 1 && c == 'U';
  if (!started_) failure_ = n == 1 && c == 'B' ? "bind" : "user";
}

OtherUserListener::~OtherUserListener() { end_child(pid_); }

OtherUserFlood::OtherUserFlood(int port, int connections, uid_t uid) {
  // MAP_SHARED lets parent and child see the same counter after the fork; in ordinary memory the
  // child would count in its own copy.
  shared_ = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared_ == MAP_FAILED) throw std::runtime_error("mmap");
  auto* closed = new (shared_) std::atomic<std::uint64_t>(0);
  std::vector<pollfd> fds(static_cast<std::size_t>(connections), pollfd{-1, 0, 0});
  std::vector<int> held(1024, -1);
  int from_child = -1;
  char c = 0;
  ssize_t n = -1;
  pid_ = fork_reporting(from_child, c, n, [&](int to_parent) { flood_child(to_parent, port, fds, held, uid, closed); });
  ::close(from_child);
  started_ = n == 1 && c == 'U';
}

OtherUserFlood::~OtherUserFlood() {
  end_child(pid_);
  ::munmap(shared_, sizeof(std::atomic<std::uint64_t>));
}

std::uint64_t OtherUserFlood::closed() const { return static_cast<std::atomic<std::uint64_t>*>(shared_)->load(); }

// Returns the last count read, which is below n on time-out and may be above it otherwise, so the
// caller compares it.
std::uint64_t OtherUserFlood::wait_closed(std::uint64_t n, std::chrono::milliseconds wait) const {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::uint64_t got;
  while ((got = closed()) < n && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return got;
}

OtherUserClient::OtherUserClient(int port, std::string request, uid_t uid) {
  char c = 0;
  ssize_t n = -1;
  pid_ = fork_reporting(from_child_, c, n, [&](int to_parent) { child(to_parent, port, request, uid); });
  started_ = n == 1 && c == 'U';
}

OtherUserClient::~OtherUserClient() {
  if (from_child_ >= 0) ::close(from_child_);
  end_child(pid_);
}

// Reads until the child ends, which closes the pipe, or until the time is up, and then returns
// what has come so far. Bytes are taken out of the pipe, so a second call gives only later ones.
std::string OtherUserClient::answer(std::chrono::milliseconds wait) {
  std::string out;
  if (!started_) return out;
  const auto until = std::chrono::steady_clock::now() + wait;
  char buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{from_child_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::read(from_child_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace veltora::test
