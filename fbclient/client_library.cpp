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

// Asked by the client before any shutdown starts; a non-zero answer cancels it.
int refuseSignalShutdown(const int reason, const int, void*) {
  return reason == fb_shutrsn_signal ? 1 : 0;
}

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

  // Takes over a reference of its own, so the handle stays valid until the shutdown. Throws
  // ELoadError when the client refuses to leave signals to the program.
  void remember(void* handle, const std::string& fileName) {
    std::lock_guard lock(mutex_);
    if (std::find(handles_.begin(), handles_.end(), handle) != handles_.end()) {
      dlclose(handle);  // the reference it already holds is enough
      return;
    }
    // Before anything else calls this copy: its signal handling starts with its first real use.
    if (auto* addCallback = reinterpret_cast<decltype(fb_shutdown_callback)*>(dlsym(handle, "fb_shutdown_callback"))) {
      ISC_STATUS_ARRAY status{};
      if (addCallback(status, refuseSignalShutdown, fb_shut_confirmation, nullptr) != 0) {
        dlclose(handle);
        throw ELoadError("The client library " + fileName + " refused to leave SIGINT and SIGTERM to the program");
      }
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
      ShutdownRegistry::instance().remember(reference, fileName);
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
