// The dead stack below a frame, as the kernel reports its pages: what calls left there is gone
// after a wipe at whatever depth, pages far below the caller are given back, the wipe writes no page that no call
// used, and it survives a small stack limit. Built twice: against the library as the build makes
// it, and against a copy built with the hardening flags distributions add (stack-clash protection
// among them).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "deep_call.h"
#include "secret/secret.h"
#include "secret/stack_wipe.h"

namespace {

using secret_test::kStackMark;
using secret_test::LeaveAMarkAt;
using secret_test::MarkIsAt;

// The wipe keeps the 256 KiB of stack right below its caller in use for the next call, and gives
// back what lies below that.
constexpr std::size_t kStackKeptInUse = 256 * 1024;
constexpr std::size_t kDeepFrame = 96 * 1024;

// A call deeper than that, as a client's call might be: it leaves a mark at the bottom of a large
// frame, with every page of the frame touched. Returns where the frame began.
[[gnu::noinline]] std::uintptr_t leaveAMarkBelowTheKeptPages() {
  volatile char frame[kStackKeptInUse + kDeepFrame];
  for (std::size_t i = 0; i < sizeof frame; i += 512) frame[i] = 1;
  for (std::size_t i = 0; i < sizeof kStackMark; ++i) frame[i] = kStackMark[i];
  return reinterpret_cast<std::uintptr_t>(&frame[0]);
}

// What a call deeper than the wipe keeps in use left is gone, and the pages below that depth are
// given back: a host that once served such a request keeps no more stack in use for it.
TEST(DeadStack, OverwrittenAndGivenBackBelowTheKeptPages) {
  const std::uintptr_t bottom = leaveAMarkBelowTheKeptPages();
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // The frame's lowest part: far below the kept pages, whatever the calls made here put above it.
  void* const firstPage = reinterpret_cast<void*>((bottom + page - 1) & ~(page - 1));
  const std::size_t pages = kDeepFrame / 2 / page;
  std::vector<unsigned char> resident(pages);
  ASSERT_EQ(mincore(firstPage, pages * page, resident.data()), 0);
  ASSERT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }),
            static_cast<std::ptrdiff_t>(pages));

  // The frame's part 96 KiB to 224 KiB below its top: within the kept pages, whatever the frames of
  // this test and of the wipe itself put between (a few KiB), and outside them were fewer kept.
  void* const keptPage = reinterpret_cast<void*>((bottom + kStackKeptInUse + kDeepFrame - 224 * 1024) & ~(page - 1));
  const std::size_t keptPages = 128 * 1024 / page;
  std::vector<unsigned char> keptResident(keptPages);

  secret::WipeDeadStack();

  ASSERT_EQ(mincore(firstPage, pages * page, resident.data()), 0);
  EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }), 0);
  EXPECT_NE(std::memcmp(reinterpret_cast<const void*>(bottom), kStackMark, sizeof kStackMark), 0);
  ASSERT_EQ(mincore(keptPage, keptPages * page, keptResident.data()), 0);
  EXPECT_EQ(std::count_if(keptResident.begin(), keptResident.end(), [](unsigned char r) { return r & 1; }),
            static_cast<std::ptrdiff_t>(keptPages))
      << "pages within 256 KiB below the caller were given back";
}

// Runs `body` on a thread of its own with a stack of `size` bytes.
void onAThreadWithAStackOf(std::size_t size, const std::function<void()>& body) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, size), 0);
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
}

struct DepthCase {
  const char* label;
  std::size_t depth;
  bool ownThread;  // the main thread's stack grows to its limit; another thread's is one block
};

void PrintTo(const DepthCase& c, std::ostream* out) {
  *out << c.label;
}

class DeadStackDepth : public ::testing::TestWithParam<DepthCase> {};

// Right below the caller's frame, and deeper than any fixed depth a wipe might cover (a client's
// call may go deeper than any measured one): no copy is left, on either kind of stack.
TEST_P(DeadStackDepth, LeavesNoCopy) {
  const DepthCase& c = GetParam();
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &limit), 0);
  if (!c.ownThread && limit.rlim_cur < 2 * c.depth) GTEST_SKIP() << "the stack's limit is below " << 2 * c.depth;
  bool left = true;
  const auto callAndWipe = [&] {
    const std::uintptr_t mark = LeaveAMarkAt(c.depth);
    if (!MarkIsAt(mark)) return;  // nothing was left to find
    secret::WipeDeadStack();
    left = MarkIsAt(mark);
  };
  if (c.ownThread) {
    onAThreadWithAStackOf(1024 * 1024, callAndWipe);
  } else {
    callAndWipe();
  }
  EXPECT_FALSE(left);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeadStackDepth,
                         ::testing::Values(DepthCase{"RightBelowTheCaller", 1536, false},
                                           DepthCase{"DeeperThan256KiB", 384 * 1024, false},
                                           DepthCase{"RightBelowTheCallerOnAThread", 1536, true},
                                           DepthCase{"DeeperThan256KiBOnAThread", 384 * 1024, true}),
                         [](const auto& param) { return std::string(param.param.label); });

long minorFaultsOfThisThread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// A wipe writes only pages that a call since the last wipe has used: it faults none in, whatever
// was used before it. (A region reserved on the stack is probed page by page under stack-clash
// protection: every page of it would be written, and given back, on every wipe.)
TEST(DeadStack, WritesOnlyThePagesACallUsed) {
  LeaveAMarkAt(kDeepFrame);
  secret::WipeDeadStack();
  for (const std::size_t depth : {std::size_t{0}, std::size_t{8 * 1024}, kDeepFrame}) {
    SCOPED_TRACE(depth);
    if (depth > 0) LeaveAMarkAt(depth);
    const long before = minorFaultsOfThisThread();
    secret::WipeDeadStack();
    EXPECT_EQ(minorFaultsOfThisThread() - before, 0);
  }
}

// Under a small stack limit (an embedded attach needs less than 64 KiB), set before the program
// starts as `ulimit -s` sets it, the wipe stays within the stack and leaves no copy.
class DeadStackLimit : public ::testing::TestWithParam<rlim_t> {};

TEST_P(DeadStackLimit, SurvivedAndNoCopyLeft) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{GetParam(), GetParam()};
    if (setrlimit(RLIMIT_STACK, &limit) != 0) _exit(126);
    execl(FBCC_WIPE_UNDER_LIMIT, FBCC_WIPE_UNDER_LIMIT, nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the mark was left";
}

INSTANTIATE_TEST_SUITE_P(Limits, DeadStackLimit, ::testing::Values(rlim_t{128 * 1024}, rlim_t{256 * 1024}),
                         [](const auto& param) { return std::to_string(param.param / 1024) + "KiB"; });

}  // namespace
