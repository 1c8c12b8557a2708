#include "fbclient/client_library.h"

#include <dlfcn.h>
#include <ibase.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace fbclient {

namespace {

// Remembers every distinct client that was loaded and shuts each down once at exit.
//
// The shutdown must run while each client's own static objects are still alive. Those are
// destroyed at exit in the reverse order of their construction, which happens when the library
// is loaded; so the shutdown is registered with atexit anew after each load, and the last
// registration (run first) shuts every client down before any of them is destroyed.
class ShutdownRegistry {
public:
  static ShutdownRegistry& instance() {
    // Never destroyed: it must outlive every exit handler that may use it.
    static auto* registry = new ShutdownRegistry();
    return *registry;
  }

  // Takes over a reference of its own, so the handle stays valid until the shutdown.
  void remember(void* handle) {
    std::lock_guard lock(mutex_);
    if (std::find(handles_.begin(), handles_.end(), handle) != handles_.end()) {
      dlclose(handle);  // the reference it already holds is enough
      return;
    }
    handles_.push_back(handle);
    std::atexit([] { instance().shutdownAll(); });
  }

private:
  // Newest first: a later copy of the client may use plugins that the first copy loaded.
  void shutdownAll() {
    std::lock_guard lock(mutex_);
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) {
      if (auto* shutdown = reinterpret_cast<decltype(fb_shutdown)*>(dlsym(*it, "fb_shutdown"))) {
        shutdown(0, fb_shutrsn_app_stopped);
      }
    }
    handles_.clear();
  }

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
