#include "inhost/client_library.h"

#include <dlfcn.h>
#include <ibase.h>

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace inhost {

namespace {

// Asked by the client before any shutdown starts; a non-zero answer cancels it.
int refuseSignalShutdown(const int reason, const int, void*) {
  return reason == fb_shutrsn_signal ? 1 : 0;
}

constexpr int kLoadFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;

std::string loaderError() {
  const char* reason = dlerror();
  return reason ? reason : "unknown reason";
}

// Every client that was loaded, each shut down once at exit.
//
// The shutdown must run while the client's own static objects are still alive. Those are
// destroyed at exit in the reverse order of their construction, which happens when the library
// is loaded; so the shutdown is registered with atexit after the load, and runs before them.
class Shutdowns {
public:
  static Shutdowns& instance() {
    // Never destroyed: it must outlive the exit handler that uses it.
    static auto* shutdowns = new Shutdowns();
    return *shutdowns;
  }

  // Takes a reference of its own to `handle`, kept until the shutdown.
  void add(const std::string& fileName, void* handle) {
    std::lock_guard lock(mutex_);
    for (void* known : handles_) {
      if (dlsym(known, "fb_shutdown") == dlsym(handle, "fb_shutdown")) return;
    }
    handles_.push_back(dlopen(fileName.c_str(), kLoadFlags));
    std::atexit([] { instance().shutdownAll(); });
  }

private:
  void shutdownAll() {
    std::lock_guard lock(mutex_);
    for (void* handle : handles_) {
      if (auto* shutdown = reinterpret_cast<decltype(fb_shutdown)*>(dlsym(handle, "fb_shutdown"))) {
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
  void* handle = dlopen(fileName.c_str(), kLoadFlags);
  if (!handle) throw ELoadError("Cannot load the client library " + fileName + ": " + loaderError());
  if (dlsym(handle, "fb_shutdown")) {
    // Before anything else calls this copy: its signal handling starts with its first real use.
    if (auto* addCallback = reinterpret_cast<decltype(fb_shutdown_callback)*>(dlsym(handle, "fb_shutdown_callback"))) {
      ISC_STATUS_ARRAY status{};
      if (addCallback(status, refuseSignalShutdown, fb_shut_confirmation, nullptr) != 0) {
        dlclose(handle);
        throw ELoadError("The client library " + fileName + " refused to leave SIGINT and SIGTERM to the program");
      }
    }
    Shutdowns::instance().add(fileName, handle);
  }
  return ClientLibrary(handle, fileName);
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

}  // namespace inhost
