#include "veltora/refresh_lock.hpp"

#include "veltora/db.hpp"
#include "veltora/log.hpp"
#include "veltora/text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltora::refresh {

namespace {

// The refresh's lines keep the local server's name, the one the command line's log set-up
// knows for them.
constexpr log::Logger LOG("veltora.web.server");

}  // namespace

TryLock REFRESH_LOCK;

std::filesystem::path refresh_lock_file(const config::Config& config) {
  return std::filesystem::path(config.db_path.native() + ".refresh-lock");
}

RefreshGuard::RefreshGuard(const config::Config& config) : local_(REFRESH_LOCK) {
  if (!local_) return;
  const std::filesystem::path file = refresh_lock_file(config);
  const auto open_lock = [&] { return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); };
  fd_ = open_lock();
  if (fd_ < 0 && errno == ENOENT) {
    // A store not made yet: the store makes its own folder.
    try {
      db::connect(config.db_path);
    } catch (const std::exception&) {
      // The refresh reports what keeps the store from being made.
    }
    fd_ = open_lock();
  }
  if (fd_ < 0) {
    // The refresh itself will tell what is wrong with the folder.
    LOG.warning("Verrou de mise à jour {} inaccessible : {}", text::sanitize(file.string()), std::strerror(errno));
    owns_ = true;
    return;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    owns_ = true;
    return;
  }
  const int err = errno;
  if (err != EWOULDBLOCK) {
    LOG.warning("Verrou de mise à jour {} inutilisable : {}", text::sanitize(file.string()), std::strerror(err));
    owns_ = true;
    return;
  }
  ::close(fd_);
  fd_ = -1;
}

RefreshGuard::~RefreshGuard() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace veltora::refresh
