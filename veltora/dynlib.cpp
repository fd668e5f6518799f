/*
 * Loads a shared library at first use and finds symbols in it, and can put a library's bytes in a
 * sealed in-memory file that is opened by path.
 */
#include "veltora/dynlib.hpp"

#include <cerrno>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace veltora::dynlib {

void* Library::handle() const {
  // The first candidate that loads wins. The lambda returns normally even when all fail, so later
  // calls throw the same stored error; a throw inside it would make the next call search again.
  std::call_once(once_, [this] {
    std::string reasons;
    for (const std::string& name : candidates_) {
      if (void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        handle_ = h;
        return;
      }
      const char* why = ::dlerror();
      reasons += (reasons.empty() ? "" : " ; ") + std::string(why ? why : name);
    }
    error_ = "bibliothèque introuvable : " + reasons;
  });
  if (!handle_) throw LoadError(error_);
  return handle_;
}

void* Library::symbol(const char* name) const {
  void* h = handle();
  ::dlerror();
  void* sym = ::dlsym(h, name);
  // A symbol whose address is null counts as absent too.
  if (!sym) {
    const char* why = ::dlerror();
    throw LoadError("symbole absent : " + std::string(why ? why : name));
  }
  return sym;
}

std::string memory_file(const std::string& name, std::string_view bytes) {
  const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) throw LoadError(name + " : fichier en mémoire impossible (" + std::strerror(errno) + ")");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, as close() may overwrite errno.
      const int error = errno;
      ::close(fd);
      throw LoadError(name + " : fichier en mémoire impossible (" + std::strerror(error) + ")");
    }
    done += static_cast<std::size_t>(n);
  }
  // Nothing can change the library once written.
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  // The descriptor stays open on success: the path names it by number, so closing it would break
  // the path.
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace veltora::dynlib
