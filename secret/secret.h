// Keeping the program's one secret, the database password, inside the program: in memory that is
// locked (never swapped out), left out of core dumps, and wiped before it is given back; and
// wiping the copies that ordinary code leaves behind (strings, stacks, the environment).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace secret {

// Text held in pages of its own, mapped for it alone: locked in memory where the system allows it
// (RLIMIT_MEMLOCK), ordinary memory otherwise; marked to be left out of core dumps; and wiped
// whenever its content moves or goes. Unlike std::string it never keeps the text inside the
// object itself (no small-string buffer), so moving or destroying one leaves no copy behind.
class Secret {
public:
  Secret() = default;
  explicit Secret(std::string_view text) { Append(text); }
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { release(); }

  std::string_view View() const { return {data_ ? data_ : "", size_}; }
  // Always NUL-terminated.
  const char* CStr() const { return data_ ? data_ : ""; }
  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  // Inserts text at a byte offset (clamped to the end); growing moves the text into new pages and
  // wipes the old ones.
  void Insert(std::size_t offset, std::string_view text);
  void Append(std::string_view text) { Insert(size_, text); }
  // Removes `length` bytes from `offset` and wipes what is left beyond the new end.
  void Erase(std::size_t offset, std::size_t length);
  // Wipes the text and gives the pages back.
  void Clear() { release(); }

  // Whether the pages could be locked; false where the limit on locked memory refused it.
  bool Locked() const { return locked_; }

private:
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // bytes mapped
  bool locked_ = false;
};

// Overwrites a string's characters, including what lies beyond its length in its buffer, and
// empties it: clear() alone leaves the text in place.
void Wipe(std::string& text);

// Overwrites the stack below the caller's frame, where functions that have returned leave their
// locals (short strings are kept on the stack, and so is what a library copied there). Call it
// on the thread that made the calls, once they are back.
void WipeStack();

// Takes a variable's value out of the environment: copies it, overwrites the original in place
// (which is also what /proc/PID/environ shows) and removes the variable. Nothing when it is unset
// or empty. Only for a program that starts no other thread yet and starts no child.
Secret TakeFromEnvironment(const char* name);

// Stops the kernel from writing a core file of this process and keeps other processes of the
// same user from reading its memory and environment (ptrace, /proc/PID/mem, /proc/PID/environ).
// False when the system refused; the program then goes on as it is.
bool MakeProcessUndumpable();

}  // namespace secret
