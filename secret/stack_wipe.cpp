#include "secret/stack_wipe.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "secret/page_size.h"

namespace secret {

namespace {

// The stack below a frame is reached through its addresses, from frames above it, and never
// reserved with alloca or a large local array: a build with stack-clash protection (the hardening
// default of several distributions) probes such a reservation page by page, which would write and
// release every page of it on every wipe, and a reservation deeper than the stack's limit would
// crash. Writing below the stack pointer is safe for memory that no live frame holds: a signal
// handler's frame lives there only while the handler runs, and nothing here writes meanwhile.
// While the wipe writes, only its own frame and explicit_bzero's lie between the frame that calls
// it and what is written: kRoom is far more than those need at any optimisation level, and small
// enough for stack-clash protection never to probe a frame of it. Its other calls go deeper while
// they run (AddressSanitizer's mincore takes more than kRoom), onto pages the wipe keeps in use.
// AddressSanitizer is kept out of these functions so that the room stays on the stack.
constexpr std::size_t kRoom = 2048;
constexpr std::size_t kChunkPages = 256;

void* at(std::uintptr_t address) {
  return reinterpret_cast<void*>(address);
}

// The lowest address the calling thread's stack can take: for the main thread, the top of its
// mapping less its size limit (RLIMIT_STACK), and never below the mapping under it; for any other
// thread, the start of the block it was given. glibc's pthread_getattr_np works both out (for the
// main thread from /proc/self/maps and the limit); the answer is kept for the thread until the
// limit changes. Nothing when the system does not say.
std::optional<std::uintptr_t> stackFloor() {
  thread_local std::uintptr_t floor = 0;
  thread_local rlim_t floorLimit = 0;
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0) return std::nullopt;
  if (floor == 0 || limit.rlim_cur != floorLimit) {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return std::nullopt;
    void* address = nullptr;
    std::size_t size = 0;
    const int got = pthread_attr_getstack(&attributes, &address, &size);
    pthread_attr_destroy(&attributes);
    if (got != 0 || address == nullptr) return std::nullopt;
    const std::uintptr_t page = PageSize();
    floor = (reinterpret_cast<std::uintptr_t>(address) + page - 1) & ~(page - 1);
    floorLimit = limit.rlim_cur;
  }
  return floor;
}

bool pageIsMapped(std::uintptr_t page) {
  unsigned char resident = 0;
  return mincore(at(page), PageSize(), &resident) == 0;
}

// The lowest page of [floor, high) from which on everything up to `high` is mapped: where the
// stack's mapping ends, the deepest the stack has ever been. Nothing lies mapped between the floor
// and that end (the floor is never below the mapping under the stack), so it is found by halves.
std::uintptr_t lowestMappedPage(std::uintptr_t floor, std::uintptr_t high) {
  if (pageIsMapped(floor)) return floor;
  const std::uintptr_t page = PageSize();
  std::uintptr_t mapped = high & ~(page - 1);
  std::uintptr_t unmapped = floor;
  while (mapped - unmapped > page) {
    const std::uintptr_t middle = unmapped + (mapped - unmapped) / page / 2 * page;
    (pageIsMapped(middle) ? mapped : unmapped) = middle;
  }
  return mapped;
}

// Writes zeros over the pages of [low, high), all of it mapped, that hold something, and releases
// those of them wholly below `keep`. No frame that is live while this runs may lie within it.
__attribute__((noinline, no_sanitize("address"))) void wipeResident(std::uintptr_t low, std::uintptr_t high,
                                                                    std::uintptr_t keep) {
  const std::uintptr_t page = PageSize();
  const std::uintptr_t releaseTop = std::min(keep, high) & ~(page - 1);
  unsigned char resident[kChunkPages];
  std::uintptr_t lowestWritten = releaseTop;
  for (std::uintptr_t bottom = (high + page - 1) & ~(page - 1); bottom > low;) {
    const std::uintptr_t chunk = std::max(bottom - std::min<std::uintptr_t>(bottom, kChunkPages * page), low);
    if (mincore(at(chunk), bottom - chunk, resident) != 0) return;
    for (std::uintptr_t i = 0; i < (bottom - chunk) / page; ++i) {
      if ((resident[i] & 1) == 0) continue;
      const std::uintptr_t from = std::max(chunk + i * page, low);
      explicit_bzero(at(from), std::min(chunk + (i + 1) * page, high) - from);
      lowestWritten = std::min(lowestWritten, chunk + i * page);
    }
    bottom = chunk;
  }
  // Released pages read as zeros when next touched.
  const std::uintptr_t releaseLow = std::max(lowestWritten, (low + page - 1) & ~(page - 1));
  if (releaseTop > releaseLow) madvise(at(releaseLow), releaseTop - releaseLow, MADV_DONTNEED);
}

// The top of the dead region, right below the caller's frame, is this frame's room: the calls
// made from here put their frames below it while they write it. Says where the room began.
__attribute__((noinline, no_sanitize("address"))) void wipeRoom(std::uintptr_t& low) {
  unsigned char room[kRoom];
  low = reinterpret_cast<std::uintptr_t>(room);
  // Its pages are kept in use: the room lies right below a live frame, on pages every call uses.
  explicit_bzero(room, sizeof room);
}

}  // namespace

// First the room right below this frame, from a frame that holds it; then, from this frame, whose
// calls stay within the room or on pages kept in use, everything below the room. Where the stack's
// mapping ends is kept for the thread (a stack's mapping never shrinks) and looked for again only
// when the page below it has been mapped since: a wipe takes three system calls unless a call went
// deeper than any before it.
[[gnu::noinline]] void WipeDeadStack() {
  std::uintptr_t room = 0;
  wipeRoom(room);
  const std::optional<std::uintptr_t> floor = stackFloor();
  if (!floor || *floor >= room) return;
  thread_local std::uintptr_t mappingEnd = 0;
  const std::uintptr_t page = PageSize();
  if (mappingEnd < *floor || mappingEnd >= room || (mappingEnd > *floor && pageIsMapped(mappingEnd - page))) {
    mappingEnd = lowestMappedPage(*floor, room);
  }
  wipeResident(mappingEnd, room, room - std::min<std::uintptr_t>(room, kStackKeptInUse));
}

}  // namespace secret
