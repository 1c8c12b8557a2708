/*
 * Starts programs with posix_spawnp, feeds and captures their standard streams and cleans up after
 * them, beside small helpers for temporary folders, files, random strings and /proc. One-shot runs
 * and background children share a launch path: descriptors are copied to high numbers, dup2
 * actions are queued in a SpawnSetup, and spawn builds the argument and environment arrays. A
 * one-shot run then alternates between waitpid and poll until the child has ended and its streams
 * are finished or given up. A background child keeps its wait status once reaped, and every later
 * call relies on that to leave the old pid alone.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace fbcc::test {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throwErrno(const std::string& what, int err = errno) {
  throw std::system_error(err, std::generic_category(), what);
}

// Owns one descriptor, with -1 for none. Moving leaves the source at -1, so a descriptor has one
// owner to close it, also when an exception unwinds a half-finished setup.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

// The environment block for a child: the test process's own, with the overrides applied.
std::vector<std::string> buildEnvironment(const EnvOverrides& overrides) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first '=', since a value may hold more of them: "A=b=c" gives the name A and
    // the value "b=c". An entry without '=' is dropped.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, value] : overrides) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into the strings' own buffers, so the vector passed in must outlive the result
// and stay unchanged. The null at the end marks where the array stops for exec.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawn's dup2 of a descriptor onto its own number would keep FD_CLOEXEC on older glibc;
// moving every source above the range of target numbers avoids that case altogether.
int highCopy(int fd) {
  // Takes the lowest free number from 64 up. The copy is close-on-exec, so the child keeps only
  // the dup2 target, which does not inherit that flag.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 64);
  if (copy < 0) throwErrno("fcntl(F_DUPFD_CLOEXEC)");
  return copy;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // A group of its own lets a timeout kill grandchildren too; default signal handling and an
    // empty mask undo whatever the test process (or a loaded client library) has installed.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Group 0 means that the child's own pid becomes its group number, which is what lets
    // killGroup address the group as -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    // posix_spawn ignores the values set above unless their flags are given here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

pid_t spawn(const std::vector<std::string>& argv, const EnvOverrides& env, SpawnSetup& setup) {
  if (argv.empty()) throw std::invalid_argument("run: empty argv");
  std::vector<std::string> args = argv;
  std::vector<std::string> envStrings = buildEnvironment(env);
  auto cArgs = cStrings(args);
  auto cEnv = cStrings(envStrings);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0].c_str(), &setup.actions, &setup.attr, cArgs.data(), cEnv.data());
  // posix_spawnp returns its error code instead of setting errno, so the code is passed on
  // explicitly.
  if (rc != 0) throwErrno("cannot start " + argv[0], rc);
  return pid;
}

void killGroup(pid_t pid, int sig) {
  // The group may already be gone while the leader is a zombie; fall back to the leader.
  if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

}  // namespace

EnvOverrides mergeEnv(EnvOverrides a, const EnvOverrides& b) {
  // A removal in b counts as well: std::nullopt replaces a value from a, and the child then lacks
  // the variable.
  for (const auto& [k, v] : b) a[k] = v;
  return a;
}

// ---------------------------------------------------------------------------------------------
TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the X's in place, so afterwards templ holds the name of the folder really
  // made.
  if (!::mkdtemp(templ.data())) throwErrno("mkdtemp " + templ);
  path_ = templ;
}

TempDir::~TempDir() {
  if (path_.empty() || keep_) return;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)), keep_(other.keep_) {
  // An empty path means that there is nothing to remove. A moved-from path has no guaranteed
  // value, so it is cleared to keep the old object from deleting the new owner's folder.
  other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The folder held so far would lose its owner here, so it is removed first unless keep() was
    // called.
    if (!path_.empty() && !keep_) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
    path_ = std::move(other.path_);
    keep_ = other.keep_;
    other.path_.clear();
  }
  return *this;
}

// ---------------------------------------------------------------------------------------------
int RunResult::exitCode() const {
  if (rawStatus < 0) return -1;
  if (WIFEXITED(rawStatus)) return WEXITSTATUS(rawStatus);
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(rawStatus)) return 128 + WTERMSIG(rawStatus);
  return -1;
}

std::string RunResult::describe() const {
  std::ostringstream s;
  s << "exit " << exitCode() << (timedOut ? " (timed out)" : "") << "\n--- stdout:\n"
    << out << "\n--- stderr:\n"
    << err;
  return s.str();
}

// One thread serves all three streams in turn. Writing all the input first could hang: a child
// blocked on a full output pipe stops reading, and both sides would wait for each other.
RunResult run(const std::vector<std::string>& argv, const EnvOverrides& env, const std::string& stdinText,
              std::chrono::milliseconds timeout) {
  int outPipe[2], errPipe[2], inPair[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throwErrno("pipe");
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) throwErrno("pipe");
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);
  // A socket rather than a pipe for standard input: send(MSG_NOSIGNAL) cannot raise SIGPIPE in
  // the test process when the child quits without reading everything.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0) throwErrno("socketpair");
  Fd inWrite(inPair[0]), inRead(inPair[1]);

  Fd outW(highCopy(outWrite.get())), errW(highCopy(errWrite.get())), inR(highCopy(inRead.get()));
  outWrite.reset();
  errWrite.reset();
  inRead.reset();

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, inR.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, errW.get(), 2);
  pid_t pid = spawn(argv, env, setup);
  // The parent gives up its copies of the child's ends. While a write end stayed open here, the
  // output pipes would never report end of file.
  outW.reset();
  errW.reset();
  inR.reset();

  // Non-blocking mode keeps one slow stream from holding up the others or the deadline. It is set
  // on the parent's ends only; the child's ends are separate open files and stay blocking.
  for (int fd : {outRead.get(), errRead.get(), inWrite.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  RunResult result;
  std::size_t written = 0;
  // With no input to send, the child sees end of file at once.
  if (stdinText.empty()) inWrite.reset();
  const auto deadline = Clock::now() + timeout;
  bool exited = false;
  Clock::time_point exitedAt{};
  char buf[65536];

  for (;;) {
    // The poll set is rebuilt on each pass, as a stream that has finished is reset to -1 and drops
    // out.
    pollfd fds[3];
    int n = 0;
    if (outRead.get() >= 0) fds[n++] = {outRead.get(), POLLIN, 0};
    if (errRead.get() >= 0) fds[n++] = {errRead.get(), POLLIN, 0};
    if (inWrite.get() >= 0) fds[n++] = {inWrite.get(), POLLOUT, 0};
    // Finished when all three streams are closed and the child is reaped; neither alone is enough,
    // since a child can close its output and run on.
    if (n == 0 && exited) break;

    if (!exited) {
      int st = 0;
      pid_t w = ::waitpid(pid, &st, WNOHANG);
      if (w == pid) {
        exited = true;
        exitedAt = Clock::now();
        result.rawStatus = st;
      }
    }
    // A grandchild that inherited the pipes may keep them open after the child ends: give it a
    // moment, then stop reading rather than wait for its end.
    if (exited && Clock::now() - exitedAt > std::chrono::milliseconds(500)) break;
    // The exit check above comes first, so a child that ended just before the deadline is not
    // reported as timed out. After SIGKILL the blocking wait is short, and it is repeated if a
    // signal interrupts it.
    if (!exited && Clock::now() >= deadline) {
      result.timedOut = true;
      killGroup(pid, SIGKILL);
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      result.rawStatus = st;
      exited = true;
      exitedAt = Clock::now();
      // Drain what is already buffered, then leave.
    }

    // The 20 ms limit brings the loop back to check for the child's exit and the deadline even
    // when no stream moves. With no stream left to poll, a short sleep avoids spinning.
    int pr =
        n ? ::poll(fds, static_cast<nfds_t>(n), 20) : (std::this_thread::sleep_for(std::chrono::milliseconds(5)), 0);
    if (pr < 0 && errno != EINTR) throwErrno("poll");
    for (int i = 0; i < n && pr > 0; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == inWrite.get()) {
        if (fds[i].revents & (POLLERR | POLLHUP)) {
          inWrite.reset();
          continue;
        }
        // send may take only part of the text; written remembers where the next pass goes on.
        ssize_t k = ::send(inWrite.get(), stdinText.data() + written, stdinText.size() - written, MSG_NOSIGNAL);
        if (k > 0) written += static_cast<std::size_t>(k);
        // EAGAIN and EINTR are tried again on a later pass. Another error, or the last byte sent,
        // ends the input.
        if ((k < 0 && errno != EAGAIN && errno != EINTR) || written == stdinText.size()) {
          ::shutdown(inWrite.get(), SHUT_WR);
          inWrite.reset();
        }
        continue;
      }
      Fd& src = fds[i].fd == outRead.get() ? outRead : errRead;
      std::string& dst = fds[i].fd == outRead.get() ? result.out : result.err;
      // A hang-up also leads here: read first returns what is still buffered, then 0 for end of
      // file.
      ssize_t k = ::read(src.get(), buf, sizeof buf);
      if (k > 0)
        dst.append(buf, static_cast<std::size_t>(k));
      else if (k == 0 || (errno != EAGAIN && errno != EINTR))
        src.reset();
    }
    // After a timeout kill, the first poll that reports nothing means the buffered output has been
    // collected.
    if (result.timedOut && pr <= 0) break;
  }
  if (!exited) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    result.rawStatus = st;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
ChildProcess::ChildProcess(const std::vector<std::string>& argv, Options options) {
  auto openOut = [](const std::filesystem::path& p) {
    int fd = p.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                       : ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throwErrno("open " + p.string());
    return Fd(fd);
  };
  Fd out = openOut(options.stdoutFile);
  // With the same path for both, standard error shares the open file of standard output instead of
  // opening it a second time.
  Fd err = options.stderrFile == options.stdoutFile ? Fd(highCopy(out.get())) : openOut(options.stderrFile);
  Fd in;
  Fd inParent;
  if (options.stdinPipe) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throwErrno("socketpair");
    inParent = Fd(pair[0]);
    in = Fd(pair[1]);
  } else {
    in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  Fd outH(highCopy(out.get())), errH(highCopy(err.get())), inH(highCopy(in.get()));
  // Keeps the copies open until spawn has run, because the queued actions refer to them by number
  // alone.
  std::vector<Fd> passed;
  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, inH.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, outH.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, errH.get(), 2);
  // The sources sit at 64 or above, so a childFd below 64 cannot overwrite a source that a later
  // action still needs.
  for (auto [childFd, parentFd] : options.passFds) {
    passed.emplace_back(highCopy(parentFd));
    posix_spawn_file_actions_adddup2(&setup.actions, passed.back().get(), childFd);
  }
  pid_ = spawn(argv, options.env, setup);
  // Ownership moves only after a successful start. If the constructor throws earlier, the
  // destructor does not run, and the local Fd closes the socket instead.
  stdinFd_ = inParent.release();
}

ChildProcess::~ChildProcess() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (pid_ > 0 && !status_) {
    killGroup(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

bool ChildProcess::running() {
  // A zero timeout still makes one waitpid check, which also reaps a child that has ended and
  // stores its status.
  return !waitExit(std::chrono::milliseconds(0)).has_value();
}

bool ChildProcess::signal(int sig) {
  // Once the child is reaped, the kernel may give its pid to another process, so nothing is sent
  // any more.
  if (status_) return false;
  return ::kill(pid_, sig) == 0;
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t w = ::waitpid(pid_, &st, WNOHANG);
    if (w == pid_) {
      status_ = st;
      return status_;
    }
    if (w < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Both ways out store the status, waitExit in the gentle case and the code below after SIGKILL, so
// a second call returns the same value at once.
int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  signal(SIGTERM);
  if (auto st = waitExit(grace)) return *st;
  killGroup(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
  return st;
}

bool ChildProcess::writeStdin(const std::string& text) {
  if (stdinFd_ < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    // send may accept less than the whole text, so the loop goes on from done.
    ssize_t k = ::send(stdinFd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(k);
  }
  return true;
}

void ChildProcess::closeStdin() {
  if (stdinFd_ < 0) return;
  ::shutdown(stdinFd_, SHUT_WR);
  ::close(stdinFd_);
  // Makes a second call do nothing, a later writeStdin return false, and the destructor skip the
  // closed descriptor.
  stdinFd_ = -1;
}

// ---------------------------------------------------------------------------------------------
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << text;
  // Data may still sit in the stream's buffer, so an error such as a full disk may show only when
  // it is flushed.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string randomToken(std::size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // Rejected bytes can leave a batch short, so further batches are drawn until the length is
  // reached.
  while (out.size() < length) {
    unsigned char bytes[64];
    ssize_t k = ::getrandom(bytes, sizeof bytes, 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      throwErrno("getrandom");
    }
    for (ssize_t i = 0; i < k && out.size() < length; ++i) {
      // 62 letters: drop the top of the byte range so every letter is equally likely.
      if (bytes[i] >= 248) continue;
      // 248 is 4 times 62, so each letter stands for exactly four byte values: 'A' for 0, 62, 124
      // and 186.
      out.push_back(kAlphabet[bytes[i] % 62]);
    }
  }
  return out;
}

std::vector<ChildEntry> childrenOf(pid_t parent) {
  std::vector<ChildEntry> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // stat: "PID (COMM) STATE PPID ..."; the command name is cut to 15 characters.
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is then skipped.
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    // The command may itself contain ')', so the last one counts: "42 (a) b) S 7" gives the
    // command "a) b", the state S and the parent 7.
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) {
      children.push_back({static_cast<pid_t>(std::stoi(name)), state, line.substr(open + 1, close - open - 1)});
    }
  }
  return children;
}

std::vector<pid_t> clientHostsOf(pid_t parent) {
  std::vector<pid_t> hosts;
  for (const ChildEntry& child : childrenOf(parent)) {
    // The comparison runs from the full name to the command, because /proc shows only its first 15
    // characters, "fbconncheck-cli".
    if (child.state != 'Z' && std::string("fbconncheck-client-host").starts_with(child.command)) {
      hosts.push_back(child.pid);
    }
  }
  return hosts;
}

}  // namespace fbcc::test
