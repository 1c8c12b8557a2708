// A client host that loads no client: it answers every request on descriptor 3 with Done, as the
// real host answers a load, an attach and a detach that succeed, and at the request FBCC_FAKE_HOST
// names misbehaves instead. FBCC_FAKE_HOST is "MODE" (at the first request) or "MODE@N" (at the
// Nth), where MODE is:
//   serve     never misbehaves
//   garbage   answers with bytes that are no message of the protocol
//   empty     answers with a message of no bytes
//   oversized answers with a message longer than the protocol allows
//   crash     ends with SIGSEGV before it answers
//   silent    never answers
//   extra     answers, and sends a second answer nobody asked for behind it
//   exit      answers, and exits at once
// Like the real host, it ends when the program closes its end of the socket, and it crashes
// without a core file.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "wire/protocol.h"

namespace {

constexpr int kSocket = 3;

void answer(std::string_view bytes) {
  send(kSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

}  // namespace

int main() {
  prctl(PR_SET_DUMPABLE, 0);  // as the real host: a crash writes no core file
  const char* setting = std::getenv("FBCC_FAKE_HOST");
  std::string mode = setting ? setting : "serve";
  long at = 1;
  if (const auto sign = mode.find('@'); sign != std::string::npos) {
    at = std::strtol(mode.c_str() + sign + 1, nullptr, 10);
    mode.resize(sign);
  }
  const wire::MessageWriter done(wire::MessageType::Done);
  std::vector<char> request(256 * 1024);
  for (long number = 1;; ++number) {
    if (recv(kSocket, request.data(), request.size(), 0) <= 0) return 0;
    if (number != at || mode == "serve") {
      answer(done.View());
    } else if (mode == "garbage") {
      answer("this is not a message");
    } else if (mode == "empty") {
      answer("");
    } else if (mode == "oversized") {
      answer(std::string(160 * 1024, 'x'));
    } else if (mode == "crash") {
      raise(SIGSEGV);
    } else if (mode == "silent") {
      pause();  // until the program ends it
    } else if (mode == "extra") {
      answer(done.View());
      answer(done.View());
    } else if (mode == "exit") {
      answer(done.View());
      _exit(0);
    }
  }
}
