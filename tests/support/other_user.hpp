#pragma once
// A client of a loopback port run by another local account: a child process that takes the
// user id of "nobody", connects to 127.0.0.1:port, sends the request's bytes and reads the
// answer until the server closes. Only a process allowed to change its user (root, as in CI)
// can start one; tests skip otherwise.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace veltora::test {

inline constexpr uid_t OTHER_UID = 65534;

class OtherUserClient {
 public:
  OtherUserClient(int port, std::string request, uid_t uid = OTHER_UID);
  ~OtherUserClient();
  OtherUserClient(const OtherUserClient&) = delete;
  OtherUserClient& operator=(const OtherUserClient&) = delete;

  // The child runs under the other user id and is connected (false: it could not change
  // its user, or not connect).
  bool started() const { return started_; }
  // Every byte the server sent, once the server closed (at most `wait`).
  std::string answer(std::chrono::milliseconds wait = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  int from_child_ = -1;
  bool started_ = false;
};

// Another local account listening on [::1] at a given port (the engine's own port on
// 127.0.0.1, for instance) and answering every connection with one fixed HTTP answer.
class OtherUserListener {
 public:
  OtherUserListener(int port, std::string answer, uid_t uid = OTHER_UID);
  ~OtherUserListener();
  OtherUserListener(const OtherUserListener&) = delete;
  OtherUserListener& operator=(const OtherUserListener&) = delete;

  // The child runs under the other user id and listens.
  bool started() const { return started_; }
  // Why it did not start: "user" (cannot change user) or "bind" ([::1] unusable).
  const std::string& failure() const { return failure_; }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  std::string failure_;
};

// Another local account flooding a loopback port: it keeps `connections` connections to
// 127.0.0.1:port open at all times, sending nothing; each one the server ends (its answer
// read to the end) is counted and replaced by a new one at once, its own end left open for a
// while, as a client that never closes would leave it.
class OtherUserFlood {
 public:
  OtherUserFlood(int port, int connections, uid_t uid = OTHER_UID);
  ~OtherUserFlood();
  OtherUserFlood(const OtherUserFlood&) = delete;
  OtherUserFlood& operator=(const OtherUserFlood&) = delete;

  bool started() const { return started_; }
  // Connections the server has closed so far.
  std::uint64_t closed() const;
  // Waits (at most `wait`) until at least `n` were closed; the count then.
  std::uint64_t wait_closed(std::uint64_t n, std::chrono::milliseconds wait) const;

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  void* shared_ = nullptr;  // the child's count, in memory both processes see
};

}  // namespace veltora::test
