// Run-time loading of the Firebird client library, inside the client host (hostlink/): the
// program's own process never loads a client.
//
// The client is never unloaded: it starts threads of its own (a shutdown thread, a timer that
// unloads plugins a minute after use), and unmapping its code while they live crashes the
// process later. Every handle is opened with RTLD_NODELETE, so closing one only drops a
// reference. Each library that was loaded is shut down once with fb_shutdown when the process
// exits, which also closes attachments that are still open.
//
// The client's own handling of SIGINT and SIGTERM (a thread that shuts the whole client down,
// dropping every connection without a detach) is refused before its first call: how the process
// ends is its own decision, and it detaches what it holds. A shutdown for any other reason, such
// as the one at exit, goes ahead.
#pragma once

#include <stdexcept>
#include <string>

namespace inhost {

// A client that cannot be loaded, or is no Firebird client; the text names the file and the
// loader's reason. The session answers it as a failed load (ERequestFailed).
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

private:
  ClientLibrary(void* handle, std::string fileName) : handle_(handle), fileName_(std::move(fileName)) {}

  void* handle_ = nullptr;
  std::string fileName_;
};

}  // namespace inhost
