// Keeping the program's one secret, the database password, inside the program. From where it
// enters (the prompt's entry, ISC_PASSWORD) to the parameter block handed to the client it is only
// ever held in a Secret: memory that is locked (never swapped out), left out of core dumps, and
// wiped before it is given back. What is left outside is taken over and overwritten at once (the
// environment, the client's parameter-block builder). The Firebird client runs in a process of its
// own (hostlink/), which takes the password over the same way.
#pragma once

#include <cstddef>
#include <string_view>

namespace secret {

// Bytes held in the process's one secret arena (mapped, locked and left out of core dumps once, for
// every Secret), or in pages of their own when the arena has no room for them: locked in memory
// where the system allows it (RLIMIT_MEMLOCK), ordinary memory otherwise; marked to be left out of
// core dumps; and wiped whenever the content moves or goes. Safe to use from several threads.
// Unlike std::string it never keeps the bytes inside the object itself (no small-string buffer), so
// moving or destroying one leaves no copy behind. Any byte may be held (a parameter block too), and
// a NUL always follows the last one.
class Secret {
public:
  Secret() = default;
  explicit Secret(std::string_view text) { Append(text); }
  // Copies `size` bytes at `source` and overwrites them there: for a copy that someone else owns
  // and would free without wiping.
  static Secret Take(void* source, std::size_t size);
  // `size` zero bytes: room to receive into.
  static Secret OfSize(std::size_t size);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { release(); }

  std::string_view View() const { return {data_ ? data_ : "", size_}; }
  // Always NUL-terminated.
  const char* CStr() const { return data_ ? data_ : ""; }
  // The bytes, to write into in place; null while empty.
  char* Data() { return data_; }
  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  // Inserts text at a byte offset (clamped to the end); growing moves the text into new room and
  // wipes the old one.
  void Insert(std::size_t offset, std::string_view text);
  void Append(std::string_view text) { Insert(size_, text); }
  // Removes `length` bytes from `offset` and wipes what is left beyond the new end.
  void Erase(std::size_t offset, std::size_t length);
  // Wipes the text and gives its room back.
  void Clear() { release(); }

  // Whether the memory could be locked; false where the limit on locked memory refused it.
  bool Locked() const { return locked_; }

private:
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // bytes of room, from the arena or mapped
  bool locked_ = false;
};

// Takes a variable's value out of the environment: copies it, overwrites the original in place
// (which is also what /proc/PID/environ shows) and removes the variable. Nothing when it is unset
// or empty. Only for a program that starts no other thread yet and starts no child.
Secret TakeFromEnvironment(const char* name);

// Stops the kernel from writing a core file of this process and keeps other processes of the
// same user from reading its memory and environment (ptrace, /proc/PID/mem, /proc/PID/environ).
// False when the system refused; the program then goes on as it is.
bool MakeProcessUndumpable();

}  // namespace secret
