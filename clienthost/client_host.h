// The program's side of a client host: a process of ours (fbconncheck-client-host) that alone
// loads a Firebird client and makes its calls, so that no client, stalled, crashed or of another
// version, reaches the window's process. Each connection component owns the host of its
// connection: it starts one at its first connect, reuses it for later ones and destroys it with
// itself.
//
// A call sends one request over the socket pair and waits for the answer: in the application's
// waiter where one is installed (the GUI layer's serves the windows meanwhile; see
// classes/call_waiter.h), else in poll(). When the deadline passes, or the waiter gives up because
// the program is ending, the host is ended with SIGKILL: whatever the client was doing ends with
// it (a server sees its socket close; the embedded engine's locks go with the process), and the
// next connect starts a new host.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "classes/call_waiter.h"
#include "clienthost/protocol.h"

typedef struct _GSubprocess GSubprocess;

namespace clienthost {

// The one exception type of this layer. For a call the client refused, the text is the client's
// own (one line per status entry) and ErrorCode() its primary ISC code; otherwise (the host could
// not be started, ended, gave no answer in time, broke the protocol) the text says so and the code
// is 0.
class EHostError : public std::runtime_error {
public:
  explicit EHostError(const std::string& message, std::intptr_t errorCode = 0)
      : std::runtime_error(message), errorCode_(errorCode) {}
  std::intptr_t ErrorCode() const noexcept { return errorCode_; }

private:
  std::intptr_t errorCode_;
};

// The host program: by default the file fbconncheck-client-host beside the running program (a
// build tree), else the one the package installs under /usr/libexec/fbconncheck. A program whose
// host is elsewhere (a test binary) names it here, before the first host starts.
void SetHostProgram(std::string path);
std::string HostProgram();

// The header of an item of an AttachObject request; the item's value follows it, as Bytes for
// String and Bytes, as Integer for Integer, nothing for Tag.
inline std::int64_t ItemHeader(unsigned char tag, ItemKind kind) {
  return static_cast<std::int64_t>(kind) << 8 | tag;
}

class ClientHost {
public:
  // Starts a host. Throws EHostError when the host program cannot be started.
  ClientHost();
  // Closes the socket: a host still running detaches what it holds and ends on its own.
  ~ClientHost();
  ClientHost(const ClientHost&) = delete;
  ClientHost& operator=(const ClientHost&) = delete;

  // Each throws EHostError, with the client's text and code for a call the client refused.
  void Load(std::string_view fileName, classes::CallDeadline deadline);
  void AttachClassic(std::string_view database, std::string_view block, classes::CallDeadline deadline);
  // `request` is of type AttachObject: the target, then the items.
  void AttachObject(const MessageWriter& request, classes::CallDeadline deadline);
  void StartTransaction(std::string_view block, classes::CallDeadline deadline);
  void Commit(classes::CallDeadline deadline);
  void Rollback(classes::CallDeadline deadline);
  void Detach(classes::CallDeadline deadline);

  // False once the host has ended, was ended, or broke the protocol. Looks at the socket without
  // waiting: a host that ended while idle (killed, crashed) is seen here.
  bool Alive();
  // The client library the host has loaded; empty before.
  const std::string& LoadedLibrary() const { return loadedLibrary_; }

private:
  void call(const MessageWriter& request, classes::CallDeadline deadline);
  // Ends the host with SIGKILL and lets go of it.
  void end();
  // Ends the host and throws EHostError with `reason`.
  [[noreturn]] void fail(const std::string& reason);

  GSubprocess* process_ = nullptr;
  int socket_ = -1;
  std::string loadedLibrary_;
  secret::Secret answerBuffer_;  // kept from one answer to the next
};

// The host a connection component owns: started at its first connect, reused by later ones, and
// started anew once it has ended (ended for a bound that passed, killed, crashed) or when another
// client library is asked for, since a host loads one client only.
class HostSlot {
public:
  // A running host that has loaded `fileName`. Throws EHostError.
  ClientHost& WithClient(const std::string& fileName, classes::CallDeadline deadline);
  // The host while it runs; null before the first connect and once it has ended.
  ClientHost* Running();
  // Lets the host go: one that holds no attachment ends on its own at once. After a failed attach
  // nothing is open, and what the client copied for it (the password among it) goes with the
  // process instead of staying in a host that no check will use again.
  void End() { host_.reset(); }

private:
  std::unique_ptr<ClientHost> host_;
};

}  // namespace clienthost
