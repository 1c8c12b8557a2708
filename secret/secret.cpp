#include "secret/secret.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

namespace secret {

namespace {

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Sizes are asked for by whoever holds a secret (a length read off a socket, say): one whose room
// would not fit in a size_t cannot be had, and is refused as any memory that cannot be had is,
// rather than wrapped round to a small one.
std::size_t sum(std::size_t a, std::size_t b) {
  std::size_t total = 0;
  if (__builtin_add_overflow(a, b, &total)) throw std::bad_alloc();
  return total;
}

std::size_t roundUp(std::size_t bytes, std::size_t unit) {
  return sum(bytes, unit - 1) / unit * unit;
}

// Secret pages are left out of core dumps, and a child of fork() finds them zero: it gets the
// memory of every thread of its parent, while it needs none of the secrets (a child that execs
// loses the memory anyway). Neither can fail for a private anonymous mapping but on a kernel that
// knows no such advice (wiping on fork came with Linux 4.14).
void keepToThisProcess(void* address, std::size_t size) {
  madvise(address, size, MADV_DONTDUMP);
  madvise(address, size, MADV_WIPEONFORK);
}

struct Pages {
  char* data = nullptr;
  std::size_t size = 0;
  bool locked = false;
};

// Locks the pages of a range as they are first touched, so that room nobody has written to yet
// takes no memory; whatever is written lands in a locked page all the same. Kernels before 4.4
// know no such lock and get the whole range locked at once.
bool lockRange(void* address, std::size_t size) {
  return mlock2(address, size, MLOCK_ONFAULT) == 0 || (errno == EINVAL && mlock(address, size) == 0);
}

// At least `bytes` in pages of their own.
Pages mapPages(std::size_t bytes) {
  const std::size_t size = roundUp(bytes, pageSize());
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) throw std::bad_alloc();
  keepToThisProcess(address, size);
  // It cannot fail but for the lock's limit; without a lock the text may reach the swap area,
  // which is still better than refusing the password.
  const bool locked = mlock(address, size) == 0;
  return {static_cast<char*>(address), size, locked};
}

void unmapPages(char* data, std::size_t size, bool locked) {
  explicit_bzero(data, size);
  if (locked) munlock(data, size);
  munmap(data, size);
}

// The room every secret of the process takes its bytes from: mapped, locked and left out of core
// dumps once, the way the secure heaps of cryptographic libraries are. Secrets come and go with
// every request to a client host, a few each way; pages of their own cost five system calls a
// secret, and the unmap stops every CPU that runs a thread of the process to flush its TLB (in a
// host, the client's threads). Whatever is given back is wiped first, so every free byte is zero.
// Secrets larger than what is free get pages of their own, as all did before.
class Arena {
public:
  static constexpr std::size_t kSize = 32 * 1024;
  static constexpr std::size_t kSlot = 64;

  // Never destroyed: a secret may outlive every static object (a thread's, one of another file).
  static Arena& Instance() {
    static Arena& arena = *new Arena;
    return arena;
  }

  // Room for at least `bytes`, or no room when the arena has not that much free.
  Pages Take(std::size_t bytes) {
    if (!base_ || bytes > kSize) return {};
    const std::size_t count = std::max<std::size_t>(1, (bytes + kSlot - 1) / kSlot);
    if (count > kSlots) return {};
    std::lock_guard lock(mutex_);
    // A child of fork() inherits the memory but not its lock: it locks anew, under its own limit.
    if (relockPending_) {
      relockPending_ = false;
      locked_ = lockRange(base_, kSize);
    }
    std::size_t run = 0;
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
      run = used_[slot] ? 0 : run + 1;
      if (run == count) {
        const std::size_t first = slot + 1 - count;
        for (std::size_t i = first; i <= slot; ++i) used_[i] = true;
        return {base_ + first * kSlot, count * kSlot, locked_};
      }
    }
    return {};
  }

  bool Holds(const char* data) const { return base_ && data >= base_ && data < base_ + kSize; }

  // Wipes the room and makes it free.
  void Give(char* data, std::size_t size) {
    explicit_bzero(data, size);
    const auto first = static_cast<std::size_t>(data - base_) / kSlot;
    std::lock_guard lock(mutex_);
    for (std::size_t i = first; i < first + size / kSlot; ++i) used_[i] = false;
  }

private:
  static constexpr std::size_t kSlots = kSize / kSlot;

  // Between two pages that may not be touched, so that running over either end of the arena
  // faults instead of reading or writing a neighbour's memory.
  Arena() {
    const std::size_t guard = pageSize();
    void* address = mmap(nullptr, kSize + 2 * guard, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) return;  // every secret gets pages of its own, as before
    char* base = static_cast<char*>(address) + guard;
    if (mprotect(base, kSize, PROT_READ | PROT_WRITE) != 0) {
      munmap(address, kSize + 2 * guard);
      return;
    }
    keepToThisProcess(base, kSize);
    locked_ = lockRange(base, kSize);
    base_ = base;
    // Held across fork(), so that the child's copy is never left locked by a thread it lacks.
    pthread_atfork([] { Instance().mutex_.lock(); }, [] { Instance().mutex_.unlock(); },
                   [] {
                     Instance().mutex_.unlock();
                     Instance().relockPending_ = true;
                   });
  }

  std::mutex mutex_;
  char* base_ = nullptr;
  bool locked_ = false;
  bool relockPending_ = false;
  std::bitset<kSlots> used_;
};

// At least `bytes`, from the arena where it has room, in pages of their own otherwise.
Pages take(std::size_t bytes) {
  Pages room = Arena::Instance().Take(bytes);
  return room.data ? room : mapPages(bytes);
}

void give(char* data, std::size_t size, bool locked) {
  Arena& arena = Arena::Instance();
  if (arena.Holds(data)) {
    arena.Give(data, size);
  } else {
    unmapPages(data, size, locked);
  }
}

}  // namespace

Secret::Secret(Secret&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      locked_(std::exchange(other.locked_, false)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

void Secret::release() {
  if (data_) give(data_, capacity_, locked_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  locked_ = false;
}

void Secret::Insert(std::size_t offset, std::string_view text) {
  if (text.empty()) return;
  offset = std::min(offset, size_);
  const std::size_t newSize = sum(size_, text.size());
  const std::size_t needed = sum(newSize, 1);
  if (needed > capacity_) {
    // Room that is mapped is far less than half of what a size_t counts.
    Pages pages = take(std::max(needed, capacity_ * 2));
    if (data_) std::memcpy(pages.data, data_, size_);
    if (data_) give(data_, capacity_, locked_);
    data_ = pages.data;
    capacity_ = pages.size;
    locked_ = pages.locked;
  }
  std::memmove(data_ + offset + text.size(), data_ + offset, size_ - offset);
  std::memcpy(data_ + offset, text.data(), text.size());
  size_ = newSize;
  data_[size_] = '\0';
}

void Secret::Erase(std::size_t offset, std::size_t length) {
  if (offset >= size_) return;
  length = std::min(length, size_ - offset);
  std::memmove(data_ + offset, data_ + offset + length, size_ - offset - length);
  explicit_bzero(data_ + size_ - length, length);
  size_ -= length;
}

Secret Secret::Take(void* source, std::size_t size) {
  Secret taken{std::string_view(static_cast<const char*>(source), size)};
  explicit_bzero(source, size);
  return taken;
}

Secret Secret::OfSize(std::size_t size) {
  Secret room;
  if (size == 0) return room;
  Pages pages = take(sum(size, 1));  // fresh pages are zero, and so is the arena's free room
  room.data_ = pages.data;
  room.capacity_ = pages.size;
  room.locked_ = pages.locked;
  room.size_ = size;
  return room;
}

Secret TakeFromEnvironment(const char* name) {
  char* value = std::getenv(name);
  if (!value || !*value) return {};
  // Overwritten in place: that is also what /proc/PID/environ shows.
  Secret taken = Secret::Take(value, std::strlen(value));
  unsetenv(name);
  return taken;
}

bool MakeProcessUndumpable() {
  return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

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
// they run (AddressSanitizer's mincore takes over 2 KiB), onto pages the wipe keeps in use.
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
    const std::uintptr_t page = pageSize();
    floor = (reinterpret_cast<std::uintptr_t>(address) + page - 1) & ~(page - 1);
    floorLimit = limit.rlim_cur;
  }
  return floor;
}

bool pageIsMapped(std::uintptr_t page) {
  unsigned char resident = 0;
  return mincore(at(page), pageSize(), &resident) == 0;
}

// The lowest page of [floor, high) from which on everything up to `high` is mapped: where the
// stack's mapping ends, the deepest the stack has ever been. Nothing lies mapped between the floor
// and that end (the floor is never below the mapping under the stack), so it is found by halves.
std::uintptr_t lowestMappedPage(std::uintptr_t floor, std::uintptr_t high) {
  if (pageIsMapped(floor)) return floor;
  const std::uintptr_t page = pageSize();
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
  const std::uintptr_t page = pageSize();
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
  const std::uintptr_t page = pageSize();
  if (mappingEnd < *floor || mappingEnd >= room || (mappingEnd > *floor && pageIsMapped(mappingEnd - page))) {
    mappingEnd = lowestMappedPage(*floor, room);
  }
  wipeResident(mappingEnd, room, room - std::min<std::uintptr_t>(room, kStackKeptInUse));
}

}  // namespace secret
