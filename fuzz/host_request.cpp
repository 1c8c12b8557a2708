// The client host's reader of the program's requests: each input is a run of messages as the
// program would send them over the socket pair (framing.h), handed one by one to the host's own
// session, which has loaded the stub client (stub_client.cpp) as a host loads the real one. A
// request that breaks the protocol ends the run, as it ends the host.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/framing.h"
#include "inhost/host_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using wire::MessageReader;
  using wire::MessageWriter;
  inhost::HostSession session;
  {
    MessageWriter load(wire::MessageType::Load);
    load.Bytes(FBCC_FUZZ_STUB_CLIENT);
    MessageReader request(load.View());
    const MessageWriter answer = session.Handle(request);
    if (MessageReader(answer.View()).Type() != wire::MessageType::Done) __builtin_trap();
  }
  for (const std::string_view message :
       fbcc::fuzz::SplitMessages(std::string_view(reinterpret_cast<const char*>(data), size))) {
    std::optional<MessageWriter> answer;
    try {
      MessageReader request(message);
      answer.emplace(session.Handle(request));
    } catch (const wire::EProtocolError&) {
      break;
    }
    // Every answer is one the program can read: anything else escapes and stops the run.
    if (answer->View().size() > wire::kMaxMessageSize) __builtin_trap();
    MessageReader read(answer->View());
    if (read.Type() == wire::MessageType::Failed) {
      read.Integer();
      read.Integer();
      read.Bytes();
    } else if (read.Type() != wire::MessageType::Done) {
      __builtin_trap();
    }
    read.ExpectEnd();
  }
  return 0;
}
