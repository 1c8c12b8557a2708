#include "secret/secret.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace secret {

namespace {

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

struct Pages {
  char* data = nullptr;
  std::size_t size = 0;
  bool locked = false;
};

// At least `bytes` in pages of their own.
Pages mapPages(std::size_t bytes) {
  const std::size_t size = (bytes + pageSize() - 1) / pageSize() * pageSize();
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) throw std::bad_alloc();
  // Neither can fail for a private anonymous mapping but for the lock's limit; without a lock the
  // text may reach the swap area, which is still better than refusing the password.
  madvise(address, size, MADV_DONTDUMP);
  const bool locked = mlock(address, size) == 0;
  return {static_cast<char*>(address), size, locked};
}

void unmapPages(char* data, std::size_t size, bool locked) {
  explicit_bzero(data, size);
  if (locked) munlock(data, size);
  munmap(data, size);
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
  if (data_) unmapPages(data_, capacity_, locked_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  locked_ = false;
}

void Secret::Insert(std::size_t offset, std::string_view text) {
  if (text.empty()) return;
  offset = std::min(offset, size_);
  const std::size_t newSize = size_ + text.size();
  if (newSize + 1 > capacity_) {
    Pages pages = mapPages(std::max(newSize + 1, capacity_ * 2));
    if (data_) std::memcpy(pages.data, data_, size_);
    if (data_) unmapPages(data_, capacity_, locked_);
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
  Pages pages = mapPages(size + 1);  // fresh anonymous pages are zero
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
