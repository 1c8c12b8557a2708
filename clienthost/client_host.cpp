/*
 * Starts the client host process at the other end of a socket pair and runs each client operation
 * as one request and one answer. The operation methods build a message and pass it to call(),
 * which sends it, waits up to the deadline, and turns a Failed answer into EHostError. Such a
 * refusal leaves the host running, while a failed send, a missed deadline, a lost connection or a
 * malformed answer ends it through fail(). HostSlot keeps one host at a time and replaces it when
 * it has ended or has loaded another library.
 */
#include "clienthost/client_host.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace clienthost {

namespace {

constexpr const char* kHostFileName = "fbconncheck-client-host";
constexpr int kHostSocket = 3;  // where the host finds its end of the pair

// A local static is built at its first use, so the path can be set even while other files' globals
// are still being initialized.
std::string& hostProgramSetting() {
  static std::string path;
  return path;
}

// GivenUp comes only from an installed waiter that returned early; the poll loop goes on until
// there is an answer or the deadline passes.
enum class Wait { Answered, DeadlinePassed, GivenUp };

// Waits for the socket to become readable (an answer, or the host's end).
Wait waitForAnswer(int socket, classes::CallDeadline deadline) {
  if (const classes::CallWaiter& waiter = classes::InstalledCallWaiter()) {
    struct Readable {
      bool seen = false;
    } readable;
    // Hang-up and error are watched as well as input, so a host that dies wakes the waiter too.
    // The callback gets the address of a local variable, so the source must be gone before this
    // function returns.
    const guint source = g_unix_fd_add(
        socket, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint, GIOCondition, gpointer flag) -> gboolean {
          static_cast<Readable*>(flag)->seen = true;
          return G_SOURCE_REMOVE;
        },
        &readable);
    waiter([&readable] { return readable.seen; }, deadline);
    // Once the callback has run, G_SOURCE_REMOVE has already destroyed the source, and removing it
    // again would name an id that no longer exists. Only an unseen source is removed by hand.
    if (readable.seen) return Wait::Answered;
    g_source_remove(source);
    return deadline && std::chrono::steady_clock::now() >= *deadline ? Wait::DeadlinePassed : Wait::GivenUp;
  }
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounded up, so that 0.4 ms left becomes a sleep of 1 ms; rounded down it would be 0 and
      // count as passed too early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Wait::DeadlinePassed;
      // A deadline 30 days off is 2,592,000,000 ms, more than poll() can take. It sleeps for
      // INT32_MAX ms, about 24.8 days, and the loop then works out the rest.
      timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT32_MAX));
    }
    pollfd watched{socket, POLLIN, 0};
    const int ready = poll(&watched, 1, timeout);
    if (ready > 0) return Wait::Answered;
    if (ready < 0 && errno != EINTR) return Wait::Answered;  // the receive tells what is wrong
  }
}

}  // namespace

void SetHostProgram(std::string path) {
  hostProgramSetting() = std::move(path);
}

std::string HostProgram() {
  // A path that was set wins unchecked; then comes an executable file beside the running program,
  // then the installed path. Setting an empty path brings the search back.
  if (!hostProgramSetting().empty()) return hostProgramSetting();
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto beside = program.parent_path() / kHostFileName;
    if (access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return FBCC_CLIENT_HOST_INSTALLED;
}

ClientHost::ClientHost() {
  int ends[2];
  // SOCK_SEQPACKET keeps message boundaries, so one receive yields one whole message. SOCK_CLOEXEC
  // keeps both ends out of other child processes; the launcher hands the host its end explicitly.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    throw EHostError(std::string("Cannot make a socket pair for the client host: ") + std::strerror(errno));
  }
  const std::string program = HostProgram();
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  // The launcher owns this end from here on. Its release below must close it: while this process
  // held a copy, the host's exit would not show as end-of-file.
  g_subprocess_launcher_take_fd(launcher, ends[1], kHostSocket);
  const gchar* const argv[] = {program.c_str(), nullptr};
  GError* error = nullptr;
  process_ = g_subprocess_launcher_spawnv(launcher, argv, &error);
  g_object_unref(launcher);  // closes the host's end here
  if (!process_) {
    // The destructor does not run for a constructor that throws, so this end is closed by hand.
    close(ends[0]);
    const std::string reason = error ? error->message : "unknown reason";
    g_clear_error(&error);
    throw EHostError("Cannot start the client host " + program + ": " + reason);
  }
  socket_ = ends[0];
}

ClientHost::~ClientHost() {
  if (socket_ >= 0) close(socket_);
  // GLib reaps the process whenever it ends.
  if (process_) g_object_unref(process_);
}

// Can be called again without effect, since each handle is cleared once released. A negative
// socket_ is what marks the host as ended for Alive() and call().
void ClientHost::end() {
  if (process_) {
    g_subprocess_force_exit(process_);
    g_object_unref(process_);
    process_ = nullptr;
  }
  if (socket_ >= 0) {
    close(socket_);
    socket_ = -1;
  }
}

void ClientHost::fail(const std::string& reason) {
  end();
  throw EHostError(reason);
}

// Call this only between requests: an answer still on its way would be taken for an unasked
// message and end the host. poll() reports a hang-up even though only POLLIN is requested.
bool ClientHost::Alive() {
  if (socket_ < 0) return false;
  // An idle host says nothing: anything to read is its end, or a message nobody asked for.
  pollfd watched{socket_, POLLIN, 0};
  if (poll(&watched, 1, 0) > 0 && watched.revents != 0) {
    end();
    return false;
  }
  return true;
}

void ClientHost::call(const MessageWriter& request, classes::CallDeadline deadline) {
  if (socket_ < 0) throw EHostError("The client host has ended");
  if (!SendMessage(socket_, request))
    fail(std::string("The client host did not take a request: ") + std::strerror(errno));
  // fail() does not return, so the cases that call it cannot run on into the next one.
  switch (waitForAnswer(socket_, deadline)) {
    case Wait::Answered:
      break;
    case Wait::DeadlinePassed:
      fail("The client gave no answer within the time allowed; its host was ended");
    case Wait::GivenUp:
      fail("The call was given up before it finished: the program is ending; its host was ended");
  }
  secret::Secret& buffer = answerBuffer_;
  std::size_t size = 0;
  switch (ReceiveMessage(socket_, buffer, size)) {
    case Received::Message:
      break;
    case Received::EndOfFile:
      fail("The client host ended before it answered");
    case Received::TooLong:
      fail("The client host sent a message longer than the protocol allows; it was ended");
    case Received::Error:
      fail(std::string("Cannot read the client host's answer: ") + std::strerror(errno));
  }
  try {
    // Only the first size bytes belong to this answer; the buffer is larger and is reused from
    // call to call.
    MessageReader answer(std::string_view(buffer.Data(), size));
    if (answer.Type() == MessageType::Done) {
      answer.ExpectEnd();
      return;
    }
    if (answer.Type() != MessageType::Failed) throw EProtocolError("The client host answered with an unknown type");
    const auto kind = static_cast<FailureKind>(answer.Integer());
    const std::int64_t code = answer.Integer();
    const std::string text(answer.Bytes());
    answer.ExpectEnd();
    // The handler below catches only EProtocolError, so this passes through it and the host stays
    // usable. Failures of a kind other than Client get code 0.
    throw EHostError(text, kind == FailureKind::Client ? static_cast<std::intptr_t>(code) : 0);
  } catch (const EProtocolError& e) {
    fail(std::string(e.what()) + "; the client host was ended");
  }
}

void ClientHost::Load(std::string_view fileName, classes::CallDeadline deadline) {
  call(MessageWriter(MessageType::Load).Bytes(fileName), deadline);
  // Recorded only after the host confirmed the load. A refused load leaves the name empty, so
  // WithClient() tries again in the same host.
  loadedLibrary_ = fileName;
}

void ClientHost::AttachClassic(std::string_view database, std::string_view block, classes::CallDeadline deadline) {
  call(MessageWriter(MessageType::AttachClassic).Bytes(database).Bytes(block), deadline);
}

void ClientHost::AttachObject(const MessageWriter& request, classes::CallDeadline deadline) {
  call(request, deadline);
}

void ClientHost::StartTransaction(std::string_view block, classes::CallDeadline deadline) {
  call(MessageWriter(MessageType::StartTransaction).Bytes(block), deadline);
}

void ClientHost::Commit(classes::CallDeadline deadline) {
  call(MessageWriter(MessageType::Commit), deadline);
}

void ClientHost::Rollback(classes::CallDeadline deadline) {
  call(MessageWriter(MessageType::Rollback), deadline);
}

void ClientHost::Detach(classes::CallDeadline deadline) {
  call(MessageWriter(MessageType::Detach), deadline);
}

// A host that loaded a.so serves later requests for a.so, while a request for b.so replaces it.
// The reference holds only until the slot drops that host, which a later call here or to Running()
// may do.
ClientHost& HostSlot::WithClient(const std::string& fileName, classes::CallDeadline deadline) {
  ClientHost* host = Running();
  if (!host || (!host->LoadedLibrary().empty() && host->LoadedLibrary() != fileName)) {
    host_.reset();  // an idle host that ends on its own
    host_ = std::make_unique<ClientHost>();
    host = host_.get();
  }
  if (host->LoadedLibrary().empty()) host->Load(fileName, deadline);
  return *host;
}

ClientHost* HostSlot::Running() {
  if (host_ && !host_->Alive()) host_.reset();
  return host_.get();
}

}  // namespace clienthost
