// A client host that breaks the protocol, to show what the program does then. It reads one
// request on descriptor 3, as the real host does, and then does what FBCC_FAKE_HOST says:
//   garbage   answers with bytes that are no message of the protocol
//   oversized answers with a message longer than the protocol allows
//   crash     ends with SIGSEGV before it answers
//   silent    never answers
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main() {
  constexpr int kSocket = 3;
  const char* mode = std::getenv("FBCC_FAKE_HOST");
  const std::string behaviour = mode ? mode : "";
  std::vector<char> request(256 * 1024);
  if (recv(kSocket, request.data(), request.size(), 0) <= 0) return 1;
  if (behaviour == "garbage") {
    const char answer[] = "this is not a message";
    send(kSocket, answer, sizeof answer, MSG_NOSIGNAL);
  } else if (behaviour == "oversized") {
    const std::vector<char> answer(160 * 1024, 'x');
    send(kSocket, answer.data(), answer.size(), MSG_NOSIGNAL);
  } else if (behaviour == "crash") {
    raise(SIGSEGV);
  }
  pause();  // until the program ends it
  return 0;
}
