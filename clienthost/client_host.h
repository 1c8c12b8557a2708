// The program's side of a client host: a process of ours (fbconncheck-client-host) that alone
// loads a Firebird client and makes its calls, so that no client, stalled, crashed or of another
// version, reaches the window's process. Each connection component owns the host of its
// connection in a HostSlot: it starts one at its first connect, reuses it for later ones and ends
// it with itself.
//
// A call sends one request over the socket pair and waits for the answer with the application's
// waiter (classes/call_waiter.h). When the deadline passes, or the waiter gives up because the
// program is ending, the host is ended with SIGKILL: whatever the client was doing ends with it (a
// server sees its socket close; the embedded engine's locks go with the process), and the next
// connect starts a new host. However a host ends, the program goes on only once it has gone: no
// host of the program outlives it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "classes/call_waiter.h"
#include "hostprotocol/protocol.h"

namespace clienthost {

using hostprotocol::AttachItem;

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

// Runs `call`; an EHostError comes out as the layer's own error type, with the same text and code.
template <class LayerError, class Call>
decltype(auto) MapHostError(Call&& call) {
  try {
    return call();
  } catch (const EHostError& e) {
    throw LayerError(e.what(), e.ErrorCode());
  }
}

// The host program: by default the file fbconncheck-client-host beside the running program (a
// build tree), else the one the package installs under /usr/libexec/fbconncheck. A program whose
// host is elsewhere (a test binary) names it here, before the first host starts.
void SetHostProgram(std::string path);
std::string HostProgram();

// An owned file descriptor, closed with its owner.
class Descriptor {
public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset();

private:
  int fd_ = -1;
};

class ClientHost {
public:
  // Starts a host. Throws EHostError when the host program cannot be started.
  ClientHost();
  // Closes the socket: the host detaches what it still holds and exits on its own. It gets
  // classes::kEndingGrace for that and is then ended with SIGKILL; either way it has gone when
  // this returns.
  ~ClientHost();
  ClientHost(const ClientHost&) = delete;
  ClientHost& operator=(const ClientHost&) = delete;

  // Each throws EHostError, with the client's text and code for a call the client refused.
  void Load(std::string_view fileName, classes::CallDeadline deadline);
  // Asks the host to load `fileName` and goes on at once: the next call takes the answer first
  // and, where the load failed, throws its error instead of making its own request.
  void LoadAhead(std::string_view fileName);
  void AttachClassic(std::string_view database, std::string_view block, classes::CallDeadline deadline);
  // The items go into the client's IXpbBuilder in their order.
  void AttachObject(std::string_view target, std::span<const AttachItem> items, classes::CallDeadline deadline);
  void StartTransaction(std::string_view block, classes::CallDeadline deadline);
  void Commit(classes::CallDeadline deadline);
  void Rollback(classes::CallDeadline deadline);
  void Detach(classes::CallDeadline deadline);

  // True once the host has ended (killed, crashed), was ended, or has said something nobody asked
  // for; a host that has exited counts as ended whatever it left queued on the socket. Looks at the
  // process and the socket without waiting, and changes nothing.
  bool HasEnded() const;
  // The host's process number while this object holds it; 0 once it has been reaped.
  int ProcessId() const { return pid_; }
  // The client library the host has loaded, or is loading; empty before.
  const std::string& LoadedLibrary() const { return loadedLibrary_; }

  // Sends SIGKILL and waits until the host has gone and is reaped (classes::kHostEndBound at most,
  // for a process the kernel cannot end at once).
  void End();

private:
  void call(const hostprotocol::MessageWriter& request, classes::CallDeadline deadline);
  void send(const hostprotocol::MessageWriter& request);
  // Waits for the answer to the request sent last; throws EHostError for a failure.
  void awaitAnswer(classes::CallDeadline deadline);
  // Ends the host and throws EHostError with `reason`.
  [[noreturn]] void fail(const std::string& reason);
  // True once the process has exited (reaped or not).
  bool exited() const;
  // True when the socket holds a message or more that nobody asked for: anything at all when no
  // answer is awaited, and anything beyond the load answer while that one waits unread.
  bool unaskedQueued() const;
  // Reaps the process if it has exited, without waiting; true once it is reaped (or was reaped by
  // the kernel, for a SIGCHLD ignored by whoever started the program).
  bool reap();
  // Waits until the process has exited, at most `bound`, and reaps it; false when it still runs.
  bool waitUntilGone(std::chrono::milliseconds bound);

  // Leaves the reaping of a host the kernel could not end in time to GLib, which reaps it
  // whenever it ends.
  void handReapingToGLib();

  // The host's process number, 0 once it is reaped. Nobody but this object reaps it (the program
  // keeps SIGCHLD at its default, so the kernel does not either), so until then the number is the
  // host's and no other process's: signals sent to it reach the host.
  int pid_ = 0;
  // Readable once the host has exited.
  Descriptor processHandle_;
  Descriptor socket_;
  std::string loadedLibrary_;
  bool loadAnswerPending_ = false;
  secret::Secret answerBuffer_;  // kept from one answer to the next
};

// A client host started before any component asks for one: the program starts it first thing, so
// that the host's own start (the process, its libraries) runs beside the toolkit's, and the first
// slot that prepares a client takes it. One nobody took ends with this object. A host that cannot
// be started leaves none: the slot then starts its own, and the attach reports what stops it.
class HostStartedAhead {
public:
  HostStartedAhead() noexcept;
  ~HostStartedAhead();
  HostStartedAhead(const HostStartedAhead&) = delete;
  HostStartedAhead& operator=(const HostStartedAhead&) = delete;

  // The host started ahead while it runs and nobody has taken it; null otherwise.
  static std::unique_ptr<ClientHost> Take();

private:
  std::unique_ptr<ClientHost> host_;
};

// The host a connection component owns: started at its first connect, reused by later ones, and
// started anew once it has ended (ended for a bound that passed, killed, crashed) or when another
// client library is asked for, since a host loads one client only.
class HostSlot {
public:
  // Each attaches in a host that has loaded `library`. On any failure the host is ended: nothing
  // is open after a failed attach, and what its client copied for it (the password among it) goes
  // with the process instead of staying in a host that no check will use again. Throws EHostError.
  void AttachClassic(const std::string& library, std::string_view database, std::string_view block,
                     classes::CallDeadline deadline);
  void AttachObject(const std::string& library, std::string_view target, std::span<const AttachItem> items,
                    classes::CallDeadline deadline);

  // Starts a host (or takes the one started ahead) and has it load `library` while the caller goes
  // on: the next attach finds it ready. A host that cannot be started is not kept, and the attach
  // reports it. The component that asks for this ends the host with its attempt when that attempt
  // fails, also when it fails before the host is asked anything.
  void Prepare(const std::string& library) noexcept;

  // The host while it runs; null before the first connect and once it has ended. A host found
  // ended (or saying something nobody asked for) is ended and reaped here, so that no process of an
  // ended host is left waiting for the next connect.
  ClientHost* Running() const;
  // Ends the host, if there is one, and drops it.
  void End();

private:
  // Ends and drops a host that has ended, so that the next connect starts a new one.
  void DiscardIfEnded() const;
  ClientHost& withClient(const std::string& library, classes::CallDeadline deadline);
  template <class Attach>
  void attach(const std::string& library, classes::CallDeadline deadline, Attach&& attachIn);

  // Mutable: finding the host ended (a const question) reaps it.
  mutable std::unique_ptr<ClientHost> host_;
};

}  // namespace clienthost
