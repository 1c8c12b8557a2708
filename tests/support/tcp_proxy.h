// A TCP proxy on loopback in front of a test server, for what a client meets on its way there:
// a path that passes the server's first answer (the handshake) and then carries nothing more in
// either direction while keeping both connections open, as a VPN, NAT or firewall does when it
// silently drops a flow; or a path that delays every answer of the server.
//
// It listens on 127.0.0.1 only, serves only while it lives, and its destructor closes every
// connection it carries (both ends then see them close) and joins its threads.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

namespace fbcc::test {

class TcpProxy {
public:
  enum class Mode {
    // After the first bytes from the server on a connection, nothing more passes either way
    // until release().
    HoldAfterHandshake,
    // Every chunk of the server's is passed on after `answerDelay`.
    DelayAnswers,
  };

  struct Event {
    enum class Kind { ClientToServer, ServerToClient, ClientClosed, ServerClosed };
    std::chrono::steady_clock::time_point at;
    int connection = 0;  // numbered from 1 in the order they were accepted
    Kind kind = Kind::ClientToServer;
  };

  // Throws std::runtime_error when it cannot listen.
  TcpProxy(int serverPort, Mode mode, std::chrono::milliseconds answerDelay = std::chrono::milliseconds(0));
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  // Lets held connections, and every later one, carry traffic again.
  void release() { released_ = true; }
  // From now on nothing more passes on any connection, either way, and every connection stays
  // open: a server that stops answering an open attachment, as a path that drops the flow makes it.
  void stopCarrying() { stopped_ = true; }
  // Connections that passed the handshake and are being held now.
  int held() const { return held_.load(); }
  std::vector<Event> events() const;

private:
  void acceptLoop();
  void relay(int connection, int client, int server);
  bool delayAnswer(int connection, int client);
  void record(int connection, Event::Kind kind,
              std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());

  const int serverPort_;
  const Mode mode_;
  const std::chrono::milliseconds answerDelay_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> released_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<int> held_{0};
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

// When, after `since`, the client sent a request on a connection and the server's answer was sent
// on to it before the connection closed (a detach that was answered): the moment the last answer
// left for the client. Empty when the connection closed first. After the answer the client says
// goodbye, and either end may close first.
std::optional<std::chrono::steady_clock::time_point> answeredBeforeClosing(const std::vector<TcpProxy::Event>& events,
                                                                           std::chrono::steady_clock::time_point since);

// "client to server", "server to client", "client closed", "server closed": for test messages.
std::ostream& operator<<(std::ostream& out, TcpProxy::Event::Kind kind);

}  // namespace fbcc::test
