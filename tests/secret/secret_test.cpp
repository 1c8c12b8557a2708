// Secrets in memory of their own, as the kernel reports that memory.
#include "secret/secret.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// AddressSanitizer replaces mlock with a call that locks nothing and reports success.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kLockingWorks = false;
#else
constexpr bool kLockingWorks = true;
#endif

struct MappingFlags {
  bool found = false;
  std::uintptr_t start = 0;  // of the mapping
  bool locked = false;
  bool dontDump = false;
  bool wipeOnFork = false;
};

// What /proc/self/smaps says about the mapping that holds `address`.
MappingFlags flagsOf(const void* address) {
  const auto target = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  MappingFlags flags;
  bool inside = false;
  std::string line;
  while (std::getline(smaps, line)) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream header(line);
    if (header >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= target && target < end;
      if (inside) flags.start = start;
      flags.found = flags.found || inside;
    } else if (inside && line.rfind("Locked:", 0) == 0) {
      flags.locked = std::stoul(line.substr(7)) > 0;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      flags.dontDump = (line + " ").find(" dd ") != std::string::npos;
      flags.wipeOnFork = (line + " ").find(" wf ") != std::string::npos;
    }
  }
  return flags;
}

// Edits as an entry makes them, checked against std::string doing the same.
TEST(Secret, EditsLikeAStringAcrossGrowth) {
  secret::Secret text;
  std::string expected;
  const std::string block(5000, 'x');  // more than a page: the text moves to larger pages
  auto insert = [&](std::size_t at, const std::string& piece) {
    text.Insert(at, piece);
    expected.insert(std::min(at, expected.size()), piece);
  };
  auto erase = [&](std::size_t at, std::size_t length) {
    text.Erase(at, length);
    if (at < expected.size()) expected.erase(at, length);
  };
  insert(0, "pässword");
  insert(3, "-");
  insert(99, "!");
  erase(0, 2);
  insert(4, block);
  erase(1, 4000);
  erase(text.Size() - 1, 10);
  erase(500, 0);
  EXPECT_EQ(text.View(), expected);
  EXPECT_EQ(std::string(text.CStr()), expected);

  const char* where = text.CStr();
  secret::Secret moved = std::move(text);
  EXPECT_EQ(moved.CStr(), where) << "a move hands the bytes over where they are";
  EXPECT_EQ(moved.View(), expected);
  EXPECT_TRUE(text.Empty());
  EXPECT_STREQ(text.CStr(), "");
}

// Small secrets share the process's one arena; one larger than the arena gets pages of its own.
// Either way the memory is locked and left out of core dumps.
constexpr std::size_t kLargerThanTheArena = 1 << 20;
const std::size_t kSizes[] = {6, 4095, kLargerThanTheArena};

TEST(Secret, LivesInLockedMemoryLeftOutOfCoreDumps) {
  const secret::Secret other("an0ther");
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    const secret::Secret text(std::string(size, 's'));
    const MappingFlags flags = flagsOf(text.CStr());
    ASSERT_TRUE(flags.found);
    EXPECT_TRUE(flags.dontDump);
    if (kLockingWorks) {
      EXPECT_TRUE(text.Locked());
      EXPECT_TRUE(flags.locked);
    }
    EXPECT_EQ(flags.start == flagsOf(other.CStr()).start, size != kLargerThanTheArena);
  }
}

// Where the limit on locked memory refuses the lock (root is not bound by it, so the child gives
// up root first), the secret is still kept, and still left out of core dumps.
TEST(Secret, KeptWhereLockingIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give it up in a child";
  if (!kLockingWorks) GTEST_SKIP() << "AddressSanitizer makes every lock look granted";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_MEMLOCK, &none) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    // The arena, which the child inherits unlocked, and pages of its own.
    for (std::size_t size : kSizes) {
      const std::string content(size, 's');
      const secret::Secret text(content);
      const MappingFlags flags = flagsOf(text.CStr());
      if (text.View() != content || text.Locked() || flags.locked || !flags.dontDump) _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A parameter block is bytes, NULs among them; taking one over leaves zeros where it was.
TEST(Secret, TakesBytesOverAndOverwritesTheSource) {
  const std::string block("\x01\x1c\x06SYSDBA\x1d\x00\x00pw\xff", 15);
  std::string source = block;
  const secret::Secret taken = secret::Secret::Take(source.data(), source.size());
  EXPECT_EQ(taken.View(), block);
  EXPECT_EQ(taken.CStr()[taken.Size()], '\0');
  EXPECT_EQ(source, std::string(block.size(), '\0'));
}

// Every way a secret's bytes leave a place in the arena leaves zeros there. The arena stays
// mapped for the process's life, so the place can still be read.
TEST(Secret, WipedWhereverItsBytesLeave) {
  const std::string content = "s3cret-s3cret";
  const std::pair<const char*, std::function<void(std::optional<secret::Secret>&)>> ways[] = {
      {"destroyed", [](std::optional<secret::Secret>& s) { s.reset(); }},
      {"cleared", [](std::optional<secret::Secret>& s) { s->Clear(); }},
      {"grown out of its room", [](std::optional<secret::Secret>& s) { s->Append(std::string(3000, 'x')); }},
      {"overwritten by a move", [](std::optional<secret::Secret>& s) { *s = secret::Secret("other"); }},
  };
  const secret::Secret neighbour("n");
  for (const auto& [way, leave] : ways) {
    SCOPED_TRACE(way);
    std::optional<secret::Secret> text(std::in_place, content);
    const char* where = text->CStr();
    ASSERT_EQ(flagsOf(where).start, flagsOf(neighbour.CStr()).start) << "not in the arena";
    leave(text);
    EXPECT_TRUE(std::all_of(where, where + content.size(), [](char c) { return c == '\0'; }));
  }
}

// Threads (a host's client has several) taking and giving back room at once, more than the arena
// holds in all: no secret ever shares a byte with another, wherever its room came from.
TEST(Secret, ThreadsNeverShareRoom) {
  std::atomic<int> damaged{0};
  auto work = [&](char mark) {
    std::vector<secret::Secret> held(48);
    for (std::size_t round = 0; round < 10000; ++round) {
      // One secret replaced a round, of a size that takes 1 to 20 of the arena's smallest rooms.
      secret::Secret& text = held[round % held.size()];
      text = secret::Secret(std::string(1 + round * 7 % 1250, mark));
      for (const secret::Secret& each : held) {
        if (each.View().find_first_not_of(mark) != std::string_view::npos ||
            (kLockingWorks && !each.Empty() && !each.Locked())) {
          ++damaged;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (char mark : {'a', 'b', 'c', 'd'}) threads.emplace_back(work, mark);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(damaged.load(), 0);
}

// A child of fork() gets its parent's memory, and needs none of the secrets in it: wherever a
// secret lives, the kernel marks its pages to be wiped on fork (`wf`), the child reads zeros
// there, and the parent's bytes stay as they were.
TEST(Secret, ZeroInAChildOfFork) {
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    const std::string content(size, 's');
    const secret::Secret text(content);
    EXPECT_TRUE(flagsOf(text.CStr()).wipeOnFork);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const char* const bytes = text.CStr();
      _exit(std::all_of(bytes, bytes + size, [](char c) { return c == '\0'; }) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(text.View(), content);
  }
}

// A size whose room, rounded up, would not fit in a size_t is refused as memory that cannot be
// had, and what was held stays as it was: it is never wrapped round to a small room.
TEST(Secret, SizesNearTheLimitAreRefused) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  for (std::size_t size : {kMax, kMax - 4, kMax - 5, kMax - 63, kMax - 64, kMax - 4095, kMax - 4096, kMax / 2 + 1}) {
    SCOPED_TRACE(size);
    EXPECT_THROW(secret::Secret::OfSize(size), std::bad_alloc);
    secret::Secret text("12345");
    // Never read: the size is refused before any byte is.
    EXPECT_THROW(text.Append(std::string_view(text.CStr(), size)), std::bad_alloc);
    EXPECT_THROW(text.Insert(2, std::string_view(text.CStr(), size)), std::bad_alloc);
    EXPECT_EQ(text.View(), "12345");
  }
}

}  // namespace
