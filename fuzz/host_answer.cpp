// The program's reader of the client host's answers: each input is the answer a host gives to a
// request, received through a real socket pair from a host that says back what it is told
// (echo_host.cpp), so that the program's own receive and its reading of the answer both take it.
// An answer the program takes as a breach of the protocol ends its host; the next input starts a
// new one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/time_bounds.h"
#include "hostlink/client_host.h"
#include "wire/protocol.h"

namespace {

std::unique_ptr<hostlink::ClientHost> host;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hostlink::SetHostProgram(FBCC_FUZZ_ECHO_HOST);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The request carries the answer as its one field, which the request's own header leaves
  // room for.
  constexpr std::size_t kLongestAnswer = wire::kMaxMessageSize - 8 - 4;
  const std::string_view answer(reinterpret_cast<const char*>(data), size < kLongestAnswer ? size : kLongestAnswer);
  if (!host || host->HasEnded()) {
    host.reset();
    host = std::make_unique<hostlink::ClientHost>();
  }
  try {
    host->Load(answer, common::AttachmentCallDeadline());
  } catch (const hostlink::EHostError&) {
    // The program's verdict on an answer it cannot take; whatever else escapes is a fault.
  }
  return 0;
}
