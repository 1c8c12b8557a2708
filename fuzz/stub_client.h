// What the fuzzing targets and their seeds share about the stub client (stub_client.cpp).
#pragma once

#include <string_view>

namespace fbcc::fuzz {

// The one database the stub client's classic API attaches.
inline constexpr std::string_view kStubDatabase = "stub:attached.fdb";

}  // namespace fbcc::fuzz
