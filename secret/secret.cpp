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

#include "secret/page_size.h"

namespace secret {

namespace {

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
  const std::size_t size = roundUp(bytes, PageSize());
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
// Secrets larger than what is free get pages of their own.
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
    const std::size_t guard = PageSize();
    void* address = mmap(nullptr, kSize + 2 * guard, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) return;  // every secret then gets pages of its own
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

}  // namespace secret
