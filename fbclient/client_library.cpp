#include "fbclient/client_library.h"

#include <dlfcn.h>
#include <ibase.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace fbclient {

namespace {

// Remembers every distinct client that was loaded and shuts each down once at exit.
class ShutdownRegistry {
public:
  static ShutdownRegistry& instance() {
    // Built on first load, so it is destroyed at exit before the client's own destructors run.
    static ShutdownRegistry registry;
    return registry;
  }

  // Takes over a reference of its own, so the handle stays valid until the shutdown.
  void remember(void* handle) {
    std::lock_guard lock(mutex_);
    if (std::find(handles_.begin(), handles_.end(), handle) != handles_.end()) {
      dlclose(handle);  // the reference it already holds is enough
      return;
    }
    handles_.push_back(handle);
  }

  ~ShutdownRegistry() {
    for (void* handle : handles_) {
      if (auto* shutdown = reinterpret_cast<decltype(fb_shutdown)*>(dlsym(handle, "fb_shutdown"))) {
        shutdown(0, fb_shutrsn_app_stopped);
      }
    }
  }

private:
  std::mutex mutex_;
  std::vector<void*> handles_;
};

}  // namespace

ClientLibrary ClientLibrary::Load(const std::string& fileName) {
  if (fileName.empty()) throw ELoadError("No client library file name is given");
  // dlopen would stop at the NUL and load some other file than the one named.
  if (fileName.find('\0') != std::string::npos) {
    throw ELoadError("The client library file name contains a NUL character");
  }
  // RTLD_NODELETE: the library stays mapped whatever happens to the handles (see header).
  void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* reason = dlerror();
    throw ELoadError("Cannot load the client library " + fileName + ": " + (reason ? reason : "unknown reason"));
  }
  ClientLibrary library(handle, fileName);
  // Only a real client gets a shutdown at exit; a wrong file is refused by the caller's lookups.
  if (dlsym(handle, "fb_shutdown")) {
    if (void* reference = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
      ShutdownRegistry::instance().remember(reference);
    }
  }
  return library;
}

ClientLibrary::ClientLibrary(ClientLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), fileName_(std::move(other.fileName_)) {}

ClientLibrary& ClientLibrary::operator=(ClientLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    fileName_ = std::move(other.fileName_);
  }
  return *this;
}

ClientLibrary::~ClientLibrary() {
  // Drops a reference only: the handle was opened with RTLD_NODELETE.
  if (handle_) dlclose(handle_);
}

void* ClientLibrary::Symbol(const char* entryPoint) const {
  dlerror();
  void* address = dlsym(handle_, entryPoint);
  if (!address) {
    throw ELoadError("The library " + fileName_ + " is not a usable Firebird client: it has no entry point " +
                     entryPoint);
  }
  return address;
}

}  // namespace fbclient
