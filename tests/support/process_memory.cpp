/*
 * Searches the readable memory of another process for a byte string and reports where each copy
 * lies, in which mapping, and whether that mapping is locked or kept out of core dumps. A scan
 * stops the process, parses its smaps into a list of mappings, reads them through /proc/PID/mem
 * and searches the bytes. The process stays stopped from before the list is read until the scan
 * returns or throws, since a running process could change its mappings meanwhile. Ranges that
 * cannot be read are collected and thrown together in place of the hits.
 */
#include "support/process_memory.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fbcc::test {

namespace {

// One mapping, from start up to but not including end, so the size is end - start.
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
    // A header such as "7f10-7f20 r--p 0 08:01 5 /lib/x" has its dash before the first colon,
    // while a "Locked:" line has its colon first.
    if (dash != std::string::npos && (colon == std::string::npos || dash < colon) &&
        std::isxdigit(static_cast<unsigned char>(line[0]))) {
      std::istringstream header(line);
      std::string range, perms, offset, device, inode, name;
      header >> range >> perms >> offset >> device >> inode;
      // Takes the rest of the line, so a file name with spaces stays whole; an anonymous mapping
      // leaves the name empty.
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
      // The added space lets " dd " match when the flag stands last on the line.
      mappings.back().dontDump = (line + " ").find(" dd ") != std::string::npos;
    }
  }
  return mappings;
}

// Holds the process stopped for its lifetime. SIGSTOP takes effect on the way back from the
// kernel, so the scan waits until every thread is seen stopped.
class Stopped {
public:
  explicit Stopped(pid_t pid) : pid_(pid) {
    if (kill(pid_, SIGSTOP) != 0) throw std::runtime_error("cannot stop process " + std::to_string(pid_));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!allStopped()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        // The destructor does not run when the constructor throws, so the process has to be
        // continued here.
        kill(pid_, SIGCONT);
        throw std::runtime_error("process " + std::to_string(pid_) + " did not stop within 5 s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Stopped() { kill(pid_, SIGCONT); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

private:
  // Every thread's state in /proc/PID/task/TID/stat is 't' or 'T'.
  bool allStopped() const {
    std::error_code error;
    const std::string task = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(task, error)) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The thread's name may contain ')' itself, so the last one marks its end; the state letter
      // follows after one space.
      const auto close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size()) continue;  // the thread has ended
      const char state = line[close + 2];
      if (state != 'T' && state != 't') return false;
    }
    if (error) throw std::runtime_error("cannot list the threads of process " + std::to_string(pid_));
    return true;
  }

  pid_t pid_;
};

}  // namespace

std::vector<MemoryHit> findInMemory(pid_t pid, std::string_view needle) {
  const Stopped stopped(pid);
  const std::vector<Mapping> mappings = readMappings(pid);
  const int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the memory of process " + std::to_string(pid));
  std::vector<MemoryHit> hits;
  std::ostringstream unread;
  std::string chunk;
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  for (const Mapping& m : mappings) {
    // The kernel's own pages for the vDSO's data ([vvar], and [vvar_vclock] on newer kernels)
    // and the legacy [vsyscall] page refuse reads through /proc/PID/mem; they hold nothing the
    // process wrote.
    if (!m.readable || m.name.starts_with("[vvar") || m.name == "[vsyscall]") continue;
    // The buffer holds the whole mapping, so a copy that spans two pages or two reads is still
    // found.
    chunk.resize(m.end - m.start);
    std::size_t got = 0;
    while (got < chunk.size()) {
      const ssize_t k = pread(fd, chunk.data() + got, chunk.size() - got, static_cast<off_t>(m.start + got));
      if (k <= 0) {
        unread << "\n  0x" << std::hex << m.start + got << "-0x" << m.end << std::dec << " of "
               << (m.name.empty() ? "[anonymous]" : m.name) << ": " << (k < 0 ? std::strerror(errno) : "end of file");
        break;
      }
      got += static_cast<std::size_t>(k);
    }
    // Limited to the bytes really read, because the rest of the buffer may still hold data from
    // the mapping before.
    const std::string_view view(chunk.data(), got);
    // Each search resumes one byte after the last hit, so overlapping copies count: "aa" in "aaa"
    // is found at offsets 0 and 1.
    for (auto it = std::search(view.begin(), view.end(), searcher); it != view.end();
         it = std::search(it + 1, view.end(), searcher)) {
      hits.push_back({m.start + static_cast<std::uintptr_t>(it - view.begin()), m.name, m.locked, m.dontDump});
    }
  }
  // Closed before the throw below, as no object owns this descriptor.
  close(fd);
  if (!unread.str().empty()) {
    throw std::runtime_error("readable memory of process " + std::to_string(pid) +
                             " could not be read:" + unread.str());
  }
  return hits;
}

std::ostream& operator<<(std::ostream& os, const MemoryHit& hit) {
  // std::dec undoes std::hex, which would otherwise stay set on the caller's stream.
  os << "0x" << std::hex << hit.address << std::dec << " in " << (hit.mapping.empty() ? "[anonymous]" : hit.mapping);
  if (hit.locked) os << " (locked)";
  if (hit.dontDump) os << " (not dumped)";
  return os;
}

}  // namespace fbcc::test
