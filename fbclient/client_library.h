// Run-time loading of the Firebird client library.
//
// The client is never unloaded: it starts threads of its own (a shutdown thread, a timer that
// unloads plugins a minute after use), and unmapping its code while they live crashes the
// process later. Every handle is opened with RTLD_NODELETE, so closing one only drops a
// reference. Each distinct library that was loaded is shut down once with fb_shutdown when
// the process exits, which also closes attachments that are still open.
//
// The client's own handling of SIGINT and SIGTERM (a thread that shuts the whole client down,
// dropping every connection without a detach) is refused for every copy loaded here, before its
// first call: how the program ends is the program's own decision, and it detaches what it holds.
// A shutdown for any other reason, such as the one at exit, goes ahead.
//
// Two different client files in one process: every Firebird client carries the soname
// libfbclient.so.2, and its plugins (the embedded engine among them) name that soname as a
// dependency, which the loader satisfies with whichever client came first. A 4.0 engine bound to
// a 3.0 client fails to load. So the first client file is loaded as any library is, and every
// other client file gets a link-map namespace of its own (dlmopen), where its plugins bind to it;
// see client_library.cpp for what the program relies on there. Loading the same file again (by
// the same name, or by a full path to it or to a byte-for-byte copy of it) yields the same copy.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace fbclient {

// The one exception type of this layer; the text names the file and the loader's reason.
class ELoadError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class ClientLibrary {
public:
  // fileName is a bare name searched on the loader's path, or a path.
  static ClientLibrary Load(const std::string& fileName);

  ClientLibrary(ClientLibrary&& other) noexcept;
  ClientLibrary& operator=(ClientLibrary&& other) noexcept;
  ClientLibrary(const ClientLibrary&) = delete;
  ClientLibrary& operator=(const ClientLibrary&) = delete;
  ~ClientLibrary();

  // Throws ELoadError naming the library and the entry point when it is absent.
  void* Symbol(const char* entryPoint) const;

  // The address of an entry point typed from the client's headers, e.g.
  // Entry<decltype(isc_attach_database)>("isc_attach_database").
  template <class Function>
  Function* Entry(const char* entryPoint) const {
    return reinterpret_cast<Function*>(Symbol(entryPoint));
  }

  // Wraps calls into this copy for a thread other than the one that loaded it: a copy in a
  // namespace of its own has a libc of its own, whose per-thread state a thread started by the
  // program's libc lacks until the wrapper sets it up. The wrapper keeps nothing of this object.
  std::function<void()> OnAnyThread(std::function<void()> call) const {
    if (!call || !threadSetUp_) return call;
    return [setUp = threadSetUp_, call = std::move(call)] {
      setUp();
      call();
    };
  }

private:
  ClientLibrary(void* handle, std::string fileName, void (*threadSetUp)())
      : handle_(handle), fileName_(std::move(fileName)), threadSetUp_(threadSetUp) {}

  void* handle_ = nullptr;
  std::string fileName_;
  void (*threadSetUp_)() = nullptr;  // null in the program's own namespace
};

}  // namespace fbclient
