// The program's side of a client host: a process of ours (fbconncheck-client-host) that alone
// loads a Firebird client and makes its calls, so that no client, stalled, crashed or of another
// version, reaches the window's process. A ClientHost is one such process and its socket; the
// HostSlot of each connection component (host_slot.h) decides when one starts and ends.
//
// A call sends one request over the socket pair and waits for the answer with the application's
// waiter (common/call_waiter.h). When the deadline passes, the waiter gives up because the
// program is ending, or the answer breaks the protocol, the host is ended with SIGKILL: whatever
// the client was doing ends with it (a server sees its socket close; the embedded engine's locks
// go with the process).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/call_waiter.h"
#include "hostlink/failure.h"
#include "hostlink/host_program.h"
#include "wire/protocol.h"

namespace hostlink {

using wire::AttachItem;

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
  // Starts a host. Throws EHostError (HostLost) when the host program cannot be started.
  ClientHost();
  // Closes the socket: the host detaches what it still holds and exits on its own. It gets
  // common::kEndingGrace for that and is then ended as End() ends it.
  ~ClientHost();
  ClientHost(const ClientHost&) = delete;
  ClientHost& operator=(const ClientHost&) = delete;

  // Each throws EHostError of the failure's kind, with the client's text and code for a call the
  // client refused. A failure that ends the host (EFailure::EndedTheHost) has ended it.
  void Load(std::string_view fileName, common::CallDeadline deadline);
  // Asks the host to load `fileName` and goes on at once: the next call takes the answer first
  // and, where the load failed, throws its error instead of making its own request.
  void LoadAhead(std::string_view fileName);
  void AttachClassic(std::string_view database, std::string_view block, common::CallDeadline deadline);
  // The items go into the client's IXpbBuilder in their order.
  void AttachObject(std::string_view target, std::span<const AttachItem> items, common::CallDeadline deadline);
  void StartTransaction(std::string_view block, common::CallDeadline deadline);
  void Commit(common::CallDeadline deadline);
  void Detach(common::CallDeadline deadline);

  // True once the host has ended (killed, crashed), was ended, or has said something nobody asked
  // for; a host that has exited counts as ended whatever it left queued on the socket. Looks at the
  // process and the socket without waiting, and changes nothing.
  bool HasEnded() const;
  // The host's process number while this object holds it; 0 once it has been reaped.
  int ProcessId() const { return pid_; }
  // The client library the host has loaded, or is loading; empty before.
  const std::string& LoadedLibrary() const { return loadedLibrary_; }

  // Sends SIGKILL and waits until the host has gone and is reaped, common::kHostEndBound at most:
  // a process the kernel cannot end at once (inside a read from a file system that stopped
  // answering) is handed to GLib to reap when it ends, and never signalled again.
  void End();

private:
  void call(const wire::MessageWriter& request, common::CallDeadline deadline);
  void send(const wire::MessageWriter& request);
  // Waits for the answer to the request sent last; throws EHostError for a failure.
  void awaitAnswer(common::CallDeadline deadline);
  // Ends the host and throws EHostError of `kind` with `reason`.
  [[noreturn]] void fail(FailureKind kind, const std::string& reason);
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

}  // namespace hostlink
