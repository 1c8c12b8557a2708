// A call as deep as a client's attach, for the tests of the dead-stack wipe: every page of its
// frame is touched, and a mark is left at its bottom.
#pragma once

#include <alloca.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace secret_test {

inline constexpr char kStackMark[] = "dead-frame-mark";

// Returns where the mark is: `depth` bytes below the caller's frame, give or take this frame's own.
[[gnu::noinline]] inline std::uintptr_t LeaveAMarkAt(std::size_t depth) {
  auto* const frame = static_cast<volatile char*>(alloca(depth));
  // Top down, as a stack grows.
  for (std::size_t i = depth; i >= 512; i -= 512) frame[i - 1] = 1;
  for (std::size_t i = 0; i < sizeof kStackMark; ++i) frame[i] = kStackMark[i];
  return reinterpret_cast<std::uintptr_t>(frame);
}

inline bool MarkIsAt(std::uintptr_t address) {
  return std::memcmp(reinterpret_cast<const void*>(address), kStackMark, sizeof kStackMark) == 0;
}

}  // namespace secret_test
