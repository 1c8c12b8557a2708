// Secrets in memory of their own, as the kernel reports that memory.
#include "secret/secret.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// AddressSanitizer replaces mlock with a call that locks nothing and reports success.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kLockingWorks = false;
#else
constexpr bool kLockingWorks = true;
#endif

struct MappingFlags {
  bool found = false;
  bool locked = false;
  bool dontDump = false;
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
      flags.found = flags.found || inside;
    } else if (inside && line.rfind("Locked:", 0) == 0) {
      flags.locked = std::stoul(line.substr(7)) > 0;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      flags.dontDump = (line + " ").find(" dd ") != std::string::npos;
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

  secret::Secret moved = std::move(text);
  EXPECT_EQ(moved.View(), expected);
  EXPECT_TRUE(text.Empty());
  EXPECT_STREQ(text.CStr(), "");
}

TEST(Secret, LivesInLockedMemoryLeftOutOfCoreDumps) {
  const secret::Secret text("s3cret");
  const MappingFlags flags = flagsOf(text.CStr());
  ASSERT_TRUE(flags.found);
  EXPECT_TRUE(flags.dontDump);
  if (kLockingWorks) {
    EXPECT_TRUE(text.Locked());
    EXPECT_TRUE(flags.locked);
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
    const secret::Secret text("s3cret");
    const MappingFlags flags = flagsOf(text.CStr());
    _exit(text.View() == "s3cret" && !text.Locked() && !flags.locked && flags.dontDump ? 0 : 1);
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

}  // namespace
