// The client host of the answer target (host_answer.cpp): for each request on descriptor 3 it
// answers with the bytes of the request's first field, as they stand; it ends when the program
// closes its end.
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <vector>

int main() {
  constexpr int kSocket = 3;
  constexpr std::size_t kHeaderAndLength = 8 + 4;
  std::vector<char> request(256 * 1024);
  for (;;) {
    const ssize_t received = recv(kSocket, request.data(), request.size(), 0);
    if (received <= 0) return 0;
    const std::size_t size = static_cast<std::size_t>(received);
    const std::size_t offset = size < kHeaderAndLength ? size : kHeaderAndLength;
    send(kSocket, request.data() + offset, size - offset, MSG_NOSIGNAL);
  }
}
