#include "fbclient/client_library.h"

#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <ibase.h>
#include <link.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// A client in a namespace of its own brings its own copies of what it needs (libc, libstdc++,
// ICU, ...). What the program relies on there:
//  - Memory never crosses: the client frees what it allocates through its own interfaces
//    (dispose, release, detach), and reads but never frees what the program hands it.
//  - The dynamic linker is one for all namespaces: threads that the program starts get the
//    client's thread-local storage like any other, so the program's call threads call the client
//    as they call the first one. Its libc sets up one thing of its own when it starts a thread:
//    the character-class tables of the thread's locale (__ctype_init, which it also runs for the
//    thread that loads it). A thread of the program's runs that first (OnAnyThread); without
//    it the client's first iconv_open crashes. The client's own threads come from its own libc.
//  - Signal handlers are the process's: the client installs its handlers as the first one does,
//    and the refusal of its signal shutdown is registered with this copy.
//  - The exit-time fb_shutdown below runs from an atexit handler, before the loader runs any
//    namespace's destructors.
//  - Thread-specific keys are the one thing two libcs would get wrong together. Each libc hands
//    out key numbers from a table of its own, but the values live in the thread, in one array
//    that both index: the same number from both would share a slot, and a thread that ends would
//    run one library's destructor on the other's value. So before the client is loaded, its libc
//    is given a few numbers that the program's libc then never hands out, and every other number
//    is taken from it: the client can only use its own (a key it cannot get is an error it
//    reports, never a shared slot). The numbers are below 32, whose slots every thread has in
//    itself; a higher one would make a libc allocate a block that the other frees.
//  - glibc has room for 16 namespaces, and static TLS for a few libcs: one namespace per distinct
//    client file, and the program loads at most two files. When the loader refuses, the load
//    fails with its reason.
// A sanitizer built into the program watches the program's code and the first client's calls
// into the program's libc; a client in a namespace of its own allocates from its own libc, which
// no sanitizer sees. The program's side of every call is checked all the same.

namespace fbclient {

namespace {

// Asked by the client before any shutdown starts; a non-zero answer cancels it.
int refuseSignalShutdown(const int reason, const int, void*) {
  return reason == fb_shutrsn_signal ? 1 : 0;
}

constexpr int kLoadFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;

// Key numbers given to each namespace; a Firebird 4 client with its engine uses fewer.
constexpr std::size_t kKeysPerNamespace = 8;
// Numbers whose slots live in the thread itself (glibc's PTHREAD_KEY_2NDLEVEL_SIZE).
constexpr pthread_key_t kKeysInTheThread = 32;

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat info{};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

// Whether two files hold the same bytes: a copy of a client is that client. Its plugins may bind
// to the copy loaded first, and one engine then serves both, where two engines of one release in
// one process would each take the database's locks as if they were the same process.
bool sameContent(const std::string& one, const std::string& other) {
  std::error_code error;
  const auto size = std::filesystem::file_size(one, error);
  if (error || size != std::filesystem::file_size(other, error) || error) return false;
  std::ifstream a(one, std::ios::binary);
  std::ifstream b(other, std::ios::binary);
  return a && b && std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b), {});
}

// The file the loader mapped for a handle.
std::string pathOf(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
  return map->l_name;
}

std::string loaderError() {
  const char* reason = dlerror();
  return reason ? reason : "unknown reason";
}

// Prepares a new namespace holding only a libc whose thread-specific keys cannot meet the
// program's (see above), and returns it.
Lmid_t newNamespace(const std::string& fileName) {
  void* libc = dlmopen(LM_ID_NEWLM, LIBC_SO, RTLD_NOW | RTLD_LOCAL);
  if (!libc) {
    throw ELoadError("Cannot load the client library " + fileName + " in a namespace of its own: " + loaderError());
  }
  Lmid_t lmid = LM_ID_BASE;
  dlinfo(libc, RTLD_DI_LMID, &lmid);

  std::vector<pthread_key_t> given;
  pthread_key_t key;
  while (given.size() < kKeysPerNamespace && pthread_key_create(&key, nullptr) == 0) {
    if (key >= kKeysInTheThread) {
      pthread_key_delete(key);
      break;
    }
    given.push_back(key);
  }
  if (given.size() < kKeysPerNamespace) {
    for (pthread_key_t k : given) pthread_key_delete(k);
    throw ELoadError("Cannot load the client library " + fileName +
                     " in a namespace of its own: too few thread-specific keys are left");
  }
  auto* createKey = reinterpret_cast<decltype(pthread_key_create)*>(dlsym(libc, "pthread_key_create"));
  auto* deleteKey = reinterpret_cast<decltype(pthread_key_delete)*>(dlsym(libc, "pthread_key_delete"));
  if (!createKey || !deleteKey) throw ELoadError("The C library of a new namespace has no pthread_key_create");
  while (createKey(&key, nullptr) == 0) {
  }
  for (pthread_key_t k : given) deleteKey(k);
  // The libc stays: the client needs it, and the namespace is never unloaded.
  return lmid;
}

// Every client file that was loaded, by the names it was asked for, with its namespace; each is
// shut down once at exit.
//
// The shutdown must run while each client's own static objects are still alive. Those are
// destroyed at exit in the reverse order of their construction, which happens when the library
// is loaded; so the shutdown is registered with atexit anew after each load, and the last
// registration (run first) shuts every client down before any of them is destroyed.
class ClientRegistry {
public:
  static ClientRegistry& instance() {
    // Never destroyed: it must outlive every exit handler that may use it.
    static auto* registry = new ClientRegistry();
    return *registry;
  }

  struct Reference {
    void* handle;
    void (*threadSetUp)();  // null in the program's own namespace
  };

  // A reference of the caller's own to the copy `fileName` stands for, loading it if needed.
  Reference load(const std::string& fileName) {
    std::lock_guard lock(mutex_);
    if (const Loaded* known = byName(fileName)) return {reopen(*known), known->threadSetUp};
    adoptClientLoadedElsewhere();
    const bool anyClient = std::ranges::any_of(loaded_, &Loaded::isClient);
    const bool hasSlash = fileName.find('/') != std::string::npos;
    if (hasSlash) {
      if (const Loaded* same = sameClient(fileName)) return remember(fileName, *same);
    } else if (void* already = dlopen(fileName.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
      // A name the program's own namespace knows (a library the program links, say) stays there.
      dlclose(already);
      return loadInto(LM_ID_BASE, fileName);
    }
    if (!anyClient) return loadInto(LM_ID_BASE, fileName);
    const Lmid_t lmid = spare_ ? *std::exchange(spare_, std::nullopt) : newNamespace(fileName);
    Reference loaded{};
    try {
      loaded = loadInto(lmid, fileName);
    } catch (const ELoadError&) {
      spare_ = lmid;  // nothing of the file stayed; the next file can have the namespace
      throw;
    }
    // Only now does a bare name tell its file. One already loaded is served by its first copy,
    // with its engine; the namespace just made stays unused (the client is never unloaded).
    if (!hasSlash) {
      if (const Loaded* same = sameClient(loaded_.back().path, &loaded_.back())) {
        loaded_.pop_back();  // leaves `same`, an earlier entry, where it is
        dlclose(loaded.handle);
        return remember(fileName, *same);
      }
    }
    return loaded;
  }

private:
  struct Loaded {
    std::string name;
    std::string path;  // the file the loader mapped
    FileIdentity identity;
    Lmid_t lmid;
    bool isClient;
    void (*threadSetUp)();
  };

  // The client loaded before under another name whose file `path` is, or is a copy of; `except`
  // is an entry not to count.
  const Loaded* sameClient(const std::string& path, const Loaded* except = nullptr) const {
    const auto identity = identityOf(path);
    if (!identity) return nullptr;
    for (const Loaded& other : loaded_) {
      if (&other == except) continue;
      if (other.identity == *identity || (other.isClient && sameContent(path, other.path))) return &other;
    }
    return nullptr;
  }

  // A client that something else loaded into the program's namespace (a test's or a benchmark's
  // own dlopen) counts as loaded first: later clients must not share its soname there. It keeps
  // the name it was loaded by; the registry knows it by its file.
  void adoptClientLoadedElsewhere() {
    void* handle = dlopen("libfbclient.so.2", RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return;
    const std::string path = pathOf(handle);
    dlclose(handle);
    if (path.empty() || sameClient(path)) return;
    loadInto(LM_ID_BASE, path);
  }

  const Loaded* byName(const std::string& fileName) const {
    auto it = std::ranges::find(loaded_, fileName, &Loaded::name);
    return it == loaded_.end() ? nullptr : &*it;
  }

  static void* reopen(const Loaded& known) {
    void* handle = known.lmid == LM_ID_BASE ? dlopen(known.path.c_str(), kLoadFlags)
                                            : dlmopen(known.lmid, known.path.c_str(), kLoadFlags);
    if (!handle) throw ELoadError("Cannot load the client library " + known.name + " again: " + loaderError());
    return handle;
  }

  // `known` is taken by value: adding to the list may move the entry it came from.
  Reference remember(const std::string& fileName, Loaded known) {
    void* handle = reopen(known);
    known.name = fileName;
    loaded_.push_back(known);
    return {handle, known.threadSetUp};
  }

  // Loads a file not loaded before, and registers a client for its shutdown. Throws ELoadError
  // when the client refuses to leave signals to the program.
  Reference loadInto(Lmid_t lmid, const std::string& fileName) {
    void* handle = lmid == LM_ID_BASE ? dlopen(fileName.c_str(), kLoadFlags) : dlmopen(lmid, fileName.c_str(), kLoadFlags);
    if (!handle) throw ELoadError("Cannot load the client library " + fileName + ": " + loaderError());
    const std::string path = pathOf(handle);
    const bool isClient = dlsym(handle, "fb_shutdown") != nullptr;
    if (isClient) {
      // Before anything else calls this copy: its signal handling starts with its first real use.
      if (auto* addCallback =
              reinterpret_cast<decltype(fb_shutdown_callback)*>(dlsym(handle, "fb_shutdown_callback"))) {
        ISC_STATUS_ARRAY status{};
        if (addCallback(status, refuseSignalShutdown, fb_shut_confirmation, nullptr) != 0) {
          dlclose(handle);
          throw ELoadError("The client library " + fileName + " refused to leave SIGINT and SIGTERM to the program");
        }
      }
      // A reference of the registry's own, kept until the shutdown.
      shutdowns_.push_back(dlmopen(lmid, path.c_str(), kLoadFlags));
      std::atexit([] { instance().shutdownAll(); });
    }
    void (*threadSetUp)() = nullptr;
    if (lmid != LM_ID_BASE) {
      void* libc = dlmopen(lmid, LIBC_SO, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
      threadSetUp = libc ? reinterpret_cast<void (*)()>(dlsym(libc, "__ctype_init")) : nullptr;
      if (libc) dlclose(libc);
      if (!threadSetUp) {
        dlclose(handle);
        throw ELoadError("Cannot load the client library " + fileName +
                         " in a namespace of its own: its C library has no __ctype_init");
      }
    }
    loaded_.push_back({fileName, path, identityOf(path).value_or(FileIdentity{}), lmid, isClient, threadSetUp});
    return {handle, threadSetUp};
  }

  // Newest first: a later copy of the client may use plugins that the first copy loaded.
  void shutdownAll() {
    std::lock_guard lock(mutex_);
    for (auto it = shutdowns_.rbegin(); it != shutdowns_.rend(); ++it) {
      if (auto* shutdown = reinterpret_cast<decltype(fb_shutdown)*>(dlsym(*it, "fb_shutdown"))) {
        shutdown(0, fb_shutrsn_app_stopped);
      }
    }
    shutdowns_.clear();
  }

  std::mutex mutex_;
  std::vector<Loaded> loaded_;
  std::vector<void*> shutdowns_;
  std::optional<Lmid_t> spare_;  // a namespace whose file failed to load, still empty
};

}  // namespace

ClientLibrary ClientLibrary::Load(const std::string& fileName) {
  if (fileName.empty()) throw ELoadError("No client library file name is given");
  // dlopen would stop at the NUL and load some other file than the one named.
  if (fileName.find('\0') != std::string::npos) {
    throw ELoadError("The client library file name contains a NUL character");
  }
  const auto reference = ClientRegistry::instance().load(fileName);
  return ClientLibrary(reference.handle, fileName, reference.threadSetUp);
}

ClientLibrary::ClientLibrary(ClientLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      fileName_(std::move(other.fileName_)),
      threadSetUp_(other.threadSetUp_) {}

ClientLibrary& ClientLibrary::operator=(ClientLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    fileName_ = std::move(other.fileName_);
    threadSetUp_ = other.threadSetUp_;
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
