/*
 * Carries bytes between clients and a server on loopback and notes when each chunk or close took
 * place. One thread accepts clients, connects onward to the server's port and gives each pair of
 * sockets a relay thread, which copies both ways. Atomic flags steer these threads from outside
 * and are looked at between short waits; the event list is shared by all of them and kept under
 * the mutex. Destruction raises the stop flag, joins the acceptor, then the relays, and closes the
 * listener last.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace fbcc::test {
namespace {

// How often a waiting thread looks at the proxy's flags: a stop or a release takes effect
// within this.
constexpr int kPollMilliseconds = 20;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// send may take only part of the data, so the rest is offered again until none is left.
// MSG_NOSIGNAL turns a write to a closed connection into an error result; without it SIGPIPE could
// end the test process.
bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(int serverPort, Mode mode, std::chrono::milliseconds answerDelay)
    : serverPort_(serverPort), mode_(mode), answerDelay_(answerDelay) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  // Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one it
  // was.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed here.
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("the test proxy cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpProxy::~TcpProxy() {
  stopping_ = true;
  // Only the acceptor adds to relays_. Once it is joined, the vector can no longer grow while the
  // loop below walks it.
  acceptor_.join();
  for (std::thread& relay : relays_) relay.join();
  ::close(listener_);
}

// Returns a copy taken under the lock, so the caller can walk it while relays go on recording.
std::vector<TcpProxy::Event> TcpProxy::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void TcpProxy::record(int connection, Event::Kind kind, std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(mutex_);
  events_.push_back({at, connection, kind});
}

void TcpProxy::acceptLoop() {
  int accepted = 0;
  while (!stopping_) {
    pollfd listening{listener_, POLLIN, 0};
    // The timeout lets the loop look at stopping_ again even when no client comes.
    if (::poll(&listening, 1, kPollMilliseconds) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = loopback(serverPort_);
    // When the server cannot be reached the client is simply closed: no event is recorded and no
    // connection number is used up.
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    // The number is taken on the acceptor's thread as the lambda is built, so it follows the order
    // of accepting however the relay threads are scheduled.
    relays_.emplace_back([this, connection = ++accepted, client, server] { relay(connection, client, server); });
  }
}

// Waits out the delay of an answer; false when the client closed its end meanwhile, so that the
// answer never reached it.
bool TcpProxy::delayAnswer(int connection, int client) {
  const auto due = std::chrono::steady_clock::now() + answerDelay_;
  while (!stopping_ && std::chrono::steady_clock::now() < due) {
    // Only a hang-up is asked for, not data: requests sent during the delay stay in the socket
    // until relay() reads them. With a delay of 0 the loop is not entered and the answer leaves at
    // once.
    pollfd end{client, POLLRDHUP, 0};
    if (::poll(&end, 1, 1) > 0 && (end.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      record(connection, Event::Kind::ClientClosed);
      return false;
    }
  }
  return true;
}

void TcpProxy::relay(int connection, int client, int server) {
  bool handshakePassed = false;
  bool holding = false;
  char buffer[64 * 1024];
  while (!stopping_) {
    if (holding && released_) {
      holding = false;
      --held_;
    }
    // release() ends a hold but does not clear stopped_, so after stopCarrying() nothing moves
    // again.
    if (holding || stopped_) {
      // Nothing is read, so nothing moves; both connections stay open.
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
      continue;
    }
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(ends, 2, kPollMilliseconds) <= 0) continue;
    // Any flag leads to recv, not just POLLIN, because a hang-up or error then shows as a result
    // of 0 or less.
    if (ends[0].revents != 0) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) {
        record(connection, Event::Kind::ClientClosed);
        break;
      }
      // A send fails once that end has closed.
      if (!sendAll(server, buffer, static_cast<std::size_t>(got))) {
        record(connection, Event::Kind::ServerClosed);
        break;
      }
      record(connection, Event::Kind::ClientToServer);
    }
    if (ends[1].revents != 0) {
      const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
      if (got <= 0) {
        record(connection, Event::Kind::ServerClosed);
        break;
      }
      if (mode_ == Mode::DelayAnswers && !delayAnswer(connection, client)) break;
      // Taken before the client can have the answer: the client can act on it only after this.
      const auto sending = std::chrono::steady_clock::now();
      if (!sendAll(client, buffer, static_cast<std::size_t>(got))) {
        record(connection, Event::Kind::ClientClosed);
        break;
      }
      record(connection, Event::Kind::ServerToClient, sending);
      // The first answer has already been sent on here, so the hold starts with the next round.
      // handshakePassed keeps a released connection from being held again, and a release before
      // the first answer means no hold at all.
      if (mode_ == Mode::HoldAfterHandshake && !handshakePassed && !released_) {
        handshakePassed = true;
        holding = true;
        ++held_;
      }
    }
  }
  // A relay that is stopped while holding still has to give back its share of the count.
  if (holding) --held_;
  ::close(client);
  ::close(server);
}

std::ostream& operator<<(std::ostream& out, TcpProxy::Event::Kind kind) {
  switch (kind) {
    case TcpProxy::Event::Kind::ClientToServer:
      return out << "client to server";
    case TcpProxy::Event::Kind::ServerToClient:
      return out << "server to client";
    case TcpProxy::Event::Kind::ClientClosed:
      return out << "client closed";
    case TcpProxy::Event::Kind::ServerClosed:
      return out << "server closed";
  }
  return out;
}

// A request at 5, answers at 7 and 9 and a close at 10 give 9. A request followed directly by the
// close gives nothing, and so does a list in which no close follows `since`, even when answers
// were sent.
std::optional<std::chrono::steady_clock::time_point> answeredBeforeClosing(
    const std::vector<TcpProxy::Event>& events, std::chrono::steady_clock::time_point since) {
  using Kind = TcpProxy::Event::Kind;
  bool requested = false;
  std::optional<std::chrono::steady_clock::time_point> answered;
  for (const auto& event : events) {
    if (event.at < since) continue;
    if (event.kind == Kind::ClientToServer) requested = true;
    if (event.kind == Kind::ServerToClient && requested) answered = event.at;
    if (event.kind == Kind::ClientClosed || event.kind == Kind::ServerClosed) return answered;
  }
  return std::nullopt;
}

}  // namespace fbcc::test
