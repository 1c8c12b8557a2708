// fbconncheck-client-host: runs one Firebird client library for fbconncheck, in a process of its
// own. fbconncheck starts it with one end of a SOCK_SEQPACKET socket pair as descriptor 3, and
// asks it, one request at a time, to load the client, attach, run a transaction and detach (see
// protocol.h). A client that stalls (a library on a file system that stopped answering, a server
// that went silent) or crashes takes only this process with it; the program ends it with SIGKILL
// when an answer does not come in time.
//
// It ends when the program closes its end of the socket (also when the program was killed), and
// on SIGTERM, SIGINT and SIGHUP: an open attachment is detached first, within a bound, and the
// client then shuts down at exit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include "common/time_bounds.h"
#include "inhost/host_session.h"
#include "secret/secret.h"
#include "secret/stack_wipe.h"
#include "startup/standard_descriptors.h"
#include "wire/protocol.h"

namespace {

constexpr int kSocket = 3;

// The longest the host takes to end once asked to (or once the program is gone): the detach of an
// open attachment gets what the program would give it, and SIGALRM then ends the process.
constexpr unsigned kEndingBoundSeconds =
    static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(common::kAttachmentCallBound).count());

int endingPipe[2] = {-1, -1};

// The bound on ending runs from the first time the host is asked to end: a later ask (a signal
// after the program has gone, the loop's end) keeps the time already running. alarm() is safe in
// a signal handler.
void armEndingBound() {
  const unsigned left = alarm(kEndingBoundSeconds);
  if (left != 0) alarm(left);
}

// Arms the bound at once, even while a call is blocked inside the client, and wakes the loop.
void askToEnd(int) {
  const int saved = errno;
  armEndingBound();
  const char byte = 0;
  [[maybe_unused]] const auto written = write(endingPipe[1], &byte, 1);
  errno = saved;
}

// Before the client's first call: the client then takes SIGINT and SIGTERM over but calls this
// handler too, and its own signal shutdown is refused (client_library.h).
bool handleEndingSignals() {
  if (pipe2(endingPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // The bound on ending is SIGALRM at its default action, and the ending signals must reach the
  // handler: a launcher may have handed either on ignored or blocked, across both execs.
  signal(SIGALRM, SIG_DFL);
  sigset_t ending;
  sigemptyset(&ending);
  for (int signalNumber : {SIGALRM, SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, signalNumber);
  if (sigprocmask(SIG_UNBLOCK, &ending, nullptr) != 0) return false;
  struct sigaction action {};
  action.sa_handler = askToEnd;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    if (sigaction(signalNumber, &action, nullptr) != 0) return false;
  }
  return true;
}

bool isOurSocket() {
  int type = 0;
  socklen_t length = sizeof type;
  return getsockopt(kSocket, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
}

// Exit statuses: the program closed the socket or asked the host to end (0); the program broke
// the protocol (3); a request failed in a way the session cannot answer for, such as memory
// running out (4).
constexpr int kBreach = 3;
constexpr int kUnanswerable = 4;

// Puts the answer to one received request in `reply`; kBreach or kUnanswerable where there is none.
int answerRequest(inhost::HostSession& session, std::string_view received, std::optional<wire::MessageWriter>& reply) {
  try {
    wire::MessageReader request(received);
    reply.emplace(session.Handle(request));
    return EXIT_SUCCESS;
  } catch (const wire::EProtocolError&) {
    return kBreach;
  } catch (const std::exception&) {
    return kUnanswerable;
  }
}

// Answers the program's requests, one at a time, until the program has gone, the host is asked to
// end, or a request gets no answer; the exit status.
int serve(inhost::HostSession& session) {
  // The request, password and all, is received into locked memory, wiped once it is answered.
  secret::Secret buffer;
  for (;;) {
    pollfd watched[2] = {{kSocket, POLLIN, 0}, {endingPipe[0], POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return EXIT_SUCCESS;
    }
    if (watched[1].revents != 0) return EXIT_SUCCESS;
    std::size_t size = 0;
    const auto received = wire::ReceiveMessage(kSocket, buffer, size);
    if (received == wire::Received::Error && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (received == wire::Received::TooLong || received == wire::Received::Empty) return kBreach;
    if (received != wire::Received::Message) return EXIT_SUCCESS;
    std::optional<wire::MessageWriter> reply;
    const int status = answerRequest(session, std::string_view(buffer.Data(), size), reply);
    explicit_bzero(buffer.Data(), size);
    // Every frame the request went through, the client's included, is dead now. A client's attach
    // leaves what it copied of the parameter block in them, and nothing else overwrites them: the
    // next call only writes over what it happens to use.
    secret::WipeDeadStack();
    // A peer that breaks the protocol gets no further answer.
    if (status != EXIT_SUCCESS) return status;
    if (!wire::SendMessage(kSocket, *reply)) return EXIT_SUCCESS;
  }
}

}  // namespace

int main(int argc, char** argv) {
  startup::OpenClosedStandardDescriptors();
  // It will hold the password: no core file, and no other process of the user reads its memory.
  secret::MakeProcessUndumpable();
  // A terminal's Ctrl-C goes to the program's process group; the program decides how its hosts end.
  setpgid(0, 0);
  // Should the program die while a call here is blocked, the bound on ending starts at once.
  prctl(PR_SET_PDEATHSIG, SIGHUP);
  // As the program does when GTK starts: the client converts from the locale's character set.
  std::setlocale(LC_ALL, "");

  // The program hands the socket over open across exec; from here on it is this process's alone: a
  // process the client starts must not hold it open, or the program would not see this one end.
  if (fcntl(kSocket, F_SETFD, FD_CLOEXEC) != 0 || argc != 1 || !isOurSocket()) {
    std::fprintf(stderr, "%s: this program serves fbconncheck, which starts it; it is not run by hand\n",
                 argc > 0 ? argv[0] : "fbconncheck-client-host");
    return 2;
  }
  if (!handleEndingSignals()) {
    std::perror("fbconncheck-client-host");
    return 1;
  }

  inhost::HostSession session;
  int status = EXIT_SUCCESS;
  try {
    status = serve(session);
  } catch (const std::exception&) {
    status = kUnanswerable;  // memory for a request's buffer could not be had
  }
  armEndingBound();
  session.EndQuietly();
  return status;
}
