#include "veltora/dynlib.hpp"

#include <dlfcn.h>

namespace veltora::dynlib {

void* Library::handle() const {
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
  if (!sym) {
    const char* why = ::dlerror();
    throw LoadError("symbole absent : " + std::string(why ? why : name));
  }
  return sym;
}

}  // namespace veltora::dynlib
