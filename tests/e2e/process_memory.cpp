/*
 * Searches another process's memory for a byte string. The mappings are parsed from smaps first,
 * then each readable one is copied whole out of /proc/PID/mem and scanned, and each match takes on
 * its mapping's name and flags. The list is a snapshot, so the target may map or unmap memory
 * before the reads. Failing to open either file throws, so an empty result never stands for a
 * process that could not be opened.
 */
#include "e2e/process_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace fbcc::test {

namespace {

// Covers start up to but not including end; locked and dontDump keep their defaults until the
// lines after the header set them.
struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool readable = false;
  std::string name;
  bool locked = false;
  bool dontDump = false;
};

// smaps lists each mapping's header line (as in maps), then "Key: value" lines.
std::vector<Mapping> readMappings(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  if (!smaps) throw std::runtime_error("cannot read the smaps of process " + std::to_string(pid));
  std::vector<Mapping> mappings;
  std::string line;
  while (std::getline(smaps, line)) {
    const auto colon = line.find(':');
    const auto dash = line.find('-');
    // A header such as "7f00-7f10 r--p 00000000 08:01" has its dash before any colon; in a "Key:
    // value" line the colon comes first.
    if (dash != std::string::npos && (colon == std::string::npos || dash < colon) &&
        std::isxdigit(static_cast<unsigned char>(line[0]))) {
      std::istringstream header(line);
      std::string range, perms, offset, device, inode, name;
      header >> range >> perms >> offset >> device >> inode;
      std::getline(header >> std::ws, name);
      Mapping m;
      m.start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
      m.end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
      m.readable = perms[0] == 'r';
      m.name = name;
      mappings.push_back(m);
    } else if (!mappings.empty() && line.rfind("Locked:", 0) == 0) {
      mappings.back().locked = std::stoul(line.substr(7)) > 0;
    } else if (!mappings.empty() && line.rfind("VmFlags:", 0) == 0) {
      // The added space lets " dd " match even as the last flag.
      mappings.back().dontDump = (line + " ").find(" dd ") != std::string::npos;
    }
  }
  return mappings;
}

}  // namespace

std::vector<MemoryHit> findInMemory(pid_t pid, std::string_view needle) {
  const std::vector<Mapping> mappings = readMappings(pid);
  const int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the memory of process " + std::to_string(pid));
  std::vector<MemoryHit> hits;
  std::string chunk;
  for (const Mapping& m : mappings) {
    // [vvar] and the like refuse reads; what cannot be read cannot hold a copy of ours either.
    if (!m.readable || m.name == "[vvar]" || m.name == "[vsyscall]") continue;
    chunk.resize(m.end - m.start);
    const ssize_t got = pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(m.start));
    if (got <= 0) continue;
    // The buffer is reused, so bytes past the count read may be an earlier mapping's.
    const std::string_view view(chunk.data(), static_cast<std::size_t>(got));
    const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
    // Advancing by one byte also finds overlapping matches: "aa" in "aaa" gives offsets 0 and 1.
    for (auto it = std::search(view.begin(), view.end(), searcher); it != view.end();
         it = std::search(it + 1, view.end(), searcher)) {
      hits.push_back({m.start + static_cast<std::uintptr_t>(it - view.begin()), m.name, m.locked, m.dontDump});
    }
  }
  close(fd);
  return hits;
}

std::ostream& operator<<(std::ostream& os, const MemoryHit& hit) {
  os << "0x" << std::hex << hit.address << std::dec << " in " << (hit.mapping.empty() ? "[anonymous]" : hit.mapping);
  if (hit.locked) os << " (locked)";
  if (hit.dontDump) os << " (not dumped)";
  return os;
}

}  // namespace fbcc::test
