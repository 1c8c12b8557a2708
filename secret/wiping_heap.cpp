// Everything the program's C++ code gives back to the heap is overwritten first. The password
// passes through ordinary strings and containers on its way to the client (a parameter list, the
// parameter block, the copies a call takes along to its thread), and a string that grows leaves
// its old buffer behind; wiping every release covers each such copy, also in code written later.
// The cost is one pass over each freed block, small beside what the program allocates.
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {
void wipeAndFree(void* block) noexcept {
  if (!block) return;
  explicit_bzero(block, malloc_usable_size(block));
  std::free(block);
}
}  // namespace

void operator delete(void* block) noexcept {
  wipeAndFree(block);
}
void operator delete[](void* block) noexcept {
  wipeAndFree(block);
}
void operator delete(void* block, std::size_t) noexcept {
  wipeAndFree(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  wipeAndFree(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  wipeAndFree(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  wipeAndFree(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
  wipeAndFree(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
  wipeAndFree(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  wipeAndFree(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  wipeAndFree(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  wipeAndFree(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  wipeAndFree(block);
}
