#include "hostlink/client_host.h"

#include <glib.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "common/glib_ptr.h"
#include "common/time_bounds.h"

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace hostlink {

using wire::MessageReader;
using wire::MessageType;
using wire::MessageWriter;

namespace {

constexpr int kHostSocket = 3;  // where the host finds its end of the pair

// waitid's P_PIDFD (Linux 5.4), which glibc 2.36's idtype_t does not list yet: waits on the
// process a pidfd stands for, never on whatever process has its number since.
constexpr auto kByPidfd = static_cast<idtype_t>(3);

// The request that `build` makes (a writer's own calls return a reference to it: moved out). One
// the protocol cannot carry (longer than a message) is this layer's failure: nothing was sent,
// and the host is as it was.
template <class Build>
MessageWriter request(Build&& build) {
  try {
    return build();
  } catch (const wire::EProtocolError& e) {
    throw EHostError(FailureKind::RequestRefused,
                     std::string("The request cannot be sent to the client host: ") + e.what());
  }
}

// The kind of a failure as the host names it; a kind it has no name for breaks the protocol.
FailureKind kindOf(std::int64_t named) {
  switch (static_cast<wire::FailureCause>(named)) {
    case wire::FailureCause::Load:
      return FailureKind::ClientNotLoaded;
    case wire::FailureCause::Client:
      return FailureKind::ClientRefused;
    case wire::FailureCause::Request:
      return FailureKind::RequestRefused;
  }
  throw wire::EProtocolError("The client host answered with a failure of an unknown kind");
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Descriptor::Reset() {
  if (fd_ >= 0) close(std::exchange(fd_, -1));
}

ClientHost::ClientHost() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    throw EHostError(FailureKind::HostLost,
                     std::string("Cannot make a socket pair for the client host: ") + std::strerror(errno));
  }
  Descriptor ours(ends[0]);
  Descriptor theirs(ends[1]);
  const std::string program = HostProgram();
  gchar* argv[] = {const_cast<gchar*>(program.c_str()), nullptr};
  const gint sourceDescriptors[] = {theirs.Get()};
  const gint targetDescriptors[] = {kHostSocket};
  GPid pid = 0;
  common::ErrorSlot error;
  // Every other descriptor is closed in the host; the host is left to this object to reap.
  if (!g_spawn_async_with_pipes_and_fds(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, -1, -1, -1,
                                        sourceDescriptors, targetDescriptors, 1, &pid, nullptr, nullptr, nullptr,
                                        error.out())) {
    throw EHostError(FailureKind::HostLost,
                     "Cannot start the client host " + program + ": " + (error ? error.message() : "unknown reason"));
  }
  pid_ = pid;
  processHandle_ = Descriptor(pidfd_open(pid_, 0));
  socket_ = std::move(ours);
}

ClientHost::~ClientHost() {
  if (!pid_) return;
  socket_.Reset();
  if (!waitUntilGone(common::kEndingGrace)) End();
}

bool ClientHost::exited() const {
  if (!pid_) return true;
  if (processHandle_) {
    pollfd watched{processHandle_.Get(), POLLIN, 0};
    return poll(&watched, 1, 0) > 0 && (watched.revents & POLLIN) != 0;
  }
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid_;
}

bool ClientHost::reap() {
  if (!pid_) return true;
  siginfo_t info{};
  int result = -1;
  if (processHandle_) {
    result = waitid(kByPidfd, static_cast<id_t>(processHandle_.Get()), &info, WEXITED | WNOHANG);
    if (result != 0 && errno == EINVAL) processHandle_.Reset();  // a kernel before 5.4
  }
  if (!processHandle_) result = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  if (result == 0 && info.si_pid == 0) return false;  // it still runs
  if (result != 0 && errno != ECHILD) return false;   // EINTR: asked again on the next turn
  pid_ = 0;
  processHandle_.Reset();
  return true;
}

bool ClientHost::waitUntilGone(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (reap()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    // The pidfd turns readable when the process exits; that is only a hint (a tracer may hold the
    // exit back from its parent for a while), and the turn after it asks again.
    if (processHandle_ && !exited()) {
      pollfd watched{processHandle_.Get(), POLLIN, 0};
      poll(&watched, 1, static_cast<int>(common::NextSleep(until).count()));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void ClientHost::End() {
  socket_.Reset();
  if (!pid_) return;
  if (processHandle_) {
    pidfd_send_signal(processHandle_.Get(), SIGKILL, nullptr, 0);
  } else {
    // The number is still the host's while it is a child of ours, ended or not, that nobody has
    // reaped; once it is not, it may be another process's, which is never signalled.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) {
      pid_ = 0;
      return;
    }
    kill(pid_, SIGKILL);
  }
  if (!waitUntilGone(common::kHostEndBound)) handReapingToGLib();
}

void ClientHost::handReapingToGLib() {
  g_child_watch_add(
      pid_, [](GPid, gint, gpointer) {}, nullptr);
  pid_ = 0;
  processHandle_.Reset();
}

void ClientHost::fail(FailureKind kind, const std::string& reason) {
  End();
  throw EHostError(kind, reason);
}

bool ClientHost::unaskedQueued() const {
  if (loadAnswerPending_) {
    int queued = 0;  // every message's bytes together, on a SOCK_SEQPACKET socket
    if (ioctl(socket_.Get(), SIOCINQ, &queued) != 0) queued = 0;
    const ssize_t first = recv(socket_.Get(), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    return first >= 0 && queued > first;
  }
  // The next message's length, without taking it; nothing queued is the usual answer, in one call.
  const ssize_t next = recv(socket_.Get(), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (next != 0) return next > 0;
  // A message without a byte reads as an end does; an end also hangs up.
  pollfd watched{socket_.Get(), POLLIN, 0};
  return poll(&watched, 1, 0) > 0 && (watched.revents & POLLIN) != 0 && (watched.revents & POLLHUP) == 0;
}

bool ClientHost::HasEnded() const {
  if (!socket_) return true;
  // The process and the socket in one look: the components ask this before and after every call.
  pollfd watched[2] = {{socket_.Get(), POLLIN, 0}, {processHandle_.Get(), POLLIN, 0}};
  if (!processHandle_) {
    if (exited()) return true;
    watched[1].fd = -1;  // poll skips it
  }
  if (poll(watched, 2, 0) <= 0) return false;
  if ((watched[1].revents & POLLIN) != 0) return true;  // it exited
  if (watched[0].revents == 0) return false;
  // Its end of the socket closed: gone, whatever is still queued for reading.
  if ((watched[0].revents & (POLLHUP | POLLERR)) != 0) return true;
  // An idle host says nothing; but the answer to a load asked ahead waits there, unread, until the
  // next call.
  return unaskedQueued() || !loadAnswerPending_;
}

void ClientHost::send(const MessageWriter& request) {
  if (!socket_) throw EHostError(FailureKind::HostLost, "The client host has ended");
  if (!wire::SendMessage(socket_.Get(), request))
    fail(FailureKind::HostLost, std::string("The client host did not take a request: ") + std::strerror(errno));
}

void ClientHost::call(const MessageWriter& request, common::CallDeadline deadline) {
  if (loadAnswerPending_) {
    loadAnswerPending_ = false;
    try {
      awaitAnswer(deadline);
    } catch (const EHostError&) {
      loadedLibrary_.clear();
      throw;
    }
  }
  send(request);
  awaitAnswer(deadline);
}

void ClientHost::awaitAnswer(common::CallDeadline deadline) {
  switch (common::WaitForCall(socket_.Get(), deadline)) {
    case common::CallWait::Ready:
      break;
    case common::CallWait::DeadlinePassed:
      fail(FailureKind::BoundPassed, "The client gave no answer within the time allowed; its host was ended");
    case common::CallWait::GivenUp:
      fail(FailureKind::ProgramEnding,
           "The call was given up before it finished: the program is ending; its host was ended");
  }
  std::size_t size = 0;
  const wire::Received received = wire::ReceiveMessage(socket_.Get(), answerBuffer_, size);
  // One request, one answer: anything after it is a breach of the protocol, seen as soon as it is
  // there, and not taken as the answer to the next request.
  if (received == wire::Received::Message && unaskedQueued())
    fail(FailureKind::HostLost, "The client host sent a message nobody asked for; it was ended");
  switch (received) {
    case wire::Received::Message:
      break;
    case wire::Received::EndOfFile:
      fail(FailureKind::HostLost, "The client host ended before it answered");
    case wire::Received::Empty:
      fail(FailureKind::HostLost, "The client host sent an empty message; it was ended");
    case wire::Received::TooLong:
      fail(FailureKind::HostLost, "The client host sent a message longer than the protocol allows; it was ended");
    case wire::Received::Error:
      fail(FailureKind::HostLost, std::string("Cannot read the client host's answer: ") + std::strerror(errno));
  }
  try {
    MessageReader answer(std::string_view(answerBuffer_.Data(), size));
    if (answer.Type() == MessageType::Done) {
      answer.ExpectEnd();
      return;
    }
    if (answer.Type() != MessageType::Failed)
      throw wire::EProtocolError("The client host answered with an unknown type");
    const FailureKind kind = kindOf(answer.Integer());
    const std::int64_t code = answer.Integer();
    const std::string text(answer.Bytes());
    answer.ExpectEnd();
    throw EHostError(kind, text, kind == FailureKind::ClientRefused ? static_cast<std::intptr_t>(code) : 0);
  } catch (const wire::EProtocolError& e) {
    fail(FailureKind::HostLost, std::string(e.what()) + "; the client host was ended");
  }
}

namespace {
MessageWriter loadRequest(std::string_view fileName) {
  return request([&] { return std::move(MessageWriter(MessageType::Load).Bytes(fileName)); });
}
}  // namespace

void ClientHost::Load(std::string_view fileName, common::CallDeadline deadline) {
  call(loadRequest(fileName), deadline);
  loadedLibrary_ = fileName;
}

void ClientHost::LoadAhead(std::string_view fileName) {
  send(loadRequest(fileName));
  loadedLibrary_ = fileName;
  loadAnswerPending_ = true;
}

void ClientHost::AttachClassic(std::string_view database, std::string_view block, common::CallDeadline deadline) {
  call(request([&] { return std::move(MessageWriter(MessageType::AttachClassic).Bytes(database).Bytes(block)); }),
       deadline);
}

void ClientHost::AttachObject(std::string_view target, std::span<const AttachItem> items,
                              common::CallDeadline deadline) {
  call(request([&] {
         MessageWriter attach(MessageType::AttachObject);
         attach.Bytes(target);
         for (const AttachItem& item : items) attach.Item(item);
         return attach;
       }),
       deadline);
}

void ClientHost::StartTransaction(std::string_view block, common::CallDeadline deadline) {
  call(request([&] { return std::move(MessageWriter(MessageType::StartTransaction).Bytes(block)); }), deadline);
}

void ClientHost::Commit(common::CallDeadline deadline) {
  call(MessageWriter(MessageType::Commit), deadline);
}

void ClientHost::Detach(common::CallDeadline deadline) {
  call(MessageWriter(MessageType::Detach), deadline);
}

}  // namespace hostlink
