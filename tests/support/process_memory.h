// What another process holds in memory, read from outside as root can: every readable mapping of
// /proc/PID/mem, with what /proc/PID/smaps says about each.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace fbcc::test {

struct MemoryHit {
  std::uintptr_t address = 0;
  std::string mapping;    // "[heap]", "[stack]", a file, or "" for an anonymous mapping
  bool locked = false;    // the mapping is locked in memory (smaps: Locked > 0 kB)
  bool dontDump = false;  // the mapping is left out of core dumps (smaps VmFlags: dd)
};

// Every place in the process's memory where `needle` occurs. The process is stopped (SIGSTOP)
// for the scan, so that no copy moves from a part not yet read to one already read, and
// continued after. Throws std::runtime_error where a readable mapping cannot be read in full: a
// scan that skipped memory could not say that a copy is nowhere.
std::vector<MemoryHit> findInMemory(pid_t pid, std::string_view needle);

std::ostream& operator<<(std::ostream& os, const MemoryHit& hit);

}  // namespace fbcc::test
