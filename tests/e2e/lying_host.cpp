// A client host that lies at random: it reads the program's requests on descriptor 3 as the real
// host does, and answers each in a way drawn from FBCC_LYING_HOST_SEED (taken from the program's
// environment, which hosts inherit), the request's bytes and its place in the host's life: the
// right answer, the right answer and then one nobody asked for, the right answer and then its
// end, a failure of any kind with any code and text, a message of the wrong type or with fields
// missing or left over, bytes that are no message, a message too long for the protocol, no answer
// at all, or its end without an answer (exited or killed). The same seed gives the same answers to
// the same requests. It prints nothing: the program's standard error is the test's to read; where
// FBCC_LYING_HOST_LOG names a file, it adds a line there for each request and its answer.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "wire/protocol.h"

namespace {

using wire::MessageType;
using wire::MessageWriter;

constexpr int kSocket = 3;

enum class Lie {
  Right,
  RightThenUnasked,
  RightThenGone,
  Failed,
  WrongType,
  WrongFields,
  Garbage,
  TooLong,
  Silent,
  Exits,
  Killed,
};

// How often each is drawn: an honest answer often enough that later requests are reached.
constexpr const char* kLieNames[] = {
    "right",   "right then unasked", "right then gone", "failed", "wrong type", "wrong fields",
    "garbage", "too long",           "silent",          "exits",  "killed"};

constexpr int kWeights[] = {4, 2, 2, 3, 1, 1, 1, 1, 1, 1, 1};

void sendBytes(std::string_view bytes) {
  send(kSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

std::string randomBytes(std::mt19937_64& random, std::size_t most) {
  std::string bytes(std::uniform_int_distribution<std::size_t>(0, most)(random), '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

MessageWriter failure(std::mt19937_64& random) {
  const auto kind = static_cast<wire::FailureCause>(std::uniform_int_distribution<int>(0, 4)(random));
  const auto code = static_cast<std::int64_t>(random());
  return wire::FailedAnswer(kind, code, randomBytes(random, 300));
}

void lie(Lie how, std::mt19937_64& random) {
  switch (how) {
    case Lie::Right:
      sendBytes(MessageWriter(MessageType::Done).View());
      return;
    case Lie::RightThenUnasked:
      sendBytes(MessageWriter(MessageType::Done).View());
      sendBytes(random() % 2 ? MessageWriter(MessageType::Done).View() : failure(random).View());
      return;
    case Lie::RightThenGone:
      sendBytes(MessageWriter(MessageType::Done).View());
      _exit(0);
    case Lie::Failed:
      sendBytes(failure(random).View());
      return;
    case Lie::WrongType: {
      MessageWriter answer(static_cast<MessageType>(std::uniform_int_distribution<std::uint32_t>(0, 110)(random)));
      answer.Integer(1).Integer(0).Bytes(randomBytes(random, 40));
      sendBytes(answer.View());
      return;
    }
    case Lie::WrongFields: {
      if (random() % 2) {
        sendBytes(MessageWriter(MessageType::Done).Bytes(randomBytes(random, 40)).View());
      } else {
        MessageWriter answer(MessageType::Failed);
        answer.Integer(static_cast<std::int64_t>(wire::FailureCause::Client));
        sendBytes(answer.View());
      }
      return;
    }
    case Lie::Garbage:
      sendBytes(randomBytes(random, 64));
      return;
    case Lie::TooLong:
      sendBytes(std::string(128 * 1024 + 1 + random() % 4096, 'x'));  // beyond a message's 128 KiB
      return;
    case Lie::Silent:
      for (;;) pause();  // until the program ends it
    case Lie::Exits:
      _exit(static_cast<int>(random() % 3));
    case Lie::Killed:
      kill(getpid(), SIGKILL);
      for (;;) pause();
  }
}

std::uint64_t mix(std::uint64_t seed, std::string_view bytes) {
  std::uint64_t hash = seed ^ 0xcbf29ce484222325u;
  for (const char byte : bytes) hash = (hash ^ static_cast<unsigned char>(byte)) * 0x100000001b3u;
  return hash;
}

}  // namespace

int main() {
  const char* seedText = std::getenv("FBCC_LYING_HOST_SEED");
  const std::uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : 0;
  std::vector<char> request(256 * 1024);
  for (std::uint64_t index = 0;; ++index) {
    const ssize_t received = recv(kSocket, request.data(), request.size(), 0);
    if (received <= 0) return 0;  // the program closed its end
    std::mt19937_64 random(mix(seed + index, std::string_view(request.data(), static_cast<std::size_t>(received))));
    std::discrete_distribution<int> pick(std::begin(kWeights), std::end(kWeights));
    const int how = pick(random);
    if (const char* log = std::getenv("FBCC_LYING_HOST_LOG")) {
      std::uint32_t type = 0;
      if (received >= 8) std::memcpy(&type, request.data() + 4, sizeof type);
      std::ofstream(log, std::ios::app) << "host " << getpid() << ", request " << index << " of type " << type << ": "
                                        << kLieNames[how] << std::endl;
    }
    lie(static_cast<Lie>(how), random);
  }
}
