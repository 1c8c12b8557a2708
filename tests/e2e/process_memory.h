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

// Every place in the process's memory where `needle` occurs.
std::vector<MemoryHit> findInMemory(pid_t pid, std::string_view needle);

std::ostream& operator<<(std::ostream& os, const MemoryHit& hit);

}  // namespace fbcc::test
