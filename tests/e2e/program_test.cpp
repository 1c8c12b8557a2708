// The whole program, as a user runs it: the real fbconncheck on a real X server, attaching to
// real Firebird (the embedded engine, or a throwaway server on loopback), with its message
// boxes found, read and dismissed from outside, and the server's monitoring tables read from a
// second connection.
//
// The program's database and second client live at fixed paths. The test binary therefore runs
// in a mount namespace of its own (it needs root to make one): each case gets a tmpfs of its own at
// the database's folder and at /opt/firebird, made to appear where the machine lacks them without
// hiding anything around them (a checkout under /home included), and an overlay over the library
// folder can hide libfbclient.so from the loader. Nothing outside the namespace changes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/accessibility_bus.h"
#include "support/embedded.h"
#include "support/firebird_server.h"
#include "support/firebird_tree.h"
#include "support/fixed_folders.h"
#include "support/locales.h"
#include "support/process.h"
#include "support/process_memory.h"
#include "support/stored_form.h"
#include "support/tcp_proxy.h"
#include "support/xvfb.h"
#include "uib/parameter_block.h"
#include "uib/uib_database.h"
#include "zeos/connection.h"

namespace {

namespace fs = std::filesystem;
namespace ft = fbcc::test;
using namespace std::chrono_literals;

// What the program's stored definition configures: the database, its user, and the second
// layer's client at a full path.
struct Configured {
  std::string database;
  std::string user;
  std::string fullPathClient;
};

const Configured& configured() {
  static const Configured settings = [] {
    uib::TUIBDataBase uibDataBase(nullptr);
    ft::ReadStoredSettings(uibDataBase, "UIBDataBase1");
    zeos::TZConnection zConnection(nullptr);
    ft::ReadStoredSettings(zConnection, "ZConnection1");
    return Configured{uibDataBase.DatabaseName(), uibDataBase.UserName(), zConnection.LibraryLocation()};
  }();
  return settings;
}

constexpr const char* kLibraryFolder = "/usr/lib/x86_64-linux-gnu";
constexpr const char* kSystemClient = "/usr/lib/x86_64-linux-gnu/libfbclient.so.3.0.11";

constexpr const char* kUibFailed = "UIB: Failed to connect to database!";
constexpr const char* kUibConnected = "UIB: Successful connection to the database.";
constexpr const char* kZeosFailed = "ZEOS: Failed to connect to database!";
constexpr const char* kZeosConnected = "ZEOS: Successful connection to the database.";

// What a second process's engine meets on a database that another process holds in Super mode.
constexpr const char* kHeldByAnotherEngine = "Database already opened with engine instance, incompatible with current";

bool inPrivateNamespace = false;

// How soon an end must come: not before `notBefore` (a grace or a wait the program promises to
// give), and within `promised` and what the machine adds.
struct EndTime {
  std::chrono::milliseconds notBefore{0};
  std::chrono::milliseconds promised{1000};
};

// What the program promises of an attempt that nothing answers: it waits for the attach bound of
// 15 s and gives its verdict within 0.5 s after it; a host that even SIGKILL cannot end is waited
// for 0.2 s more. On the way out, a detach gets a grace of 0.5 s.
constexpr auto kAttachBound = 15s;
constexpr auto kAttemptBound = kAttachBound + 500ms;
constexpr auto kHostEndBound = 200ms;
constexpr auto kEndingGrace = 500ms;
// Any other call on a connection, a detach among them, gets 15.5 s.
constexpr auto kDetachBound = 15500ms;
// How long a test waits for a box or a window that must come: long enough for a loaded machine,
// and no measure of the program.
constexpr auto kSlack = 3s;
// What this machine adds to a box due at a deadline: the key that starts the attempt taken, the
// host ended and reaped, the box built and mapped (the time of its map as the X server tells it).
// Measured on 2 cores beside a parallel build and another test run (load 7) at 0.05 to 0.27 s.
// Found by a search every 100 ms instead, a box came up to 0.49 s late there, once in ten runs:
// so the map's own time is taken. Below the program's 0.5 s margin, so a deadline off by that
// margin fails.
constexpr auto kBoxAllowance = 400ms;
// What this machine adds to an end the program promises within a time: the signal or the close
// taken, the hosts ended and reaped, the exit seen by a poll every 10 ms. Measured on 2 cores
// beside a parallel build and another test run (load 7) at 0.01 to 0.15 s.
constexpr auto kEndAllowance = 400ms;

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The build tree seen where every user can reach it (see main), for the cases that run the
// program as another user.
std::optional<ft::ReachableView> reachableBuild;

// The program under test: the one built with these tests, unless FBCC_PROGRAM_UNDER_TEST names
// another copy, such as the one an installed package put on the system.
std::string programUnderTest() {
  const char* other = std::getenv("FBCC_PROGRAM_UNDER_TEST");
  if (other && *other) return other;
  if (!reachableBuild) return FBCC_PROGRAM;
  return (reachableBuild->path() / fs::path(FBCC_PROGRAM).lexically_relative(FBCC_BUILD_DIR)).string();
}

void mountOrThrow(const char* source, const char* target, const char* type, unsigned long flags,
                  const std::string& data) {
  if (mount(source, target, type, flags, data.empty() ? nullptr : data.c_str()) != 0) {
    throw std::runtime_error(std::string("mount on ") + target + ": " + std::strerror(errno));
  }
}

// Hides libfbclient.so from the loader for its lifetime, under an overlay of the library folder;
// or, given `instead`, has the loader find that file under the name.
class HiddenLoaderClient {
public:
  explicit HiddenLoaderClient(const fs::path& instead = {}) {
    fs::create_directories(layers_.path() / "upper");
    fs::create_directories(layers_.path() / "work");
    mountOrThrow("overlay", kLibraryFolder, "overlay", 0,
                 std::string("lowerdir=") + kLibraryFolder + ",upperdir=" + (layers_.path() / "upper").string() +
                     ",workdir=" + (layers_.path() / "work").string());
    const fs::path name = fs::path(kLibraryFolder) / "libfbclient.so";
    fs::remove(name);
    if (!instead.empty()) fs::create_symlink(instead, name);
  }
  ~HiddenLoaderClient() { umount2(kLibraryFolder, MNT_DETACH); }

private:
  ft::TempDir layers_;
};

// A view of `source` on a file system (FUSE, stalling_view.py) whose reads wait from the start,
// as reads wait on a network file system whose server stopped answering; opening the file and
// reading its attributes do not. A process blocked in such a read cannot be killed until the read
// is answered, so the reads are let go and the view unmounted however the test ends.
class StallingView {
public:
  StallingView(const fs::path& source, const fs::path& folder)
      : mountpoint_(folder / "view"), flag_(folder / "stalled"), file_(mountpoint_ / source.filename()) {
    fs::create_directories(mountpoint_);
    ft::writeFile(flag_, "");
    daemon_.emplace(std::vector<std::string>{FBCC_FUSEPY_PYTHON, FBCC_STALLING_VIEW, source.string(),
                                             mountpoint_.string(), flag_.string()},
                    ft::ChildProcess::Options{.stderrFile = folder / "view-err"});
    std::error_code error;
    if (!ft::waitUntil([&] { return fs::exists(file_, error); }, 10s)) {
      letGo();
      throw std::runtime_error("the stalling view did not come up: " + ft::readFile(folder / "view-err"));
    }
  }
  ~StallingView() { letGo(); }
  StallingView(const StallingView&) = delete;
  StallingView& operator=(const StallingView&) = delete;

  const fs::path& file() const { return file_; }
  // Answers every read from now on, the ones waiting too.
  void release() {
    std::error_code error;
    fs::remove(flag_, error);
  }

private:
  void letGo() {
    release();
    umount2(mountpoint_.c_str(), MNT_DETACH);
    daemon_.reset();
  }

  fs::path mountpoint_;
  fs::path flag_;
  fs::path file_;
  std::optional<ft::ChildProcess> daemon_;
};

// The state letter of a process ('R', 'S', 'D' for a wait nothing interrupts, 'Z'), or 0 once it
// is gone.
char processState(pid_t pid) {
  const std::string stat = ft::readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// True once `pid` runs `command`: a child started through a wrapper such as setpriv or prlimit
// has the wrapper's limits and identity only once the wrapper has run the command in its place.
bool runsTheCommand(pid_t pid, const std::string& command) {
  return ft::waitUntil([&] { return ft::readFile("/proc/" + std::to_string(pid) + "/comm") == command + "\n"; }, 10s,
                       10ms);
}

// True while one of `hosts` holds a TCP connection to 127.0.0.1:`port` that the kernel has
// established: an attach in flight to a server there, seen from the host's own sockets, whether
// or not the server has answered.
bool connectedTo(const std::vector<pid_t>& hosts, int port) {
  std::set<std::string> inodes;  // of the connections to the port
  std::istringstream table(ft::readFile("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = remote.find(':');
    if (state == "01" && colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == port)
      inodes.insert(inode);
  }
  for (pid_t host : hosts) {
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(host) + "/fd", error)) {
      const std::string target = fs::read_symlink(fd.path(), error).string();
      if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) return true;
    }
  }
  return false;
}

// True if one of `hosts` has `file` open: an embedded attach under way on that database.
bool holdsOpen(const std::vector<pid_t>& hosts, const fs::path& file) {
  for (pid_t host : hosts) {
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(host) + "/fd", error)) {
      if (fs::read_symlink(fd.path(), error) == file) return true;
    }
  }
  return false;
}

bool processEnded(pid_t pid) {
  const char state = processState(pid);
  return state == 0 || state == 'Z';
}

// The process the server saw make an attach, for messages.
std::string describeRemote(const ft::Attachment& attachment) {
  return "remote pid " + (attachment.remotePid ? std::to_string(*attachment.remotePid) : "<null>") + ", process " +
         attachment.remoteProcess.value_or("<null>");
}

// What makes and serves the database. The last three need the 4.0.3 tree (FBCC_FIREBIRD4_TREE),
// the last one the 5.0.3 tree too (FBCC_FIREBIRD5_TREE).
enum class Engine {
  Embedded,           // Debian's 3.0 engine (on-disk structure 12.0) in the program itself
  Server,             // the suite's Debian 3.0 server
  Firebird4Embedded,  // a 13.0 database made by the 4.0.3 engine, no server
  Firebird4Server,    // a 13.0 database behind a 4.0.3 server, which the 3.0 client is sent to
  Firebird5Server,    // a 13.1 database behind a 5.0.3 server, on the port the 4.0.3 tree names
};

// What the machine offers the program in one case.
struct MachineSetup {
  bool database = true;
  bool clientOnLoaderPath = true;
  bool clientAtFullPath = false;  // a copy of the system's 3.0 client where the second layer looks
  Engine engine = Engine::Embedded;
  bool serverRunning = true;    // false: the client's server port has no server behind it
  bool firebird4AtOpt = false;  // the real 4.0.3 tree at /opt/firebird (implied by the engines that need it)
};

bool needsFirebird4(const MachineSetup& setup) {
  return setup.firebird4AtOpt || setup.engine == Engine::Firebird4Embedded || setup.engine == Engine::Firebird4Server ||
         setup.engine == Engine::Firebird5Server;
}

// The line a case is skipped with when the environment names no tree it needs.
std::optional<std::string> missingTree(const MachineSetup& setup) {
  using Release = ft::FirebirdTree::Release;
  if (needsFirebird4(setup) && !ft::FirebirdTree::named(Release::Firebird4))
    return ft::FirebirdTree::skipLine(Release::Firebird4);
  if (setup.engine == Engine::Firebird5Server && !ft::FirebirdTree::named(Release::Firebird5))
    return ft::FirebirdTree::skipLine(Release::Firebird5);
  return std::nullopt;
}

class ProgramTest : public ::testing::Test {
protected:
  // The suite's Debian 3.0 server, started by the first case that uses it and shared by the
  // cases after it in this process. It runs in this process's mount namespace, so it sees the
  // database that a case makes below /home.
  static const ft::FirebirdTestServer& server() { return ft::FirebirdTestServer::shared(); }

  void SetUp() override {
    if (!inPrivateNamespace) GTEST_SKIP() << "needs root to make a private mount namespace";
    databaseFolder_.emplace(fs::path(configured().database).parent_path());
    clientFolder_.emplace(ft::FirebirdAtOpt::kPath);
    fs::create_directories(fs::path(configured().fullPathClient).parent_path());
  }

  void prepare(const MachineSetup& setup) {
    using Release = ft::FirebirdTree::Release;
    engine_ = setup.engine;
    if (setup.engine == Engine::Embedded) embedded_ = ft::embeddedConfigDir(folder_);
    if (needsFirebird4(setup)) firebird4_ = ft::FirebirdTree::named(Release::Firebird4);
    if (setup.engine == Engine::Firebird4Server) treeServer_.emplace(*firebird4_);
    if (setup.engine == Engine::Firebird5Server) treeServer_.emplace(*ft::FirebirdTree::named(Release::Firebird5));
    fs::create_directories(lockDir());
    if (setup.database) {
      switch (setup.engine) {
        case Engine::Server:
          server().createDatabase(configured().database, "default character set UTF8");
          break;
        case Engine::Embedded:
          ft::createEmbeddedDatabase(configured().database, embedded_, "default character set UTF8");
          // Watching from a connection held open before the program starts sees every attachment.
          monitor_.emplace(configured().database, embedded_->env());
          break;
        case Engine::Firebird4Embedded:
          firebird4_->createEmbeddedDatabase(configured().database, lockDir(), "default character set UTF8");
          break;
        case Engine::Firebird4Server:
        case Engine::Firebird5Server:
          treeServer_->createDatabase(configured().database, "default character set UTF8");
          break;
      }
    }
    if (setup.clientAtFullPath) fs::copy_file(kSystemClient, configured().fullPathClient);
    if (!setup.clientOnLoaderPath) hidden_.emplace();
    if (!setup.serverRunning) {
      noServer_.emplace();
      client_ = ft::writeClientConfig(folder_.path() / "client-without-server", noServer_->port());
    }
    if (setup.engine == Engine::Firebird4Server)
      client_ = ft::writeClientConfig(folder_.path() / "client-to-the-4-server", treeServer_->port());
    // The 4.0.3 client takes FIREBIRD as its root, where it would look for its plugins and
    // configuration, so where it is to use its tree as installed the program gets none: both
    // clients then read their installations' configurations and share one lock folder.
    if (setup.engine == Engine::Firebird4Embedded || setup.engine == Engine::Firebird5Server)
      client_ = ft::EnvOverrides{{"FIREBIRD", std::nullopt}, {"FIREBIRD_LOCK", lockDir().string()}};
    if (firebird4_) {
      // The tree's Loopback provider reaches the 5.0.3 server where there is one, and never a
      // server of this machine's own.
      int loopbackPort = 0;
      if (setup.engine == Engine::Firebird5Server) {
        loopbackPort = treeServer_->port();
      } else {
        nowhere_.emplace();
        loopbackPort = nowhere_->port();
      }
      firebird4AtOpt_.emplace(*firebird4_,
                              firebird4_->configWith({{"RemoteServicePort", std::to_string(loopbackPort)}}));
    }
  }

  // Waits until one of the program's client hosts has connected to `port` for its attach.
  void waitForAnAttemptAt(int port) const {
    ASSERT_TRUE(ft::waitUntil([&] { return connectedTo(ft::clientHostsOf(program_->pid()), port); }, 20s, 20ms))
        << "no client host of the program connected to port " << port;
  }

  // The per-case lock folder of the engines that the program and the 4.0.3 tools share.
  fs::path lockDir() const { return folder_.path() / "lock"; }

  // The password that the case's server accepts; an embedded engine checks none, so a case
  // without a server starts none for it.
  std::string rightPassword() const {
    if (treeServer_) return treeServer_->sysdbaPassword();
    if (engine_ == Engine::Server) return server().sysdbaPassword();
    static const std::string anyPassword = "embedded-" + ft::randomToken(12);
    return anyPassword;
  }

  // True while the program holds the database. A 13.0 database of the 4.0.3 engine is held in
  // Super mode, which refuses every other process's engine: another attach of the tree's isql
  // shows it. Elsewhere the server's monitoring tables do.
  bool held() const {
    if (engine_ != Engine::Firebird4Embedded) return !attachments().empty();
    const ft::RunResult r = firebird4_->embeddedIsql(configured().database, lockDir(), "select 1 from rdb$database;\n");
    if (r.ok() && r.err.empty()) return false;
    EXPECT_NE(r.err.find(kHeldByAnotherEngine), std::string::npos) << r.describe();
    return true;
  }

  // Sends the 4.0.3 client's Loopback provider to `port` (a proxy in front of the tree's server).
  void routeTheTreesLoopbackThrough(int port) {
    firebird4AtOpt_.reset();
    firebird4AtOpt_.emplace(*firebird4_, firebird4_->configWith({{"RemoteServicePort", std::to_string(port)}}));
  }

  // Sends the program's plain paths to the server through `path` instead of straight to it.
  void routeThrough(const ft::TcpProxy& path) {
    client_ = ft::writeClientConfig(folder_.path() / "client-through-proxy", path.port());
  }

  // The environment that sends the program to the chosen engine, with the password given
  // through ISC_PASSWORD, or none (the program then asks for it).
  ft::EnvOverrides programEnv(const std::optional<std::string>& password) const {
    ft::EnvOverrides env = client_ ? *client_ : engine_ == Engine::Server ? server().clientEnv() : embedded_->env();
    env = ft::mergeEnv(env, x_.env());
    env = ft::mergeEnv(env, {{"ISC_USER", std::nullopt}, {"ISC_PASSWORD", password}});
    return env;
  }

  // Starts the program, directly or through `runAs_`.
  void start(const std::optional<std::string>& password) {
    std::vector<std::string> argv = runAs_;
    argv.push_back(programUnderTest());
    program_.emplace(argv, ft::ChildProcess::Options{.env = programEnv(password),
                                                     .stdoutFile = folder_.path() / "out",
                                                     .stderrFile = folder_.path() / "err"});
  }

  std::vector<ft::Attachment> attachments() const {
    switch (engine_) {
      case Engine::Server:
        return server().attachments(configured().database);
      case Engine::Embedded:
        return monitor_->attachments();
      case Engine::Firebird4Server:
      case Engine::Firebird5Server:
        return treeServer_->attachments(configured().database);
      case Engine::Firebird4Embedded:
        break;
    }
    throw std::logic_error("nothing else can see into a database that an engine holds in Super mode; ask held()");
  }

  // The message boxes, titled with the program's name, and the password prompt, titled with its
  // name for people (in English here).
  std::vector<ft::WindowId> visibleBoxes(std::chrono::milliseconds wait) const {
    return ft::findWindows(
        x_.display(), ft::WindowQuery{.nameRegex = "^(fbconncheck|Firebird Connection Check)$", .pid = program_->pid()},
        wait);
  }

  // The text of a message box, as a person reads it off the screen. A box is found once it is
  // mapped, which may be before it is painted, or painted in part: it is read once two looks
  // 100 ms apart saw the same picture, and looked at again while the reading finds no text.
  std::string readBox(ft::WindowId box) const {
    const fs::path shot = folder_.path() / ("box-" + std::to_string(box) + ".ppm");
    const fs::path large = folder_.path() / ("box-" + std::to_string(box) + "-large.png");
    std::string text;
    std::string previous;
    ft::waitUntil(
        [&] {
          std::string pixels = ft::windowPixels(x_.display(), box);
          const bool steady = pixels == previous;
          previous = std::move(pixels);
          if (!steady) return false;
          ft::writeFile(shot, previous);
          EXPECT_TRUE(ft::run({"convert", "ppm:" + shot.string(), "-resize", "300%", large.string()}).ok());
          ft::RunResult ocr = ft::run({"tesseract", large.string(), "-", "--psm", "6"});
          EXPECT_TRUE(ocr.ok()) << ocr.describe();
          text = ocr.out;
          while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
          return !text.empty();
        },
        10s, 100ms);
    return text;
  }

  // Reads and dismisses the program's message boxes until none follows. Checks that boxes come
  // one at a time: all the while one is read, no second one appears. `whileFirstIsUp` runs while
  // the first box is shown. The first layer's failure starts the second layer's attempt, whose
  // box comes at its end, however long a loaded machine takes to start its host and load its
  // client (within the attempt's bound); after any other box, a further one would come at once.
  std::vector<std::string> readAndDismissBoxes(const std::function<void()>& whileFirstIsUp = {}) {
    std::vector<std::string> texts;
    auto wait = std::chrono::milliseconds(kAttemptBound + kSlack);
    for (auto boxes = visibleBoxes(wait); !boxes.empty(); boxes = visibleBoxes(wait)) {
      EXPECT_EQ(boxes.size(), 1u) << "message boxes must come one at a time";
      texts.push_back(readBox(boxes.front()));
      EXPECT_EQ(visibleBoxes(0ms), boxes) << "message boxes must come one at a time";
      if (texts.size() == 1 && whileFirstIsUp) whileFirstIsUp();
      EXPECT_TRUE(dismiss(boxes.front()));
      wait = texts.back() == kUibFailed ? std::chrono::milliseconds(kAttemptBound + kSlack) : 2s;
    }
    return texts;
  }

  // Answers a box with Return, as a user does, and waits until it has gone; false if it stays.
  [[nodiscard]] bool dismiss(ft::WindowId box) const {
    ft::key(x_.display(), box, {"Return"});
    return ft::waitUntil([&] { return std::ranges::count(visibleBoxes(0ms), box) == 0; }, 5s);
  }

  // Types `password` into the prompt and answers it with Return, as a user does.
  void typePassword(ft::WindowId prompt, const std::string& password) const {
    ft::typeText(x_.display(), prompt, password);
    ft::key(x_.display(), prompt, {"Return"});
  }

  ft::WindowId mainWindow() const {
    auto windows = ft::findWindows(x_.display(), ft::WindowQuery{.nameRegex = "^Form1$", .pid = program_->pid()}, 5s);
    if (windows.size() != 1)
      throw std::runtime_error("no main window; stderr: " + ft::readFile(folder_.path() / "err"));
    return windows.front();
  }

  // Asks the program to end as a user does: by closing its window (signal 0) or with a signal.
  void askToEnd(int signal, ft::WindowId form) {
    if (signal == 0) {
      ASSERT_TRUE(ft::closeWindow(x_.display(), form));
    } else {
      ASSERT_TRUE(program_->signal(signal));
    }
  }

  // Asks the program to end, and expects a clean end within the time `when` (a second, unless the
  // case promises otherwise); prints how long it took.
  // Also: no client host of the program is running the moment the program has ended, but for
  // those in `unkillable`: blocked where even SIGKILL waits (a read that a file system never
  // answers), which the program sends SIGKILL and waits for only so long.
  void expectToEndAtOnce(const std::string& label, int signal, ft::WindowId form,
                         const std::vector<pid_t>& unkillable = {}, EndTime when = EndTime{}) {
    auto hosts = ft::clientHostsOf(program_->pid());
    std::erase_if(hosts, [&](pid_t host) { return std::ranges::find(unkillable, host) != unkillable.end(); });
    const auto asked = std::chrono::steady_clock::now();
    askToEnd(signal, form);
    const auto status = program_->waitExit(5s);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(status) << "the program did not end";
    std::vector<pid_t> outliving;
    std::ranges::copy_if(hosts, std::back_inserter(outliving), [](pid_t host) { return !processEnded(host); });
    std::cout << "[ measured ] ended " << took.count() << " s after " << label << ", " << hosts.size()
              << " client host(s) before, " << outliving.size() << " still running then\n";
    EXPECT_GE(took, when.notBefore);
    EXPECT_LE(took, when.promised + kEndAllowance);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "raw status " << *status;
    EXPECT_TRUE(outliving.empty()) << "client hosts outlived the program: " << ::testing::PrintToString(outliving);
  }

  // When an attempt started, as far as the test can tell: not before `earliest` (the program was
  // started, or the key that dismissed the box before it was sent), and about `seen`: the main
  // window found, whose showing starts the first attempt, or that key, which starts the next one
  // within milliseconds (what the machine adds to a box's time covers them).
  struct AttemptStart {
    std::chrono::steady_clock::time_point earliest;
    std::chrono::steady_clock::time_point seen;
  };

  // Dismisses `box` with the key that starts the next attempt, and says when that attempt started.
  AttemptStart dismissStartingTheNext(ft::WindowId box) {
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(dismiss(box));
    return {sent, sent};
  }

  // When a failure box is due, from its attempt's start: not before `notBefore` (0 where the
  // attempt need not stall), and not after `within` and what the machine adds.
  struct Due {
    std::chrono::milliseconds notBefore;
    std::chrono::milliseconds within;
  };
  // Stalled where the client itself gives up at the attach bound (no answer to its first packet),
  // the program's deadline 0.5 s later being the latest; stalled where only the program's deadline
  // ends it; and the same with a host that SIGKILL cannot end, waited for 0.2 s more.
  static constexpr Due kClientGivesUp{kAttachBound, kAttemptBound};
  static constexpr Due kDeadlineEndsIt{kAttemptBound, kAttemptBound};
  static constexpr Due kDeadlineEndsItUnkillable{kAttemptBound + kHostEndBound, kAttemptBound + kHostEndBound};
  static constexpr Due kNoStall{0ms, kAttemptBound};

  // Reads the failure box `expected` of an attempt started at `attempt`, due as `due` says, while
  // the window answers the window manager's ping. `inFlight` tells that a stalling attempt waits
  // for its answer (a connection to the server, the database file open, a read of the client
  // file). Gives the cursor over the window while the attempt waits, leaves the box dismissed, and
  // says in `next` when the attempt that its dismissal starts began.
  void expectFailureWithinTheBound(ft::WindowId form, const char* expected, AttemptStart attempt, Due due,
                                   const std::function<bool()>& inFlight, unsigned long* cursorWhileWaiting = nullptr,
                                   AttemptStart* next = nullptr) {
    if (due.notBefore > 0ms) {
      ASSERT_TRUE(ft::waitUntil(inFlight, 10s, 20ms)) << "the attempt that ends in " << expected << " never waits";
    }
    EXPECT_TRUE(ft::answersPing(x_.display(), form, 1s))
        << "the window stops responding while waiting for " << expected;
    const unsigned long cursor = ft::cursorOver(x_.display(), form);
    if (cursorWhileWaiting) *cursorWhileWaiting = cursor;
    const auto boxes = visibleBoxes(due.within + kSlack);
    ASSERT_EQ(boxes.size(), 1u) << "no box " << expected;
    const auto shown = mapClock_.mappedAt(boxes.front()).value_or(std::chrono::steady_clock::now());
    std::cout << "[ measured ] \"" << expected << "\" " << seconds(shown - attempt.seen)
              << " s after its attempt was seen to start, " << seconds(shown - attempt.earliest)
              << " s after it could have started\n";
    EXPECT_LE(shown - attempt.seen, due.within + kBoxAllowance) << "given up after the bound";
    EXPECT_GE(shown - attempt.earliest, due.notBefore) << "given up before the bound";
    EXPECT_EQ(readBox(boxes.front()), expected);
    const AttemptStart dismissed = dismissStartingTheNext(boxes.front());
    if (next) *next = dismissed;
    ASSERT_TRUE(std::ranges::count(visibleBoxes(0ms), boxes.front()) == 0) << "the box stays";
  }

  // Reads the two failure boxes of a check whose attempts stall as `first` and `second` say: each
  // comes when it is due while the window answers the window manager's ping, the second layer
  // shows the database-wait cursor while it waits and restores it, no third box follows and the
  // window stays open. `inFlight` tells that the attempt under way waits for its answer.
  void expectBothFailuresWithinTheBound(ft::WindowId form, AttemptStart attempt, const std::function<bool()>& inFlight,
                                        Due first, Due second) {
    std::vector<unsigned long> cursors;  // over the window, during each attempt
    for (const auto& [expected, due] : {std::pair{kUibFailed, first}, std::pair{kZeosFailed, second}}) {
      expectFailureWithinTheBound(form, expected, attempt, due, inFlight, &cursors.emplace_back(), &attempt);
      if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(visibleBoxes(2s).empty()) << "at most two boxes";
    EXPECT_TRUE(program_->running()) << "the window stays open after the check";
    const unsigned long idleCursor = ft::cursorOver(x_.display(), form);
    EXPECT_EQ(cursors.front(), idleCursor);
    EXPECT_NE(cursors.back(), idleCursor);
  }

  int waitForExit() {
    const auto status = program_->waitExit(15s);
    if (!status) {
      ADD_FAILURE() << "the program did not end";
      return -1;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }

  std::string programOutput() const {
    return ft::readFile(folder_.path() / "out") + ft::readFile(folder_.path() / "err");
  }

  // Emptied for each case, and gone only after everything that uses them.
  std::optional<ft::FreshFolder> databaseFolder_;
  std::optional<ft::FreshFolder> clientFolder_;
  ft::XvfbServer x_;
  // When each box appeared, read as the X server tells it.
  ft::MapClock mapClock_{x_.display()};
  ft::TempDir folder_;
  Engine engine_ = Engine::Embedded;
  std::optional<ft::EmbeddedConfig> embedded_;
  std::optional<ft::EmbeddedMonitor> monitor_;
  std::optional<HiddenLoaderClient> hidden_;
  std::optional<ft::PortWithoutAServer> noServer_;
  const ft::FirebirdTree* firebird4_ = nullptr;
  std::optional<ft::FirebirdTreeServer> treeServer_;
  std::optional<ft::PortWithoutAServer> nowhere_;
  // Gone at the end of each case, before the tmpfs under it.
  std::optional<ft::FirebirdAtOpt> firebird4AtOpt_;
  // What the program's client reads, where a case sets it itself instead of the engine's.
  std::optional<ft::EnvOverrides> client_;
  std::vector<std::string> runAs_;  // what the program is run through: another user, other limits
  std::optional<ft::ChildProcess> program_;
};

struct CheckCase {
  const char* label;
  MachineSetup setup;
  bool rightPassword;
  std::vector<std::string> expectedBoxes;
  std::size_t expectedAttachments;
  bool typed = false;  // the password is typed into the prompt instead of coming from ISC_PASSWORD
};

void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.label;
}

class ConnectionCheckRun : public ProgramTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(ConnectionCheckRun, ShowsTheFixedMessagesInOrderAndLeavesTheRightAttachment) {
  const CheckCase& c = GetParam();
  prepare(c.setup);
  const std::string password = c.rightPassword ? rightPassword() : "wrong-" + ft::randomToken(8);
  if (c.typed) {
    start(std::nullopt);
    const auto prompts = visibleBoxes(10s);
    ASSERT_EQ(prompts.size(), 1u);
    typePassword(prompts.front(), password);
  } else {
    start(password);
  }
  const ft::WindowId form = mainWindow();

  std::optional<std::size_t> attachmentsWhileFirstBoxIsUp;
  const auto boxes = readAndDismissBoxes([&] {
    if (c.setup.database) attachmentsWhileFirstBoxIsUp = attachments().size();
  });

  EXPECT_EQ(boxes, c.expectedBoxes);
  if (boxes.size() == 2 && c.setup.database) {
    // The second layer is tried only after the first box is dismissed.
    EXPECT_EQ(attachmentsWhileFirstBoxIsUp, 0u);
  }
  EXPECT_TRUE(program_->running()) << "the window stays open after the check";

  if (c.setup.database) {
    const auto seen = attachments();
    ASSERT_EQ(seen.size(), c.expectedAttachments);
    for (const auto& attachment : seen) {
      EXPECT_EQ(attachment.user, "SYSDBA");
      EXPECT_EQ(attachment.characterSetId, 4) << "UTF8";
      if (c.setup.engine == Engine::Server) {
        EXPECT_EQ(attachment.remoteProtocol, "TCPv4");
        EXPECT_TRUE(ft::isClientHostOf(attachment, program_->pid())) << describeRemote(attachment);
      }
    }
  }

  // The window is left open and empty.
  ft::screenshot(x_.display(), form, folder_.path() / "form.png");
  const auto colours = ft::run({"convert", (folder_.path() / "form.png").string(), "-format", "%k", "info:"});
  EXPECT_EQ(colours.out, "1");
  // Nothing of the client's error text reaches the user or a log.
  EXPECT_EQ(programOutput(), "");

  ASSERT_TRUE(ft::closeWindow(x_.display(), form));
  EXPECT_EQ(waitForExit(), 0);
  if (c.setup.database) {
    EXPECT_TRUE(attachments().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionCheckRun,
    ::testing::Values(
        CheckCase{"ReachableThroughUibEmbedded", MachineSetup{}, true, {kUibConnected}, 1},
        CheckCase{"NoClientOnLoaderPathButOneAtTheFullPath",
                  MachineSetup{.clientOnLoaderPath = false, .clientAtFullPath = true, .engine = Engine::Server},
                  true,
                  {kUibFailed, kZeosConnected},
                  1},
        CheckCase{
            "TypedPasswordThroughTheServer", MachineSetup{.engine = Engine::Server}, true, {kUibConnected}, 1, true},
        CheckCase{"WrongPasswordThroughTheServer",
                  MachineSetup{.clientAtFullPath = true, .engine = Engine::Server},
                  false,
                  {kUibFailed, kZeosFailed},
                  0},
        CheckCase{"DatabaseMissing",
                  MachineSetup{.database = false, .clientAtFullPath = true},
                  true,
                  {kUibFailed, kZeosFailed},
                  0},
        CheckCase{"ServerNotRunning",
                  MachineSetup{.clientAtFullPath = true, .engine = Engine::Server, .serverRunning = false},
                  true,
                  {kUibFailed, kZeosFailed},
                  0},
        CheckCase{"NoClientAnywhere",
                  MachineSetup{.clientOnLoaderPath = false, .engine = Engine::Server},
                  true,
                  {kUibFailed, kZeosFailed},
                  0}),
    [](const auto& param) { return std::string(param.param.label); });

// ---- Firebird 4.0.3 and 5.0.3 beside the system's 3.0 client ---------------------------------
// The system's 3.0 client stays on the loader's path (unless a case hides it) and the real 4.0.3
// tree stands at /opt/firebird, where the second layer loads its client: each database of a
// release the first layer cannot read reaches the user through the second. The program holds
// what it connected to until it ends, and leaves nothing held after.

// How the program is ended once it holds its connection.
struct EndCase {
  const char* label;
  int signal;              // 0: the user closes the window
  bool toTheHost = false;  // the signal goes to the connection's client host, and the user then closes the window
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.label;
}

// Every way a user ends the program: closing its window, and each signal that a desktop or a
// terminal sends to end it.
const std::vector<EndCase> kUserEndings{
    {"CloseWindow", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
// A signal that ends the connection's own client host, the user closing the window after it.
const std::vector<EndCase> kHostEndings{{"SIGTERMToTheHostThenClose", SIGTERM, true},
                                        {"SIGINTToTheHostThenClose", SIGINT, true}};

// The endings of the two lists above named in `labels`, in that order.
std::vector<EndCase> endings(std::initializer_list<std::string_view> labels) {
  std::vector<EndCase> chosen;
  for (const std::string_view label : labels) {
    for (const auto* list : {&kUserEndings, &kHostEndings})
      for (const EndCase& ending : *list)
        if (ending.label == label) chosen.push_back(ending);
  }
  if (chosen.size() != labels.size()) throw std::logic_error("an ending named that is not in the lists");
  return chosen;
}

struct ReleaseCase {
  const char* label;
  MachineSetup setup;
  std::vector<std::string> expectedBoxes;
  const char* clientVersion;  // what the server reports of the client that attached; null: no server
};

void PrintTo(const ReleaseCase& c, std::ostream* os) {
  *os << c.label;
}

class AcrossReleases : public ProgramTest, public ::testing::WithParamInterface<std::tuple<ReleaseCase, EndCase>> {};

TEST_P(AcrossReleases, ConnectsThroughTheLayerThatReadsTheDatabaseAndHoldsItUntilTheEnd) {
  const auto& [c, ending] = GetParam();
  if (auto missing = missingTree(c.setup)) GTEST_SKIP() << *missing;
  prepare(c.setup);
  start(rightPassword());
  const auto started = std::chrono::steady_clock::now();
  const ft::WindowId form = mainWindow();

  bool heldWhileFirstBoxIsUp = false;
  const auto boxes = readAndDismissBoxes([&] {
    std::cout << "[ measured ] first box read " << seconds(std::chrono::steady_clock::now() - started)
              << " s after the start\n";
    heldWhileFirstBoxIsUp = held();
  });
  EXPECT_EQ(boxes, c.expectedBoxes);
  // The first layer connects, or leaves nothing held for the second to meet.
  EXPECT_EQ(heldWhileFirstBoxIsUp, boxes.front() == kUibConnected);
  EXPECT_TRUE(held()) << "the connection is held while the window is open";
  if (c.clientVersion) {
    const auto seen = attachments();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.front().user, "SYSDBA");
    EXPECT_EQ(seen.front().characterSetId, 4) << "UTF8";
    EXPECT_EQ(seen.front().remoteProtocol, "TCPv4");
    EXPECT_TRUE(ft::isClientHostOf(seen.front(), program_->pid())) << describeRemote(seen.front());
    EXPECT_NE(seen.front().clientVersion.value_or("").find(c.clientVersion), std::string::npos)
        << seen.front().clientVersion.value_or("<null>");
  }
  EXPECT_EQ(programOutput(), "");

  expectToEndAtOnce(ending.label, ending.signal, form);
  // Free the moment the program is gone: a host left to let go after it would still hold it.
  EXPECT_FALSE(held()) << "still held once the program ended";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcrossReleases,
    ::testing::Combine(
        ::testing::Values(
            // The 3.0 engine refuses on-disk structure 13.0; the 4.0.3 client's own engine opens it.
            ReleaseCase{"Ods13Embedded",
                        MachineSetup{.engine = Engine::Firebird4Embedded},
                        {kUibFailed, kZeosConnected},
                        nullptr},
            // A 3.0 client reads a 13.0 database through a 4.0.3 server.
            ReleaseCase{"Ods13BehindA4ServerThroughThe3Client",
                        MachineSetup{.engine = Engine::Firebird4Server, .firebird4AtOpt = true},
                        {kUibConnected},
                        "V3.0.11"},
            // No client on the loader's path: the 4.0.3 client reaches the 3.0 server.
            ReleaseCase{"Ods12BehindA3ServerThroughThe4Client",
                        MachineSetup{.clientOnLoaderPath = false, .engine = Engine::Server, .firebird4AtOpt = true},
                        {kUibFailed, kZeosConnected},
                        "V4.0.3"},
            // Both engines refuse 13.1; the 4.0.3 client's Loopback provider reaches the 5.0.3 server.
            ReleaseCase{"Ods131BehindA5ServerThroughThe4Loopback",
                        MachineSetup{.engine = Engine::Firebird5Server},
                        {kUibFailed, kZeosConnected},
                        "V4.0.3"}),
        ::testing::ValuesIn(kUserEndings)),
    [](const auto& param) {
      return std::string(std::get<0>(param.param).label) + "_" + std::get<1>(param.param).label;
    });

// ---- An ordinary desktop user and the service's lock folder ----------------------------------
// A server runs under an account of its own, as a system's service does, and its lock folder
// admits only that account and its group (mode 0770). The program runs as an ordinary user (not
// root) whose client is configured as an installation has it: the embedded engine first, the
// server after it. The database name has no host, so the embedded engine tries it first and has
// to enter the lock folder. isql-fb, run by the same user, shows what the client meets: with the
// program's database name, and with localhost: in front of it, which goes to the server.

constexpr ft::ServiceAccount kServiceAccount{62101, 62101};
constexpr uid_t kDesktopUser = 62102;  // its own group has the same id

struct DesktopUserCase {
  const char* label;
  bool inServiceGroup;
};

void PrintTo(const DesktopUserCase& c, std::ostream* os) {
  *os << c.label;
}

// The numbers of one line of /proc/PID/status, such as "Uid:" (real, effective, saved and file
// system user) or "Groups:" (the supplementary groups).
std::vector<long> procStatusIds(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::vector<long> ids;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) != 0) continue;
    std::istringstream numbers(line.substr(name.size()));
    for (long id = 0; numbers >> id;) ids.push_back(id);
  }
  return ids;
}

class DesktopUserRun : public ProgramTest, public ::testing::WithParamInterface<DesktopUserCase> {};

TEST_P(DesktopUserRun, ShowsTheBoxesThatTheLockFolderAllows) {
  const DesktopUserCase& c = GetParam();
  const std::string user = std::to_string(kDesktopUser);
  const std::string serviceGroup = std::to_string(kServiceAccount.gid);

  // The service creates the database in a folder of its own, so the file is the service's.
  const fs::path data = fs::path(configured().database).parent_path();
  ASSERT_EQ(chown(data.c_str(), kServiceAccount.uid, kServiceAccount.gid), 0);
  ft::FirebirdTestServer service(kServiceAccount);
  service.createDatabase(configured().database, "default character set UTF8");
  fs::copy_file(kSystemClient, configured().fullPathClient);

  // The user's home, with the client's configuration as an installation has it.
  ft::TempDir home("fbcc-desktop-user-");
  ASSERT_EQ(chown(home.path().c_str(), kDesktopUser, kDesktopUser), 0);
  const fs::path config = home.path() / "firebird";
  fs::create_directories(config);
  ft::writeFile(config / "firebird.conf",
                "Providers = Remote, Engine12, Loopback\nRemoteServicePort = " + std::to_string(service.port()) + "\n");
  fs::copy_file(ft::kFirebirdMessageFile, config / "firebird.msg");
  ft::linkIntlModule(config);
  client_ = ft::EnvOverrides{{"HOME", home.path().string()},
                             {"XDG_RUNTIME_DIR", std::nullopt},
                             {"FIREBIRD", config.string()},
                             {"FIREBIRD_LOCK", service.lockDir().string()}};
  const std::string groups = c.inServiceGroup ? "--groups=" + serviceGroup : "--clear-groups";
  runAs_ = {"setpriv", "--reuid=" + user, "--regid=" + user, groups, "--"};

  const auto isql = [&](const std::string& database) {
    std::vector<std::string> argv = runAs_;
    argv.insert(argv.end(), {"isql-fb", "-q", database});
    return ft::run(argv, ft::mergeEnv(programEnv(service.sysdbaPassword()), {{"ISC_USER", "SYSDBA"}}),
                   "select current_user from rdb$database;\n", 60s);
  };
  const ft::RunResult bare = isql(configured().database);
  if (!c.inServiceGroup) {
    EXPECT_NE(bare.err.find("operating system directive access failed"), std::string::npos) << bare.describe();
    EXPECT_NE(bare.err.find("Permission denied"), std::string::npos) << bare.describe();
    EXPECT_NE(bare.err.find(service.lockDir().string()), std::string::npos) << bare.describe();
  } else {
    EXPECT_EQ(bare.err, "") << bare.describe();
  }
  const ft::RunResult local = isql("localhost:" + configured().database);
  EXPECT_EQ(local.err, "") << local.describe();
  EXPECT_NE(local.out.find("SYSDBA"), std::string::npos) << local.describe();

  start(service.sysdbaPassword());
  const ft::WindowId form = mainWindow();
  EXPECT_EQ(procStatusIds(program_->pid(), "Uid:"), std::vector<long>(4, kDesktopUser));
  EXPECT_EQ(procStatusIds(program_->pid(), "Groups:"),
            c.inServiceGroup ? std::vector<long>{kServiceAccount.gid} : std::vector<long>{});
  // Both layers load the system's 3.0 client here (the second a copy of it at its full path) and
  // attach by the same name, so isql-fb's verdict on that name is each layer's.
  const bool isqlConnects = bare.ok() && bare.err.empty();
  const std::vector<std::string> expected =
      isqlConnects ? std::vector<std::string>{kUibConnected} : std::vector<std::string>{kUibFailed, kZeosFailed};
  EXPECT_EQ(readAndDismissBoxes(), expected);
  EXPECT_EQ(programOutput(), "");
  ASSERT_TRUE(ft::closeWindow(x_.display(), form));
  EXPECT_EQ(waitForExit(), 0);
  EXPECT_TRUE(service.attachments(configured().database).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DesktopUserRun,
                         ::testing::Values(DesktopUserCase{"OutsideTheServiceGroup", false},
                                           DesktopUserCase{"InTheServiceGroup", true}),
                         [](const auto& param) { return std::string(param.param.label); });

// Each answer of the server takes 300 ms on its way: a shutdown that drops the connection
// without waiting for the detach's answer would show.
class EndWhileConnectedThroughADelayingPath : public ProgramTest, public ::testing::WithParamInterface<EndCase> {
protected:
  // Ends the one connection, held through `path`, the way the case says. Signalled itself, the
  // client host detaches and ends while the program runs on; the user then closes the window.
  // Either way the server answers the detach before the connection closes, no attachment is left,
  // and the program ends with status 0.
  void endAsTheCaseSays(const ft::TcpProxy& path, ft::WindowId form) {
    const EndCase& c = GetParam();
    const auto seen = attachments();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(ft::isClientHostOf(seen.front(), program_->pid())) << describeRemote(seen.front());

    const auto asked = std::chrono::steady_clock::now();
    if (c.toTheHost) {
      ASSERT_TRUE(seen.front().remotePid);
      ASSERT_EQ(kill(static_cast<pid_t>(*seen.front().remotePid), c.signal), 0);
      const auto closed = [&] {
        return std::ranges::any_of(path.events(), [&](const ft::TcpProxy::Event& e) {
          return e.at >= asked && (e.kind == ft::TcpProxy::Event::Kind::ClientClosed ||
                                   e.kind == ft::TcpProxy::Event::Kind::ServerClosed);
        });
      };
      EXPECT_TRUE(ft::waitUntil(closed, 10s)) << "the host kept its connection";
    }
    std::optional<std::chrono::steady_clock::time_point> exited;
    if (!c.toTheHost) {
      askToEnd(c.signal, form);
      EXPECT_EQ(waitForExit(), 0) << programOutput();
      exited = std::chrono::steady_clock::now();
    }
    const auto events = path.events();
    std::ostringstream timeline;
    for (const auto& event : events) {
      if (event.at >= asked) timeline << "\n  " << seconds(event.at - asked) << " s: " << event.kind;
    }
    if (exited) timeline << "\n  " << seconds(*exited - asked) << " s: the program's end seen";
    const auto answered = ft::answeredBeforeClosing(events, asked);
    EXPECT_TRUE(answered) << "the connection was dropped without a detach; after the signal:" << timeline.str();
    // Nothing of the connection outlives the program: a host left to detach after it would keep
    // the database in use for a moment once the program is gone.
    if (answered && exited) {
      EXPECT_LE(*answered, *exited) << "the program ended before its detach was answered:" << timeline.str();
    }
    EXPECT_TRUE(attachments().empty());

    if (c.toTheHost) {
      EXPECT_TRUE(program_->running()) << "the program ended with its host";
      EXPECT_TRUE(ft::answersPing(x_.display(), form, 1s));
      EXPECT_TRUE(visibleBoxes(0ms).empty());
      ASSERT_TRUE(ft::closeWindow(x_.display(), form));
      EXPECT_EQ(waitForExit(), 0) << programOutput();
    }
    EXPECT_EQ(programOutput(), "");
  }
};

class EndWhileConnected : public EndWhileConnectedThroughADelayingPath {};

TEST_P(EndWhileConnected, EndsTheProgramAfterADetachTheServerAnswered) {
  prepare(MachineSetup{.engine = Engine::Server});
  ft::TcpProxy path(server().port(), ft::TcpProxy::Mode::DelayAnswers, 300ms);
  routeThrough(path);
  start(server().sysdbaPassword());
  const ft::WindowId form = mainWindow();
  ASSERT_EQ(readAndDismissBoxes(), std::vector<std::string>{kUibConnected});
  endAsTheCaseSays(path, form);
}

// The host's Firebird client takes SIGINT and SIGTERM over on its first use and would shut itself
// down on either, dropping the connection without a detach: the host refuses that and detaches.
INSTANTIATE_TEST_SUITE_P(Ends, EndWhileConnected,
                         ::testing::ValuesIn(endings({"CloseWindow", "SIGTERM", "SIGINT", "SIGHUP",
                                                      "SIGTERMToTheHostThenClose", "SIGINTToTheHostThenClose"})),
                         [](const auto& param) { return std::string(param.param.label); });

// The same through the second layer's own Firebird 4.0.3 client, in its host, which takes SIGINT
// and SIGTERM over as the first layer's client does: the 13.1 database behind the 5.0.3 server,
// each of the server's answers 300 ms on its way.
class EndWhileConnectedThroughTheSecondLayersOwnClient : public EndWhileConnectedThroughADelayingPath {};

TEST_P(EndWhileConnectedThroughTheSecondLayersOwnClient, EndsTheProgramAfterADetachTheServerAnswered) {
  const MachineSetup setup{.engine = Engine::Firebird5Server};
  if (auto missing = missingTree(setup)) GTEST_SKIP() << *missing;
  prepare(setup);
  ft::TcpProxy path(treeServer_->port(), ft::TcpProxy::Mode::DelayAnswers, 300ms);
  routeTheTreesLoopbackThrough(path.port());
  start(rightPassword());
  const ft::WindowId form = mainWindow();
  ASSERT_EQ(readAndDismissBoxes(), (std::vector<std::string>{kUibFailed, kZeosConnected}));
  endAsTheCaseSays(path, form);
}

INSTANTIATE_TEST_SUITE_P(Ends, EndWhileConnectedThroughTheSecondLayersOwnClient,
                         ::testing::ValuesIn(endings({"SIGTERM", "SIGINT", "SIGTERMToTheHostThenClose",
                                                      "SIGINTToTheHostThenClose"})),
                         [](const auto& param) { return std::string(param.param.label); });

// ---- An end while a box is up ------------------------------------------------------------------
// A message box is modal: the main window refuses a close while one is up, and the box stays. A
// signal still ends the program, with status 0, and a connection it holds is detached first (each
// of the server's answers 300 ms on its way, so an end that did not wait for the detach shows).

enum class BoxUp { FirstConnected, FirstFailed, SecondConnected };

struct BoxUpCase {
  const char* label;
  BoxUp box;
  int signal;  // 0: the user closes the main window
};

void PrintTo(const BoxUpCase& c, std::ostream* os) {
  *os << c.label;
}

class EndWhileABoxIsUp : public ProgramTest, public ::testing::WithParamInterface<BoxUpCase> {};

TEST_P(EndWhileABoxIsUp, ASignalEndsAfterTheDetachAndACloseIsRefused) {
  const BoxUpCase& c = GetParam();
  // The first layer fails for want of a client, and the second then connects.
  const bool firstFails = c.box != BoxUp::FirstConnected;
  prepare(MachineSetup{.clientOnLoaderPath = !firstFails, .clientAtFullPath = true, .engine = Engine::Server});
  ft::TcpProxy path(server().port(), ft::TcpProxy::Mode::DelayAnswers, 300ms);
  routeThrough(path);
  start(server().sysdbaPassword());
  const ft::WindowId form = mainWindow();
  auto boxes = visibleBoxes(kAttemptBound + kSlack);
  ASSERT_EQ(boxes.size(), 1u);
  if (c.box == BoxUp::SecondConnected) {
    EXPECT_EQ(readBox(boxes.front()), kUibFailed);
    ASSERT_TRUE(dismiss(boxes.front()));
    boxes = visibleBoxes(kAttemptBound + kSlack);
    ASSERT_EQ(boxes.size(), 1u);
  }
  const char* const up = c.box == BoxUp::FirstConnected ? kUibConnected
                         : c.box == BoxUp::FirstFailed  ? kUibFailed
                                                        : kZeosConnected;
  EXPECT_EQ(readBox(boxes.front()), up);
  const bool connected = c.box != BoxUp::FirstFailed;
  ASSERT_EQ(attachments().size(), connected ? 1u : 0u);

  if (c.signal == 0) {
    ASSERT_TRUE(ft::closeWindow(x_.display(), form));
    // The window answers a ping sent after the close only once it has taken the close.
    EXPECT_TRUE(ft::answersPing(x_.display(), form, 1s));
    EXPECT_TRUE(program_->running()) << "a close while a box is up ended the program";
    ASSERT_EQ(visibleBoxes(0ms), boxes) << "the box went with the close";
    // Dismissed, the box lets the check go on as ever: the close was refused, not kept for later.
    ASSERT_TRUE(dismiss(boxes.front()));
    if (c.box == BoxUp::FirstFailed) {
      EXPECT_EQ(readAndDismissBoxes(), std::vector<std::string>{kZeosConnected});
    }
    EXPECT_TRUE(visibleBoxes(1s).empty());
    EXPECT_TRUE(program_->running()) << "the refused close ended the program later";
    EXPECT_EQ(attachments().size(), 1u);
    ASSERT_TRUE(ft::closeWindow(x_.display(), form));
    EXPECT_EQ(waitForExit(), 0);
    EXPECT_TRUE(attachments().empty());
    return;
  }

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(program_->signal(c.signal));
  EXPECT_EQ(waitForExit(), 0) << programOutput();
  const auto exited = std::chrono::steady_clock::now();
  if (connected) {
    const auto answered = ft::answeredBeforeClosing(path.events(), asked);
    EXPECT_TRUE(answered) << "the connection was dropped without the program's detach";
    if (answered) {
      EXPECT_LE(*answered, exited) << "the program ended before its detach was answered";
    }
  }
  EXPECT_TRUE(attachments().empty());
  EXPECT_EQ(programOutput(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EndWhileABoxIsUp,
    ::testing::Values(BoxUpCase{"SIGTERMWithTheFirstLayersConnectedBox", BoxUp::FirstConnected, SIGTERM},
                      BoxUpCase{"SIGINTWithTheFirstLayersConnectedBox", BoxUp::FirstConnected, SIGINT},
                      BoxUpCase{"SIGHUPWithTheFirstLayersConnectedBox", BoxUp::FirstConnected, SIGHUP},
                      BoxUpCase{"SIGTERMWithTheFirstLayersFailedBox", BoxUp::FirstFailed, SIGTERM},
                      BoxUpCase{"SIGINTWithTheSecondLayersConnectedBox", BoxUp::SecondConnected, SIGINT},
                      BoxUpCase{"CloseWithTheFirstLayersConnectedBox", BoxUp::FirstConnected, 0},
                      BoxUpCase{"CloseWithTheFirstLayersFailedBox", BoxUp::FirstFailed, 0}),
    [](const auto& param) { return std::string(param.param.label); });

// ---- A server that does not answer ------------------------------------------------------------
// The suite's server is stopped with SIGSTOP: the kernel still completes TCP handshakes on its
// port, but nothing answers, as with a server hung on a lock or stalled under load.

// Freezes the server for its lifetime; the server is woken again whatever the test's outcome.
class FrozenServer {
public:
  explicit FrozenServer(const ft::FirebirdTestServer& server) : server_(server) { server_.pause(); }
  ~FrozenServer() { wake(); }
  FrozenServer(const FrozenServer&) = delete;
  FrozenServer& operator=(const FrozenServer&) = delete;

  void wake() {
    if (!frozen_) return;
    server_.resume();
    frozen_ = false;
  }

  // Wakes the server and waits until it has worked through what queued up while it slept, where
  // every client of those connections has gone: the server then holds no connection open, not
  // even one its client closed (CLOSE_WAIT). Only then does a look at its attachments show
  // whether an attach it completed late was left behind.
  void wakeAndWaitForItToCloseItsConnections() {
    wake();
    const std::string port = std::to_string(server_.port());
    std::string open;
    const bool closed = ft::waitUntil(
        [&] {
          const ft::RunResult r =
              ft::run({"ss", "-Htn", "state", "established", "state", "close-wait", "( sport = :" + port + " )"});
          if (!r.ok()) throw std::runtime_error("ss failed: " + r.describe());
          open = r.out;
          return open.empty();
        },
        15s, 100ms);
    EXPECT_TRUE(closed) << "the woken server still holds connections:\n" << open;
  }

private:
  const ft::FirebirdTestServer& server_;
  bool frozen_ = true;
};

// ---- What stalls an attempt -------------------------------------------------------------------
// A server stopped with SIGSTOP (above); a path that passes the handshake and then holds both
// directions, as a VPN, NAT or firewall that silently drops the flow does (the client's own
// timeout covers only the wait for the server's first answer; the program bounds the rest
// itself), to the suite's server or, for the second layer's own Firebird 4.0.3 client, to the
// 5.0.3 server that its Loopback provider takes once its engine refuses the 13.1 database; and
// the embedded engine waiting for a lock that a stopped process holds.

enum class Stall { FrozenServer, SilentPath, SilentPathToThe5Server, HungLockHolder };

struct StallCase {
  const char* label;
  Stall stall;
  int heldAfterTheHandshake;  // the attempts a silent path holds
};

void PrintTo(const StallCase& c, std::ostream* os) {
  *os << c.label;
}

class AStalledAttempt : public ProgramTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(AStalledAttempt, GivesEachFailureWithinTheBoundWhileTheWindowRespondsAndLeavesNothing) {
  const StallCase& c = GetParam();
  const MachineSetup setup = c.stall == Stall::SilentPathToThe5Server ? MachineSetup{.engine = Engine::Firebird5Server}
                             : c.stall == Stall::HungLockHolder
                                 ? MachineSetup{.clientAtFullPath = true}
                                 : MachineSetup{.clientAtFullPath = true, .engine = Engine::Server};
  if (auto missing = missingTree(setup)) GTEST_SKIP() << *missing;
  prepare(setup);
  std::optional<FrozenServer> frozen;
  std::unique_ptr<ft::TcpProxy> path;
  std::optional<ft::HungLockHolder> holder;
  switch (c.stall) {
    case Stall::FrozenServer:
      frozen.emplace(server());
      break;
    case Stall::SilentPath:
      path = std::make_unique<ft::TcpProxy>(server().port(), ft::TcpProxy::Mode::HoldAfterHandshake);
      routeThrough(*path);
      break;
    case Stall::SilentPathToThe5Server:
      path = std::make_unique<ft::TcpProxy>(treeServer_->port(), ft::TcpProxy::Mode::HoldAfterHandshake);
      routeTheTreesLoopbackThrough(path->port());
      break;
    case Stall::HungLockHolder:
      holder.emplace(configured().database, embedded_->env());
      break;
  }
  // Where the attempt under way waits: on a connection to the server or the path, or with the
  // database open in the embedded engine.
  const auto inFlight = [&] {
    const auto hosts = ft::clientHostsOf(program_->pid());
    if (holder) return holdsOpen(hosts, configured().database);
    return connectedTo(hosts, path ? path->port() : server().port());
  };
  const auto started = std::chrono::steady_clock::now();
  start(rightPassword());
  const ft::WindowId form = mainWindow();
  // The client gives up by itself on a server that never answers its first packet; on a path
  // silent after the handshake, or behind a lock, only the program's deadline ends the attempt. The
  // first layer's 3.0 client refuses a 13.1 database at once.
  const Due stalled = c.stall == Stall::FrozenServer ? kClientGivesUp : kDeadlineEndsIt;
  expectBothFailuresWithinTheBound(form, {started, std::chrono::steady_clock::now()}, inFlight,
                                   c.stall == Stall::SilentPathToThe5Server ? kNoStall : stalled, stalled);
  if (HasFatalFailure()) return;

  if (path) {
    EXPECT_EQ(path->held(), c.heldAfterTheHandshake) << "attempts held after the handshake";
    // Each attempt given up ended with its host, but the path still holds its connections open,
    // as a path that dropped the flow does; the server sees them close once it lets go.
    expectToEndAtOnce(std::string("a close after ") + c.label + " held its attempts", 0, form);
    path.reset();
    EXPECT_TRUE(ft::waitUntil([&] { return attachments().empty(); }, 5s));
    EXPECT_EQ(programOutput(), "");
    return;
  }
  if (frozen) {
    frozen->wakeAndWaitForItToCloseItsConnections();
    EXPECT_TRUE(attachments().empty());
  } else {
    // Each attempt's host was ended at its deadline, its locks with it. Watching needs the hung
    // process too, so only once it goes on does the monitor see what is left: nothing.
    holder.reset();
    EXPECT_TRUE(ft::waitUntil([&] { return attachments().empty(); }, 15s, 500ms));
  }
  EXPECT_TRUE(program_->running());
  EXPECT_EQ(programOutput(), "");
  ASSERT_TRUE(ft::closeWindow(x_.display(), form));
  EXPECT_EQ(waitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stalls, AStalledAttempt,
                         ::testing::Values(StallCase{"AServerThatDoesNotAnswer", Stall::FrozenServer, 0},
                                           StallCase{"APathSilentAfterTheHandshake", Stall::SilentPath, 2},
                                           StallCase{"TheSecondLayersOwnClientOnAPathSilentAfterTheHandshake",
                                                     Stall::SilentPathToThe5Server, 1},
                                           StallCase{"AnEmbeddedAttachBlockedBehindAHungProcess", Stall::HungLockHolder,
                                                     0}),
                         [](const auto& param) { return std::string(param.param.label); });

TEST_F(ProgramTest, AnAttachGivenUpLeavesNoAttachmentWhenThePathFlowsAgain) {
  prepare(MachineSetup{.clientAtFullPath = true, .engine = Engine::Server});
  ft::TcpProxy path(server().port(), ft::TcpProxy::Mode::HoldAfterHandshake);
  routeThrough(path);
  start(server().sysdbaPassword());
  const ft::WindowId form = mainWindow();
  const auto boxes = visibleBoxes(kAttemptBound + kSlack);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(readBox(boxes.front()), kUibFailed);

  // The path flows again while the box is up. The attempt ended with its host, so what the host
  // sent before reaches the server on a connection that its client has closed: the server sees it
  // close and keeps no attachment of it.
  path.release();
  const auto firstConnectionClosed = [&] {
    const auto events = path.events();
    return std::ranges::any_of(events, [](const ft::TcpProxy::Event& e) {
      // The client's end, or the server's once it answered what the client had sent before.
      return e.connection == 1 &&
             (e.kind == ft::TcpProxy::Event::Kind::ClientClosed || e.kind == ft::TcpProxy::Event::Kind::ServerClosed);
    });
  };
  EXPECT_TRUE(ft::waitUntil(firstConnectionClosed, 10s)) << "the connection of the attempt given up stayed open";
  EXPECT_TRUE(ft::waitUntil([&] { return attachments().empty(); }, 5s));
  EXPECT_TRUE(program_->running());

  // The check goes on as ever: the second layer connects through the path that works again.
  ASSERT_TRUE(dismiss(boxes.front()));
  EXPECT_EQ(readAndDismissBoxes(), std::vector<std::string>{kZeosConnected});
  EXPECT_EQ(attachments().size(), 1u);
  ASSERT_TRUE(ft::closeWindow(x_.display(), form));
  EXPECT_EQ(waitForExit(), 0);
  EXPECT_TRUE(attachments().empty());
}

// ---- A client file whose reads stall -----------------------------------------------------------
// A layer's client file sits on a file system whose reads wait, as on a network file system whose
// server stopped answering: the client host blocks loading it, beyond the reach even of SIGKILL
// until the read is answered. The other layer finds no client file and fails at once.

struct StalledReadCase {
  const char* label;
  bool secondLayer;      // whose client file stalls: the second layer's, else the first's
  bool endWhileWaiting;  // SIGTERM while the attempt waits, instead of once its box is dismissed
};

void PrintTo(const StalledReadCase& c, std::ostream* os) {
  *os << c.label;
}

class AClientFileWhoseReadsStall : public ProgramTest, public ::testing::WithParamInterface<StalledReadCase> {
protected:
  // The program's client hosts that wait in a read of `file`.
  std::vector<pid_t> hostsReading(const fs::path& file) const {
    std::vector<pid_t> hosts = ft::clientHostsOf(program_->pid());
    std::erase_if(hosts, [&](pid_t host) {
      // "NUMBER ARG1 ...": the system call it waits in, and the descriptor it reads.
      std::istringstream call(ft::readFile("/proc/" + std::to_string(host) + "/syscall"));
      long number = -1;
      std::string descriptor;
      call >> number >> descriptor;
      if ((number != SYS_read && number != SYS_pread64) || descriptor.empty()) return true;
      std::error_code error;
      const fs::path opened = fs::read_symlink(
          "/proc/" + std::to_string(host) + "/fd/" + std::to_string(std::stol(descriptor, nullptr, 16)), error);
      return error || opened != file;
    });
    return hosts;
  }
};

TEST_P(AClientFileWhoseReadsStall, FailsThatLayerWithinTheBoundAndEndsAtOnce) {
  const StalledReadCase& c = GetParam();
  prepare(MachineSetup{.clientOnLoaderPath = !c.secondLayer});
  StallingView view(kSystemClient, folder_.path() / "stalling");
  if (c.secondLayer) {
    fs::create_symlink(view.file(), configured().fullPathClient);
  } else {
    hidden_.emplace(view.file());
  }
  const auto started = std::chrono::steady_clock::now();
  start(rightPassword());
  const ft::WindowId form = mainWindow();
  AttemptStart attempt{started, std::chrono::steady_clock::now()};
  if (c.secondLayer) {
    const auto boxes = visibleBoxes(5s);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(readBox(boxes.front()), kUibFailed);
    attempt = dismissStartingTheNext(boxes.front());
    ASSERT_FALSE(HasFailure());
  }

  std::vector<pid_t> blocked;
  ft::waitUntil([&] { return !(blocked = hostsReading(view.file())).empty(); }, 10s, 50ms);
  ASSERT_EQ(blocked.size(), 1u) << "the attempt does not wait in a read of the client file";
  if (!c.endWhileWaiting) {
    expectFailureWithinTheBound(form, c.secondLayer ? kZeosFailed : kUibFailed, attempt, kDeadlineEndsItUnkillable,
                                [&] { return !hostsReading(view.file()).empty(); });
    if (HasFatalFailure()) return;
    if (!c.secondLayer) {
      EXPECT_EQ(readAndDismissBoxes(), std::vector<std::string>{kZeosFailed});
    }
    EXPECT_TRUE(ft::answersPing(x_.display(), form, 1s));
    // Killed at the deadline, it goes on waiting until the read is answered.
    EXPECT_EQ(hostsReading(view.file()), blocked) << "no host is left blocked in the read";
  }
  // Ended in the middle of its attempt, the host that SIGKILL cannot end is waited for 0.2 s.
  expectToEndAtOnce(std::string(c.label) + ", with a host blocked in the read", SIGTERM, form, blocked,
                    c.endWhileWaiting ? EndTime{kHostEndBound, kHostEndBound} : EndTime{});
  EXPECT_EQ(programOutput(), "");

  // Nothing stays behind once the file system answers.
  view.release();
  EXPECT_TRUE(ft::waitUntil([&] { return processEnded(blocked.front()); }, 5s)) << "the blocked host lives on";
}

INSTANTIATE_TEST_SUITE_P(Cases, AClientFileWhoseReadsStall,
                         ::testing::Values(StalledReadCase{"TheFirstLayers", false, false},
                                           StalledReadCase{"TheSecondLayers", true, false},
                                           StalledReadCase{"TheFirstLayersEndingWhileItWaits", false, true}),
                         [](const auto& param) { return std::string(param.param.label); });

TEST_F(ProgramTest, AServerThatAnswersSlowlyWithinTheBoundStillConnects) {
  prepare(MachineSetup{.engine = Engine::Server});
  FrozenServer frozen(server());
  start(server().sysdbaPassword());
  mainWindow();
  waitForAnAttemptAt(server().port());
  frozen.wake();

  EXPECT_EQ(readAndDismissBoxes(), std::vector<std::string>{kUibConnected});
  EXPECT_EQ(attachments().size(), 1u);
  ASSERT_TRUE(program_->signal(SIGTERM));
  EXPECT_EQ(waitForExit(), 0);
  EXPECT_TRUE(attachments().empty());
}

struct MidAttemptCase {
  const char* label;
  int signal;                // 0: the user closes the window
  bool duringSecondAttempt;  // the first fails at once: no client on the loader's path
};

void PrintTo(const MidAttemptCase& c, std::ostream* os) {
  *os << c.label;
}

class EndDuringAnAttempt : public ProgramTest, public ::testing::WithParamInterface<MidAttemptCase> {};

TEST_P(EndDuringAnAttempt, EndsWithinASecondAndLeavesNoAttachment) {
  const MidAttemptCase& c = GetParam();
  prepare(
      MachineSetup{.clientOnLoaderPath = !c.duringSecondAttempt, .clientAtFullPath = true, .engine = Engine::Server});
  FrozenServer frozen(server());
  start(server().sysdbaPassword());
  const ft::WindowId form = mainWindow();
  if (c.duringSecondAttempt) {
    const auto boxes = visibleBoxes(5s);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(readBox(boxes.front()), kUibFailed);
    ASSERT_TRUE(dismiss(boxes.front()));
  }
  waitForAnAttemptAt(server().port());
  ASSERT_TRUE(program_->running());

  expectToEndAtOnce(c.label, c.signal, form);
  EXPECT_EQ(programOutput(), "");

  frozen.wakeAndWaitForItToCloseItsConnections();
  EXPECT_TRUE(attachments().empty()) << "the attempt left an attachment behind";
}

INSTANTIATE_TEST_SUITE_P(Ends, EndDuringAnAttempt,
                         ::testing::Values(MidAttemptCase{"CloseWindowDuringFirst", 0, false},
                                           MidAttemptCase{"SIGTERMDuringFirst", SIGTERM, false},
                                           MidAttemptCase{"SIGINTDuringSecond", SIGINT, true}),
                         [](const auto& param) { return std::string(param.param.label); });

// Connected, and then the server stops answering: the detach on the way out gets a short grace,
// the host that has not answered by then is ended, and the program ends all the same, with no host
// left behind; the server drops the attachment once it wakes or the path lets go.
enum class Silence { StoppedServer, PathStopsCarrying };

struct SilentEndCase {
  std::string label;
  Silence silence;
  EndCase end;
};

void PrintTo(const SilentEndCase& c, std::ostream* os) {
  *os << c.label;
}

class EndWhileConnectedToASilentServer : public ProgramTest, public ::testing::WithParamInterface<SilentEndCase> {};

TEST_P(EndWhileConnectedToASilentServer, EndsWithinASecondWithNoHostLeft) {
  const SilentEndCase& c = GetParam();
  prepare(MachineSetup{.engine = Engine::Server});
  std::optional<ft::TcpProxy> path;
  if (c.silence == Silence::PathStopsCarrying) {
    path.emplace(server().port(), ft::TcpProxy::Mode::DelayAnswers);
    routeThrough(*path);
  }
  start(server().sysdbaPassword());
  const ft::WindowId form = mainWindow();
  ASSERT_EQ(readAndDismissBoxes(), std::vector<std::string>{kUibConnected});
  std::optional<FrozenServer> frozen;
  if (path) {
    path->stopCarrying();
  } else {
    frozen.emplace(server());
  }

  // The detach on the way out gets its grace of 0.5 s, and no more.
  expectToEndAtOnce(std::string(c.label) + ", connected to a silent server", c.end.signal, form, {},
                    EndTime{kEndingGrace, kEndingGrace});

  if (frozen) {
    frozen->wakeAndWaitForItToCloseItsConnections();
    EXPECT_TRUE(attachments().empty());
  } else {
    path.reset();
    EXPECT_TRUE(ft::waitUntil([&] { return attachments().empty(); }, 5s));
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, EndWhileConnectedToASilentServer, ::testing::ValuesIn([] {
                           std::vector<SilentEndCase> cases;
                           for (const auto& [silence, name] :
                                {std::pair{Silence::StoppedServer, "StoppedServer"},
                                 std::pair{Silence::PathStopsCarrying, "PathStopsCarrying"}})
                             for (const EndCase& end : endings({"CloseWindow", "SIGTERM"}))
                               cases.push_back({std::string(name) + "_" + end.label, silence, end});
                           return cases;
                         }()),
                         [](const auto& param) { return param.param.label; });

// ---- A process killed while connected ---------------------------------------------------------
// SIGKILL gives no process a chance to detach. A client host killed takes its connection with it,
// and the program runs on without it and ends as ever. The program killed leaves its host with
// nobody to serve, and the host detaches and ends.

enum class Victim { TheClientHost, TheProgram };

struct KillCase {
  const char* label;
  MachineSetup setup;
  std::vector<std::string> expectedBoxes;
  Victim victim;
};

void PrintTo(const KillCase& c, std::ostream* os) {
  *os << c.label;
}

class KilledWhileConnected : public ProgramTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledWhileConnected, LeavesNoAttachmentAndAnyProgramLeftEndsAsEver) {
  const KillCase& c = GetParam();
  prepare(c.setup);
  start(server().sysdbaPassword());
  const ft::WindowId form = mainWindow();
  ASSERT_EQ(readAndDismissBoxes(), c.expectedBoxes);
  const auto seen = attachments();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(ft::isClientHostOf(seen.front(), program_->pid())) << describeRemote(seen.front());
  const auto host = static_cast<pid_t>(*seen.front().remotePid);

  const auto killed = std::chrono::steady_clock::now();
  if (c.victim == Victim::TheClientHost) {
    ASSERT_EQ(kill(host, SIGKILL), 0);
  } else {
    ASSERT_TRUE(program_->signal(SIGKILL));
  }
  EXPECT_TRUE(ft::waitUntil([&] { return attachments().empty(); }, 5s, 200ms)) << "the server still holds it";
  std::cout << "[ measured ] attachment gone " << seconds(std::chrono::steady_clock::now() - killed)
            << " s after the kill\n";

  if (c.victim == Victim::TheProgram) {
    const auto status = program_->waitExit(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "raw status " << *status;
    EXPECT_TRUE(ft::waitUntil([&] { return processEnded(host); }, 5s)) << "the host outlived the program";
    return;
  }
  EXPECT_TRUE(program_->running());
  EXPECT_TRUE(ft::answersPing(x_.display(), form, 1s));
  EXPECT_TRUE(visibleBoxes(1s).empty());
  EXPECT_EQ(programOutput(), "");
  ASSERT_TRUE(ft::closeWindow(x_.display(), form));
  EXPECT_EQ(waitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KilledWhileConnected,
    ::testing::Values(
        KillCase{"TheFirstLayersHost", MachineSetup{.engine = Engine::Server}, {kUibConnected}, Victim::TheClientHost},
        KillCase{"TheSecondLayersHost",
                 MachineSetup{.clientOnLoaderPath = false, .clientAtFullPath = true, .engine = Engine::Server},
                 {kUibFailed, kZeosConnected},
                 Victim::TheClientHost},
        KillCase{"TheProgram", MachineSetup{.engine = Engine::Server}, {kUibConnected}, Victim::TheProgram}),
    [](const auto& param) { return std::string(param.param.label); });

// The program killed while its host waits on a server that has stopped answering: the host, left
// alone, asks for the detach, which nothing answers; it ends itself 16 s after its program went
// (the detach's bound of 15.5 s, rounded up to its alarm's whole seconds), and the server, once it
// wakes, holds nothing of it.
TEST_F(ProgramTest, AHostLeftAloneWithASilentServerEndsItselfWithinItsBound) {
  prepare(MachineSetup{.engine = Engine::Server});
  start(server().sysdbaPassword());
  mainWindow();
  ASSERT_EQ(readAndDismissBoxes(), std::vector<std::string>{kUibConnected});
  const auto seen = attachments();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(ft::isClientHostOf(seen.front(), program_->pid())) << describeRemote(seen.front());
  const auto host = static_cast<pid_t>(*seen.front().remotePid);

  FrozenServer frozen(server());
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(program_->signal(SIGKILL));
  ASSERT_TRUE(program_->waitExit(5s));
  EXPECT_TRUE(ft::waitUntil([&] { return processEnded(host); }, 16s + kEndAllowance + kSlack, 20ms))
      << "the host lives on with nobody to serve";
  const auto lived = std::chrono::steady_clock::now() - killed;
  std::cout << "[ measured ] the host ended " << seconds(lived) << " s after its program was killed\n";
  EXPECT_GE(lived, kDetachBound) << "the host gave its detach less than its bound";
  EXPECT_LE(lived, 16s + kEndAllowance);
  frozen.wakeAndWaitForItToCloseItsConnections();
  EXPECT_TRUE(attachments().empty()) << "the server holds the attachment of the host that ended";
}

// Connected, the program holds the connection for as long as its window is open, well past the
// 15.5 s that any one call on it may take: the same attachment, of the same host, 20 s later.
class HoldsTheConnection : public ProgramTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(HoldsTheConnection, AsTheSameAttachmentPastTheCallBound) {
  const CheckCase& c = GetParam();
  prepare(c.setup);
  start(rightPassword());
  const ft::WindowId form = mainWindow();
  ASSERT_EQ(readAndDismissBoxes(), c.expectedBoxes);
  const auto before = attachments();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_TRUE(ft::isClientHostOf(before.front(), program_->pid())) << describeRemote(before.front());

  // Time passing is what this case is about: nothing the program does marks it.
  std::this_thread::sleep_for(20s);
  const auto after = attachments();
  ASSERT_EQ(after.size(), 1u) << "the connection was not held";
  EXPECT_EQ(after.front().id, before.front().id) << "not the same attachment";
  EXPECT_EQ(after.front().remotePid, before.front().remotePid) << "not the same host";
  EXPECT_TRUE(ft::answersPing(x_.display(), form, 1s));
  EXPECT_TRUE(visibleBoxes(0ms).empty());
  ASSERT_TRUE(ft::closeWindow(x_.display(), form));
  EXPECT_EQ(waitForExit(), 0);
  EXPECT_TRUE(attachments().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Layers, HoldsTheConnection,
    ::testing::Values(CheckCase{"TheFirstLayers", MachineSetup{.engine = Engine::Server}, true, {kUibConnected}, 1},
                      CheckCase{
                          "TheSecondLayers",
                          MachineSetup{.clientOnLoaderPath = false, .clientAtFullPath = true, .engine = Engine::Server},
                          true,
                          {kUibFailed, kZeosConnected},
                          1}),
    [](const auto& param) { return std::string(param.param.label); });

// What a launcher may hand the program on, and what the program then makes of it.
struct LauncherCase {
  const char* label;
  std::vector<std::string> runAs;
  // Checks the program and its client hosts once the first layer is connected.
  void (*check)(pid_t program, const std::vector<pid_t>& hosts);
};

void PrintTo(const LauncherCase& c, std::ostream* out) {
  *out << c.label;
}

class StartedByALauncher : public ProgramTest, public ::testing::WithParamInterface<LauncherCase> {};

// It runs and ends as ever, whatever the launcher handed on.
TEST_P(StartedByALauncher, RunsAndEndsAsEver) {
  prepare(MachineSetup{.engine = Engine::Server});
  runAs_ = GetParam().runAs;
  start(server().sysdbaPassword());
  ASSERT_TRUE(runsTheCommand(program_->pid(), "fbconncheck")) << "the launcher did not start the program";
  const ft::WindowId form = mainWindow();
  ASSERT_EQ(readAndDismissBoxes(), std::vector<std::string>{kUibConnected});
  const std::vector<pid_t> hosts = ft::clientHostsOf(program_->pid());
  EXPECT_EQ(hosts.size(), 1u);
  GetParam().check(program_->pid(), hosts);
  expectToEndAtOnce(GetParam().label, 0, form);
  EXPECT_TRUE(attachments().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartedByALauncher,
    ::testing::Values(
        // Some launchers and shells hand SIGCHLD on ignored: the program takes it back to its
        // default, so that the kernel leaves its client hosts to it to reap, and the number of a
        // host it signals is that host's until it has reaped it.
        LauncherCase{"SIGCHLDIgnored",
                     {"env", "--ignore-signal=CHLD"},
                     [](pid_t program, const std::vector<pid_t>&) {
                       const std::string status = ft::readFile("/proc/" + std::to_string(program) + "/status");
                       const auto ignored = status.find("SigIgn:");
                       ASSERT_NE(ignored, std::string::npos) << status;
                       EXPECT_EQ(std::stoull(status.substr(ignored + 7), nullptr, 16) & (1ull << (SIGCHLD - 1)), 0u)
                           << "SIGCHLD is still ignored";
                     }},
        // Some start programs with standard output and error closed: the program and its hosts
        // have them on /dev/null, never on a socket, pipe or event descriptor of their own.
        LauncherCase{"OutputAndErrorClosed",
                     {"sh", "-c", "exec \"$0\" \"$@\" >&- 2>&-"},
                     [](pid_t program, const std::vector<pid_t>& hosts) {
                       std::vector<pid_t> processes = hosts;
                       processes.push_back(program);
                       for (pid_t process : processes) {
                         for (int standard : {1, 2}) {
                           std::error_code error;
                           EXPECT_EQ(fs::read_symlink(
                                         "/proc/" + std::to_string(process) + "/fd/" + std::to_string(standard), error),
                                     "/dev/null")
                               << "descriptor " << standard << " of " << process;
                         }
                       }
                     }}),
    [](const auto& param) { return std::string(param.param.label); });

// The password prompt, when ISC_PASSWORD is not set.
TEST_F(ProgramTest, CancellingThePromptEndsTheProgramBeforeAnyAttempt) {
  prepare(MachineSetup{.engine = Engine::Server});
  ft::WindowMaps maps(x_.display());
  start(std::nullopt);
  const auto prompts = visibleBoxes(10s);
  ASSERT_EQ(prompts.size(), 1u);
  ft::screenshot(x_.display(), prompts.front(), folder_.path() / "prompt.png");
  ft::key(x_.display(), prompts.front(), {"Escape"});

  EXPECT_EQ(waitForExit(), 0);
  // The prompt was the only window ever shown, the main window not even for a moment (the X
  // server takes a window away with the program that showed it, so a look now would say little).
  EXPECT_EQ(maps.mapped(), prompts);
  EXPECT_TRUE(attachments().empty());
  EXPECT_EQ(programOutput(), "");
}

// ---- The password stays inside the program -----------------------------------------------------
// The memory of the program and of each client host it runs is read from outside as root can
// (/proc/PID/mem), and searched for the password at each step.

// How each attempt fails, where it does not for the password itself.
enum class Trouble {
  None,
  BoundPassed,     // a path silent after the handshake: each attempt passes its bound, its host ended
  HostKilled,      // the server stopped, and each attempt's host killed while it waits
  RefusedUnasked,  // a password too long for the first layer's block: refused before its host is asked
};

struct PasswordCase {
  const char* label;
  MachineSetup setup;
  bool typed;  // into the prompt; else given in ISC_PASSWORD
  bool right;  // the server's password; else a short wrong one, which strings keep in themselves
  std::vector<std::string> boxes;
  // A wrong password with a non-ASCII character, given in ISO-8859-1 bytes under a Latin-1
  // locale: the program holds it converted to UTF-8, and neither form may be left.
  bool latin1 = false;
  Trouble trouble = Trouble::None;
};

void PrintTo(const PasswordCase& c, std::ostream* os) {
  *os << c.label;
}

class PasswordInMemory : public ProgramTest, public ::testing::WithParamInterface<PasswordCase> {
protected:
  // Copies of the password as the program holds it, and as the environment gave it where that
  // differs.
  std::vector<ft::MemoryHit> copies(pid_t pid) const {
    std::vector<ft::MemoryHit> found = ft::findInMemory(pid, password_);
    if (!given_.empty()) std::ranges::copy(ft::findInMemory(pid, given_), std::back_inserter(found));
    return found;
  }
  std::vector<ft::MemoryHit> copies() const { return copies(program_->pid()); }
  // The copies in each client host the program runs now.
  std::map<pid_t, std::vector<ft::MemoryHit>> hostCopies() const {
    std::map<pid_t, std::vector<ft::MemoryHit>> found;
    for (pid_t host : ft::clientHostsOf(program_->pid())) found[host] = copies(host);
    return found;
  }
  // No client host holds a copy, at any step: its own buffers are locked and wiped once a call is
  // answered, and the stack that the client's calls used is overwritten after each of them.
  void expectNoCopyInAnyHost(const std::string& step) {
    for (const auto& [host, hits] : hostCopies()) {
      std::cout << "[ measured ] host " << host << ", " << step << ": " << hits.size() << " copies\n";
      EXPECT_TRUE(hits.empty()) << "host " << host << ", " << step << ": " << ::testing::PrintToString(hits);
    }
  }
  std::string password_;
  std::string given_;  // in ISO-8859-1, where the case gives it so
};

TEST_P(PasswordInMemory, LeavesNoCopyOnceTheCheckHasItsVerdict) {
  const PasswordCase& c = GetParam();
  if (auto missing = missingTree(c.setup)) GTEST_SKIP() << *missing;
  prepare(c.setup);
  password_ = c.right ? rightPassword() : "w" + ft::randomToken(7);
  if (c.latin1) {
    const std::string token = ft::randomToken(7);
    password_ = "w\xc3\xa9" + token;
    given_ = "w\xe9" + token;
    client_ = ft::mergeEnv(server().clientEnv(), ft::localeEnv("de_DE.ISO-8859-1"));
  }
  std::string password = c.latin1 ? given_ : password_;
  if (c.trouble == Trouble::RefusedUnasked) {
    // 40000 bytes, beyond the 32767 of a classic parameter block; its first 32 bytes, random, are
    // what is looked for, so that a part of it left anywhere is found too.
    password = "w" + ft::randomToken(31) + std::string(40000 - 32, 'p');
    password_ = password.substr(0, 32);
  }
  // A path silent after the handshake, where only the program's deadline ends an attempt (the
  // client's own timeout covers the first answer alone); a server stopped, where the attempt
  // waits until its host is killed.
  std::optional<ft::TcpProxy> silentPath;
  if (c.trouble == Trouble::BoundPassed) {
    silentPath.emplace(server().port(), ft::TcpProxy::Mode::HoldAfterHandshake);
    routeThrough(*silentPath);
  }
  std::optional<FrozenServer> frozen;
  if (c.trouble == Trouble::HostKilled) frozen.emplace(server());
  start(c.typed ? std::nullopt : std::optional<std::string>(password));
  if (c.typed) {
    const auto prompts = visibleBoxes(10s);
    ASSERT_EQ(prompts.size(), 1u);
    ft::typeText(x_.display(), prompts.front(), password);
    // Before Return, the entry holds it once, in locked memory left out of core dumps.
    std::vector<ft::MemoryHit> atThePrompt;
    EXPECT_TRUE(ft::waitUntil([&] { return !(atThePrompt = copies()).empty(); }, 5s));
    std::cout << "[ measured ] at the prompt: " << ::testing::PrintToString(atThePrompt) << "\n";
    ASSERT_EQ(atThePrompt.size(), 1u) << ::testing::PrintToString(atThePrompt);
    EXPECT_TRUE(atThePrompt.front().locked && atThePrompt.front().dontDump) << atThePrompt.front();
    expectNoCopyInAnyHost("at the prompt");
    ft::key(x_.display(), prompts.front(), {"Return"});
  }

  mainWindow();
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < c.boxes.size(); ++i) {
    if (c.trouble == Trouble::HostKilled) {
      waitForAnAttemptAt(server().port());
      for (pid_t host : ft::clientHostsOf(program_->pid())) kill(host, SIGKILL);
    }
    const auto boxes = visibleBoxes(kAttemptBound + kSlack);
    ASSERT_EQ(boxes.size(), 1u) << "no box " << c.boxes[i];
    texts.push_back(readBox(boxes.front()));
    if (i + 1 < c.boxes.size()) {
      // Between the layers the second one's copy waits, in locked memory left out of core dumps.
      const auto betweenTheLayers = copies();
      std::cout << "[ measured ] between the layers, with \"" << texts.back()
                << "\" up: " << ::testing::PrintToString(betweenTheLayers) << "\n";
      // Found there, too: the scan sees a copy where there is one.
      EXPECT_EQ(betweenTheLayers.size(), 1u) << ::testing::PrintToString(betweenTheLayers);
      for (const auto& hit : betweenTheLayers) EXPECT_TRUE(hit.locked && hit.dontDump) << hit;
    }
    if (i + 1 == c.boxes.size()) {
      const auto withTheVerdict = copies();
      std::cout << "[ measured ] with \"" << texts.back() << "\" up: " << withTheVerdict.size() << " copies\n";
      EXPECT_TRUE(withTheVerdict.empty()) << ::testing::PrintToString(withTheVerdict);
    }
    expectNoCopyInAnyHost("with \"" + texts.back() + "\" up");
    ASSERT_TRUE(dismiss(boxes.front()));
  }
  EXPECT_EQ(texts, c.boxes);

  // Idle after the check, holding the connection where there is one.
  const bool connected = c.right && c.trouble == Trouble::None;
  if (frozen) frozen->wakeAndWaitForItToCloseItsConnections();
  if (c.setup.engine == Engine::Firebird4Embedded) {
    ASSERT_TRUE(held());
  } else {
    ASSERT_EQ(attachments().size(), connected ? 1u : 0u);
  }
  const auto whileConnected = copies();
  std::cout << "[ measured ] idle after the check" << (connected ? ", connected" : "") << ": " << whileConnected.size()
            << " copies\n";
  EXPECT_TRUE(whileConnected.empty()) << ::testing::PrintToString(whileConnected);
  expectNoCopyInAnyHost("idle after the check");
  // The host of a failed attempt ends, and what its client copied goes with it: only the host of
  // the connection is left.
  const std::size_t connections = connected ? 1 : 0;
  EXPECT_TRUE(ft::waitUntil([&] { return ft::clientHostsOf(program_->pid()).size() == connections; }, 5s))
      << ft::clientHostsOf(program_->pid()).size() << " client hosts still run";
  ASSERT_TRUE(program_->signal(SIGTERM));
  EXPECT_EQ(waitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PasswordInMemory,
    ::testing::Values(
        PasswordCase{"TypedUib", MachineSetup{.engine = Engine::Server}, true, true, {kUibConnected}},
        PasswordCase{"TypedZeos",
                     MachineSetup{.clientOnLoaderPath = false, .clientAtFullPath = true, .engine = Engine::Server},
                     true,
                     true,
                     {kUibFailed, kZeosConnected}},
        PasswordCase{"TypedZeosFirebird4Embedded",
                     MachineSetup{.engine = Engine::Firebird4Embedded},
                     true,
                     true,
                     {kUibFailed, kZeosConnected}},
        PasswordCase{"FromTheEnvironmentUib", MachineSetup{.engine = Engine::Server}, false, true, {kUibConnected}},
        PasswordCase{"FromTheEnvironmentZeos",
                     MachineSetup{.clientOnLoaderPath = false, .clientAtFullPath = true, .engine = Engine::Server},
                     false,
                     true,
                     {kUibFailed, kZeosConnected}},
        PasswordCase{"ShortAndWrongThroughBoth",
                     MachineSetup{.clientAtFullPath = true, .engine = Engine::Server},
                     true,
                     false,
                     {kUibFailed, kZeosFailed}},
        PasswordCase{"Latin1FromTheEnvironmentThroughBoth",
                     MachineSetup{.clientAtFullPath = true, .engine = Engine::Server},
                     false,
                     false,
                     {kUibFailed, kZeosFailed},
                     true},
        // The failures that come of no refused password: each attempt's bound passed, each
        // attempt's host killed in the middle of its call, and the first attempt refused before
        // its host is asked (the second layer takes the long password, which the server refuses).
        PasswordCase{"EachBoundPassed",
                     MachineSetup{.clientAtFullPath = true, .engine = Engine::Server},
                     false,
                     true,
                     {kUibFailed, kZeosFailed},
                     false,
                     Trouble::BoundPassed},
        PasswordCase{"EachHostKilledMidCall",
                     MachineSetup{.clientAtFullPath = true, .engine = Engine::Server},
                     false,
                     true,
                     {kUibFailed, kZeosFailed},
                     false,
                     Trouble::HostKilled},
        PasswordCase{"FirstRefusedBeforeItsHostIsAsked",
                     MachineSetup{.clientAtFullPath = true, .engine = Engine::Server},
                     false,
                     false,
                     {kUibFailed, kZeosFailed},
                     false,
                     Trouble::RefusedUnasked}),
    [](const auto& param) { return std::string(param.param.label); });

// A crash while connected, with core files allowed as crash reporters allow them: the kernel
// writes none. A bare process started the same way gets one, so the machine does write them.
class CrashWhileConnected : public ProgramTest, public ::testing::WithParamInterface<int> {
protected:
  // Runs a command with an unlimited core size, in `folder` (where a core file would go).
  static std::vector<std::string> withCoreFiles(const fs::path& folder) {
    return {"env", "-C", folder.string(), "prlimit", "--core=unlimited", "--"};
  }
};

TEST_P(CrashWhileConnected, LeavesNoCoreFile) {
  const int signal = GetParam();
  const fs::path bareFolder = folder_.path() / "bare";
  const fs::path programFolder = folder_.path() / "program";
  fs::create_directories(bareFolder);
  fs::create_directories(programFolder);
  // Raising the hard limit takes CAP_SYS_RESOURCE. Run through sudo, which sets the limit to 0, by a
  // root without that capability (some containers), no process can write a core file at all.
  const ft::RunResult raise = ft::run({"prlimit", "--core=unlimited", "--", "true"});
  if (!raise.ok()) GTEST_SKIP() << "the core size limit cannot be raised here: " << raise.err;
  {
    std::vector<std::string> sleep = withCoreFiles(bareFolder);
    sleep.insert(sleep.end(), {"sleep", "60"});
    ft::ChildProcess bare(sleep, {});
    ASSERT_TRUE(runsTheCommand(bare.pid(), "sleep")) << "prlimit did not start sleep";
    ASSERT_TRUE(bare.signal(signal));
    const auto status = bare.waitExit(10s);
    ASSERT_TRUE(status);
    if (!WCOREDUMP(*status)) GTEST_SKIP() << "this machine writes no core file even for a bare process";
  }

  prepare(MachineSetup{.engine = Engine::Server});
  runAs_ = withCoreFiles(programFolder);
  start(server().sysdbaPassword());
  mainWindow();
  ASSERT_EQ(readAndDismissBoxes(), std::vector<std::string>{kUibConnected});
  ASSERT_TRUE(program_->signal(signal));
  const auto status = program_->waitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << "raw status " << *status;
  EXPECT_FALSE(WCOREDUMP(*status));
  EXPECT_TRUE(fs::is_empty(programFolder));
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashWhileConnected, ::testing::Values(SIGSEGV, SIGABRT),
                         [](const auto& param) { return std::string(sigabbrev_np(param.param)); });

// Run as an ordinary user, the program's memory and environment are closed to that user's other
// processes; a bare process of the same user shows that they would be open otherwise.
TEST_F(ProgramTest, AnotherProcessOfTheSameUserCannotReadItsMemoryOrEnvironment) {
  const std::vector<std::string> asNobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  auto asNobodyRun = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), asNobody.begin(), asNobody.end());
    return argv;
  };
  // Exit status 0 when the other process may open each file.
  auto readable = [&](pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    return ft::run(asNobodyRun({"sh", "-c", "exec 3<\"$1/mem\" && exec 4<\"$1/environ\"", "sh", proc}));
  };

  ft::ChildProcess bare(asNobodyRun({"sleep", "60"}), {});
  ASSERT_TRUE(runsTheCommand(bare.pid(), "sleep")) << "setpriv did not start sleep";
  ASSERT_TRUE(readable(bare.pid()).ok()) << readable(bare.pid()).describe();

  prepare(MachineSetup{.engine = Engine::Server});
  runAs_ = asNobody;
  start(std::nullopt);
  ASSERT_EQ(visibleBoxes(10s).size(), 1u) << programOutput();
  const ft::RunResult result = readable(program_->pid());
  EXPECT_FALSE(result.ok()) << result.describe();
  EXPECT_NE(result.err.find("Permission denied"), std::string::npos) << result.describe();
}

// ---- From the keyboard alone, with a screen reader -------------------------------------------
// The program runs with GTK's accessibility modules on a session bus of the test's own, and
// screen_reader.py reads its windows off the accessibility bus as a screen reader does. Every
// step is a key press; the test gives each new window the input focus, as a window manager does.

// The prompt's text, as the reader prints it (a JSON string).
const std::string kPromptName =
    "\"Password of user " + configured().user + " for the database\\n" + configured().database + ":\"";

// How many characters the focused entry holds, as the reader reads its text.
std::optional<std::size_t> entryLength(const std::string& seen) {
  static const std::regex kEntryText(R"re(focus: .*, text "([^"]*)")re");
  std::smatch match;
  if (!std::regex_search(seen, match, kEntryText)) return std::nullopt;
  const std::string text = match[1];
  return std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

struct KeyboardCase {
  const char* label;
  MachineSetup setup;
  bool rightPassword;
  std::vector<std::string> expectedBoxes;
  const char* dismissKey;  // xdotool's name of the key that dismisses each box
};

void PrintTo(const KeyboardCase& c, std::ostream* os) {
  *os << c.label;
}

class ScreenReaderTest : public ProgramTest {
protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (!IsSkipped()) bus_.emplace(x_.display());
  }

  // `user`: what the user's session sets besides, such as the locale.
  void startWithThePrompt(const ft::EnvOverrides& user = {}) {
    program_.emplace(
        std::vector<std::string>{programUnderTest()},
        ft::ChildProcess::Options{.env = ft::mergeEnv(ft::mergeEnv(programEnv(std::nullopt), bus_->programEnv()), user),
                                  .stdoutFile = folder_.path() / "out",
                                  .stderrFile = folder_.path() / "err"});
  }

  void focus(ft::WindowId window) const {
    ASSERT_TRUE(ft::run({"xdotool", "windowfocus", "--sync", std::to_string(window)}, x_.env()).ok());
  }

  // What the reader sees once `done` holds for it, or, after a while, what it saw last. The
  // program updates its accessible objects when it has handled an event, after the X server has.
  std::string readerSees(const std::function<bool(const std::string&)>& done) const {
    std::string seen;
    ft::waitUntil([&] { return done(seen = bus_->windowsOf(program_->pid())); }, 10s, 200ms);
    return seen;
  }
  std::string readerSees(const std::string& expected) const {
    return readerSees([&](const std::string& seen) { return seen == expected; });
  }

  std::optional<ft::AccessibilityBus> bus_;
};

class KeyboardWithAScreenReader : public ScreenReaderTest, public ::testing::WithParamInterface<KeyboardCase> {};

TEST_P(KeyboardWithAScreenReader, NamesEachWindowAndItsFocusFromThePromptToTheLastBox) {
  const KeyboardCase& c = GetParam();
  prepare(c.setup);
  startWithThePrompt();
  const auto prompts = visibleBoxes(10s);
  ASSERT_EQ(prompts.size(), 1u);
  focus(prompts.front());
  const std::string prompt = std::string("dialog \"Firebird Connection Check\"\n") + "  label " + kPromptName +
                             ", label for password text " + kPromptName + "\n" + "  focus: password text " +
                             kPromptName + ", text \"\", labelled by label " + kPromptName + "\n";
  EXPECT_EQ(readerSees(prompt), prompt);

  const std::string password = c.rightPassword ? rightPassword() : "wrong-" + ft::randomToken(8);
  ft::typeText(x_.display(), prompts.front(), password);
  // The reader learns how many characters were typed, never which.
  const std::string typed = readerSees([&](const std::string& seen) { return entryLength(seen) == password.size(); });
  EXPECT_EQ(entryLength(typed), password.size()) << typed;
  EXPECT_EQ(typed.find(password), std::string::npos);
  // Nor do the accessibility modules copy it out of the entry's locked buffer.
  const auto atThePrompt = ft::findInMemory(program_->pid(), password);
  EXPECT_EQ(atThePrompt.size(), 1u) << ::testing::PrintToString(atThePrompt);
  ft::key(x_.display(), prompts.front(), {"Return"});

  const ft::WindowId form = mainWindow();
  for (const std::string& text : c.expectedBoxes) {
    const auto boxes = visibleBoxes(15s);
    ASSERT_EQ(boxes.size(), 1u) << "no box \"" << text << "\"";
    focus(boxes.front());
    const std::string box =
        "frame \"Form1\"\nalert \"fbconncheck\"\n  label \"" + text + "\"\n  focus: push button \"OK\"\n";
    EXPECT_EQ(readerSees(box), box);
    ft::key(x_.display(), boxes.front(), {c.dismissKey});
    ASSERT_TRUE(ft::waitUntil([&] { return visibleBoxes(0ms) != boxes; }, 5s)) << c.dismissKey << " left the box up";
  }
  EXPECT_TRUE(visibleBoxes(2s).empty()) << "more boxes than expected";
  EXPECT_EQ(readerSees("frame \"Form1\"\n"), "frame \"Form1\"\n");
  const auto afterTheCheck = ft::findInMemory(program_->pid(), password);
  EXPECT_TRUE(afterTheCheck.empty()) << ::testing::PrintToString(afterTheCheck);
  EXPECT_EQ(programOutput(), "");

  ASSERT_TRUE(ft::closeWindow(x_.display(), form));
  EXPECT_EQ(waitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyboardWithAScreenReader,
    ::testing::Values(KeyboardCase{"RightPasswordThroughUibEmbedded", MachineSetup{}, true, {kUibConnected}, "space"},
                      KeyboardCase{"WrongPasswordThroughTheServer",
                                   MachineSetup{.clientAtFullPath = true, .engine = Engine::Server},
                                   false,
                                   {kUibFailed, kZeosFailed},
                                   "Return"}),
    [](const auto& param) { return std::string(param.param.label); });

// ---- In the user's language -------------------------------------------------------------------
// The program's own words come from its catalogue for the user's locale, and in English where it
// has none; the boxes' texts are the same fixed English ones in every locale. The prompt and the
// boxes are read as a screen reader reads them, and the boxes off the screen too.

// A text as the reader prints it (a JSON string, not ASCII-escaped).
std::string readerQuoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '\n') {
      quoted += "\\n";
      continue;
    }
    quoted += c;
  }
  return quoted + "\"";
}

struct LanguageCase {
  const char* label;
  const char* locale;
  const char* promptTitle;
  std::string (*promptText)(const Configured&);
  MachineSetup setup;
  bool rightPassword;
  std::vector<std::string> expectedBoxes;
};

void PrintTo(const LanguageCase& c, std::ostream* os) {
  *os << c.label;
}

class InTheUsersLanguage : public ScreenReaderTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(InTheUsersLanguage, AsksInItAndShowsTheFixedTextsAsTheyAre) {
  const LanguageCase& c = GetParam();
  prepare(c.setup);
  startWithThePrompt(ft::localeEnv(c.locale));
  // The prompt is the program's one window until it is answered, whatever its title.
  const auto prompts = ft::findWindows(x_.display(), ft::WindowQuery{.nameRegex = ".", .pid = program_->pid()}, 10s);
  ASSERT_EQ(prompts.size(), 1u) << programOutput();
  focus(prompts.front());
  const std::string name = readerQuoted(c.promptText(configured()));
  const std::string prompt = "dialog " + readerQuoted(c.promptTitle) + "\n  label " + name +
                             ", label for password text " + name + "\n  focus: password text " + name +
                             ", text \"\", labelled by label " + name + "\n";
  EXPECT_EQ(readerSees(prompt), prompt);
  typePassword(prompts.front(), c.rightPassword ? rightPassword() : "wrong-" + ft::randomToken(8));

  const ft::WindowId form = mainWindow();
  for (const std::string& text : c.expectedBoxes) {
    const auto boxes =
        ft::findWindows(x_.display(), ft::WindowQuery{.nameRegex = "^fbconncheck$", .pid = program_->pid()}, 15s);
    ASSERT_EQ(boxes.size(), 1u) << "no box \"" << text << "\"";
    focus(boxes.front());
    const std::string box = "alert \"fbconncheck\"\n  label " + readerQuoted(text) + "\n";
    const std::string seen = readerSees([&](const std::string& now) { return now.find(box) != std::string::npos; });
    EXPECT_NE(seen.find(box), std::string::npos) << seen;
    EXPECT_EQ(readBox(boxes.front()), text);
    ASSERT_TRUE(dismiss(boxes.front()));
  }
  EXPECT_TRUE(visibleBoxes(2s).empty()) << "more boxes than expected";
  // Not a warning either, such as the toolkit's for a locale the C library does not know.
  EXPECT_EQ(programOutput(), "");
  ASSERT_TRUE(ft::closeWindow(x_.display(), form));
  EXPECT_EQ(waitForExit(), 0);
}

std::string russianPrompt(const Configured& c) {
  return "Пароль пользователя " + c.user + " для базы данных\n" + c.database + ":";
}
std::string germanPrompt(const Configured& c) {
  return "Passwort des Benutzers " + c.user + " für die Datenbank\n" + c.database + ":";
}
std::string englishPrompt(const Configured& c) {
  return "Password of user " + c.user + " for the database\n" + c.database + ":";
}

// Each fixed text comes up in Russian and in German; Japanese has no catalogue.
INSTANTIATE_TEST_SUITE_P(
    Cases, InTheUsersLanguage,
    ::testing::Values(LanguageCase{"RussianReachableThroughUib",
                                   "ru_RU.UTF-8",
                                   "Проверка подключения к Firebird",
                                   russianPrompt,
                                   MachineSetup{},
                                   true,
                                   {kUibConnected}},
                      LanguageCase{
                          "RussianThroughZeosAfterUibFailed",
                          "ru_RU.UTF-8",
                          "Проверка подключения к Firebird",
                          russianPrompt,
                          MachineSetup{.clientOnLoaderPath = false, .clientAtFullPath = true, .engine = Engine::Server},
                          true,
                          {kUibFailed, kZeosConnected}},
                      LanguageCase{"GermanReachableThroughUib",
                                   "de_DE.UTF-8",
                                   "Firebird-Verbindungsprüfung",
                                   germanPrompt,
                                   MachineSetup{},
                                   true,
                                   {kUibConnected}},
                      LanguageCase{"GermanWrongPassword",
                                   "de_DE.UTF-8",
                                   "Firebird-Verbindungsprüfung",
                                   germanPrompt,
                                   MachineSetup{.clientAtFullPath = true, .engine = Engine::Server},
                                   false,
                                   {kUibFailed, kZeosFailed}},
                      LanguageCase{"JapaneseWithoutACatalogue",
                                   "ja_JP.UTF-8",
                                   "Firebird Connection Check",
                                   englishPrompt,
                                   MachineSetup{},
                                   true,
                                   {kUibConnected}}),
    [](const auto& param) { return std::string(param.param.label); });

// ---- A client host that lies ------------------------------------------------------------------
// The program's client host replaced, in this test's mount namespace only, by one that answers
// each request at random from a seed (lying_host.cpp): the right answer, one nobody asked for
// behind it, its end right after it, a failure of any kind, bytes that are no message, a message
// too long, no answer at all, or its end. Whatever it answers, each attempt ends in its layer's
// box within the bound while the window answers, and a close ends the program with status 0 and
// no host left. Each seed is printed with the lies it drew; FBCC_LYING_HOST_SEEDS=N,M,... runs
// those seeds instead of the ones below.

// Puts the lying host where the program looks for its own (beside the program in a build tree,
// else where the package installs it) with a bind mount, gone however the test ends.
class LyingHostInPlace {
public:
  LyingHostInPlace() : target_(hostPath()) { mountOrThrow(FBCC_LYING_HOST, target_.c_str(), nullptr, MS_BIND, ""); }
  ~LyingHostInPlace() { umount2(target_.c_str(), MNT_DETACH); }
  LyingHostInPlace(const LyingHostInPlace&) = delete;
  LyingHostInPlace& operator=(const LyingHostInPlace&) = delete;

private:
  static std::string hostPath() {
    const fs::path beside = fs::path(programUnderTest()).parent_path() / "fbconncheck-client-host";
    return fs::exists(beside) ? beside.string() : "/usr/libexec/fbconncheck/fbconncheck-client-host";
  }
  std::string target_;
};

// A handful that between them draw the lies at each request a host meets: the second layer
// connecting and detaching on the close (3), the first layer connected and its detach answered
// with a message of another type (24) or by a host that ends right after it (34), a host silent to
// the load until the bound (14), killed at its load (7), an answer too long (17), a host that
// answers the attach and is gone right after (12: the first layer, 33: the second), and a load or
// an attach answered twice, the second answer nobody's (13, 19, 32). Each run adds a seed drawn
// afresh, printed so that a failure can be run again.
constexpr std::uint64_t kLyingSeeds[] = {3, 24, 34, 14, 7, 17, 12, 33, 13, 19, 32};

struct LyingCase {
  std::string label;
  std::uint64_t seed;
};

void PrintTo(const LyingCase& c, std::ostream* os) {
  *os << c.label;
}

std::vector<LyingCase> lyingCases() {
  std::vector<LyingCase> cases;
  if (const char* named = std::getenv("FBCC_LYING_HOST_SEEDS"); named && *named) {
    std::stringstream list(named);
    for (std::string seed; std::getline(list, seed, ',');) cases.push_back({"Seed" + seed, std::stoull(seed)});
    return cases;
  }
  for (const std::uint64_t seed : kLyingSeeds) cases.push_back({"Seed" + std::to_string(seed), seed});
  cases.push_back({"SeedOfThisRun", std::random_device{}() % 1000000});
  return cases;
}

class ALyingHost : public ProgramTest, public ::testing::WithParamInterface<LyingCase> {};

TEST_P(ALyingHost, EndsEachAttemptInItsBoxWithinTheBoundAndACloseEndsTheProgram) {
  const std::uint64_t seed = GetParam().seed;
  std::cout << "[ seed     ] " << seed << " (FBCC_LYING_HOST_SEEDS=" << seed << " runs it again)\n";
  prepare(MachineSetup{.database = false});
  const LyingHostInPlace lying;
  const fs::path lies = folder_.path() / "lies";
  client_ = ft::mergeEnv(embedded_->env(),
                         {{"FBCC_LYING_HOST_SEED", std::to_string(seed)}, {"FBCC_LYING_HOST_LOG", lies.string()}});
  start("masterkey");
  const ft::WindowId form = mainWindow();

  const std::vector<std::pair<const char*, const char*>> layers = {{kUibFailed, kUibConnected},
                                                                   {kZeosFailed, kZeosConnected}};
  auto attemptSeen = std::chrono::steady_clock::now();
  std::vector<std::string> texts;
  for (const auto& [failed, connected] : layers) {
    // A lie that leaves the host silent runs into the attempt's deadline.
    const auto boxes = visibleBoxes(kAttemptBound + kSlack);
    if (boxes.size() != 1u) {
      ADD_FAILURE() << "no box for the attempt that ends in \"" << failed << "\" or \"" << connected << "\"";
      break;
    }
    const auto waited = mapClock_.mappedAt(boxes.front()).value_or(std::chrono::steady_clock::now()) - attemptSeen;
    std::cout << "[ measured ] box " << seconds(waited) << " s after its attempt was seen to start\n";
    EXPECT_LE(waited, kAttemptBound + kBoxAllowance);
    texts.push_back(readBox(boxes.front()));
    EXPECT_TRUE(ft::answersPing(x_.display(), form, 1s)) << "the window stops responding";
    attemptSeen = dismissStartingTheNext(boxes.front()).seen;
    const bool ofThisLayer = texts.back() == failed || texts.back() == connected;
    EXPECT_TRUE(ofThisLayer) << "the attempt that ends in \"" << failed << "\" or \"" << connected
                             << "\" ended with no box; the next box reads \"" << texts.back() << "\"";
    if (!ofThisLayer || texts.back() == connected) break;
  }
  std::cout << "[ measured ] boxes " << ::testing::PrintToString(texts) << "\n";
  EXPECT_TRUE(visibleBoxes(2s).empty()) << "one box for each attempt";
  EXPECT_TRUE(ft::answersPing(x_.display(), form, 1s)) << "the window stops responding after the check";
  expectToEndAtOnce("a close after the lying host's answers", 0, form);
  std::cout << "[ lies     ] seed " << seed << ":\n" << ft::readFile(lies);
  if (HasFailure()) std::cout << "[ output   ] " << programOutput() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Lies, ALyingHost, ::testing::ValuesIn(lyingCases()),
                         [](const auto& param) { return param.param.label; });

// ---- Soak: every way of ending in every state --------------------------------------------------
// Not part of the suite: tests/e2e/soak-ending.sh runs it. FBCC_SOAK_RUNS runs (default 3) of
// each ending in each state, each at a random moment within the state, then a table of how the
// runs ended and the longest time one took to end.

enum class SoakState { Prompt, AttemptInFlight, BoxUp, Connected, ConnectedToAStoppedServer };

struct SoakRow {
  std::map<std::string, int> outcomes;  // "exit 0", "signal 11", "did not end"...
  double longestEnd = 0;
};

TEST_F(ProgramTest, DISABLED_SoakEveryEndingInEveryState) {
  const char* configured = std::getenv("FBCC_SOAK_RUNS");
  const int runs = configured && *configured ? std::atoi(configured) : 3;
  const std::vector<std::pair<SoakState, const char*>> states = {
      {SoakState::Prompt, "prompt"},
      {SoakState::AttemptInFlight, "attempt in flight"},
      {SoakState::BoxUp, "box up"},
      {SoakState::Connected, "connected"},
      {SoakState::ConnectedToAStoppedServer, "connected to a stopped server"}};

  prepare(MachineSetup{.clientAtFullPath = true, .engine = Engine::Server});
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment(0, 1000);  // milliseconds into the state
  std::map<std::string, SoakRow> table;

  for (const auto& [state, stateName] : states) {
    for (const auto& [endingName, signal, toTheHost] : kUserEndings) {
      SoakRow& row = table[std::string(stateName) + " / " + endingName];
      for (int run = 0; run < runs; ++run) {
        std::optional<ft::TcpProxy> path;
        client_.reset();
        if (state == SoakState::AttemptInFlight) {
          path.emplace(server().port(), ft::TcpProxy::Mode::HoldAfterHandshake);
          routeThrough(*path);
        }
        const bool rightPassword = state != SoakState::BoxUp;
        start(state == SoakState::Prompt ? std::nullopt
                                         : std::optional(rightPassword ? server().sysdbaPassword() : "wrong"));
        ft::WindowId target = 0;
        std::optional<FrozenServer> frozen;
        if (state == SoakState::Prompt) {
          const auto prompts = visibleBoxes(10s);
          ASSERT_EQ(prompts.size(), 1u);
          target = prompts.front();
        } else {
          target = mainWindow();
          if (state == SoakState::BoxUp) {
            ASSERT_EQ(visibleBoxes(15s).size(), 1u);
          }
          if (state == SoakState::Connected || state == SoakState::ConnectedToAStoppedServer) {
            ASSERT_EQ(readAndDismissBoxes(), std::vector<std::string>{kUibConnected});
          }
          if (state == SoakState::ConnectedToAStoppedServer) frozen.emplace(server());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));

        // While a modal box is up the main window refuses a close, as behind any modal dialog:
        // the box is to be dismissed first. The program must go on answering all the same.
        const bool refused = state == SoakState::BoxUp && signal == 0;
        const auto asked = std::chrono::steady_clock::now();
        askToEnd(signal, target);
        if (refused) {
          if (!program_->waitExit(2s) && ft::answersPing(x_.display(), target, 1s)) {
            ++row.outcomes["refused while the box is up, still answering"];
          }
          askToEnd(SIGTERM, target);
        }
        const auto status = program_->waitExit(10s);
        row.longestEnd = std::max(row.longestEnd, seconds(std::chrono::steady_clock::now() - asked));
        if (refused) {
          if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) ++row.outcomes["SIGTERM after it failed"];
        } else if (!status) {
          ++row.outcomes["did not end"];
        } else if (WIFEXITED(*status)) {
          ++row.outcomes["exit " + std::to_string(WEXITSTATUS(*status))];
        } else {
          ++row.outcomes["signal " + std::to_string(WTERMSIG(*status))];
        }
        program_.reset();
        path.reset();
        // What queued up at the stopped server is worked through before its attachments are looked at.
        if (frozen) frozen->wakeAndWaitForItToCloseItsConnections();
        frozen.reset();
        EXPECT_TRUE(attachments().empty()) << stateName << " / " << endingName;
      }
      const std::string expected =
          state == SoakState::BoxUp && signal == 0 ? "refused while the box is up, still answering" : "exit 0";
      EXPECT_EQ(row.outcomes, (std::map<std::string, int>{{expected, runs}})) << stateName << " / " << endingName;
    }
  }

  std::cout << "[ soak     ] " << runs << " runs of each ending in each state\n";
  for (const auto& [label, row] : table) {
    std::cout << "[ soak     ] " << label << ":";
    for (const auto& [outcome, count] : row.outcomes) std::cout << " " << outcome << " x" << count;
    std::cout << "; longest end " << row.longestEnd << " s\n";
  }
}

// ---- Every verdict as Firebird's own isql gives it ---------------------------------------------
// Each row sets a machine up, then asks each layer's own isql (Debian's isql-fb for the system's
// 3.0 client, the tree's bin/isql for a 4.0.3 or 5.0.3 client) to attach the program's database as
// its user, with the same password, client and environment (user, locale, FIREBIRD, the client's
// firebird.conf). What isql says makes the expected boxes: it connects, that layer's Successful
// box; it refuses, that layer's Failed box, and the second layer is asked only after a refusal at
// the first, as the program does. Then the program runs, and its boxes must be those. Nothing of
// the expectation is written by hand; where the program has a sound reason to differ from isql, the
// row says so (see kClassicBlockBound). Each run writes its rows, Markdown, to <build>/verdicts/
// and joins them in <build>/verdicts.md (docs/verdicts.md is one such run).

// The client the first layer finds on the loader's path as libfbclient.so: the system's, or the
// client of the tree at /opt/firebird, whose compiled-in root that is (two trees cannot both stand
// there, so a tree at the first layer is always the second layer's tree too).
enum class FirstClient { System3, OptTree };
enum class Ods { V12_0, V13_0, V13_1 };
enum class Server { None, Firebird3, Firebird4, Firebird5 };
enum class FileAccess { User, ServerOnly };
enum class ServerSettings { Defaults, WireCryptRequired, WireCryptDisabledClientRequires, Srp256Only, LegacyAuthOnly };
enum class PasswordKind {
  Right,              // the server's SYSDBA password (any, where the engine checks none)
  Wrong,              // not the server's
  Latin1UnderUtf8,    // "pés..." in ISO-8859-1 bytes, the desktop's locale UTF-8
  Latin1UnderLatin1,  // the same bytes, the desktop's locale ISO-8859-1
  Bytes256,           // 256 ASCII characters: longer than an item of a version-1 block
  Bytes70000,         // longer than a block of the classic API can be
  Punctuated,         // "=", ";", spaces and non-ASCII characters, in UTF-8 under a UTF-8 locale
};

using Release = ft::FirebirdTree::Release;

struct OracleRow {
  FirstClient first;
  Release optTree;  // at /opt/firebird: the second layer's client, named libfbclient.so.4.0.3
  Ods ods;
  Server server;
  FileAccess file;
  ServerSettings settings;
  PasswordKind password;
};

// What the table calls each value, in the order of its enumeration.
constexpr const char* kFirstClientNames[] = {"3.0 (system)", "the tree at /opt"};
constexpr const char* kOdsNames[] = {"12.0", "13.0", "13.1"};
constexpr const char* kServerNames[] = {"none (embedded)", "3.0", "4.0.3", "5.0.3"};
constexpr const char* kFileAccessNames[] = {"the user's too", "the server's only"};
constexpr const char* kSettingsNames[] = {"defaults", "WireCrypt = Required",
                                          "WireCrypt = Disabled, the client's Required", "AuthServer = Srp256",
                                          "AuthServer = Legacy_Auth (a legacy user, no wire encryption)"};
constexpr const char* kPasswordNames[] = {
    "right",     "wrong",       "Latin-1 bytes, UTF-8 locale", "Latin-1 bytes, Latin-1 locale",
    "256 bytes", "70000 bytes", "with =, ;, spaces, non-ASCII"};
const char* name(FirstClient v) {
  return kFirstClientNames[static_cast<int>(v)];
}
const char* name(Release v) {
  return v == Release::Firebird4 ? "4.0.3" : "5.0.3";
}
const char* name(Ods v) {
  return kOdsNames[static_cast<int>(v)];
}
const char* name(Server v) {
  return kServerNames[static_cast<int>(v)];
}
const char* name(FileAccess v) {
  return kFileAccessNames[static_cast<int>(v)];
}
const char* name(ServerSettings v) {
  return kSettingsNames[static_cast<int>(v)];
}
const char* name(PasswordKind v) {
  return kPasswordNames[static_cast<int>(v)];
}

// Machines that cannot be: server settings without a server, and a server given a database whose
// on-disk structure its engine does not read (that refusal is shown without a server, where each
// client's own engine meets the file).
bool possible(const OracleRow& r) {
  if (r.server == Server::None) return r.settings == ServerSettings::Defaults;
  if (r.server == Server::Firebird3) return r.ods == Ods::V12_0;
  if (r.server == Server::Firebird4) return r.ods == Ods::V13_0;
  return r.ods != Ods::V12_0;
}

// The rows: a pairwise covering table, made by a small deterministic greedy generator. Every value
// of each dimension meets every value of every other in at least one row, wherever some possible
// machine has both; the full product would be 3360 machines. Each step takes, in the product's
// order, the first possible row that covers the most pairs not yet covered.
std::vector<OracleRow> oracleRows() {
  const std::vector<int> sizes = {std::size(kFirstClientNames), 2,
                                  std::size(kOdsNames),         std::size(kServerNames),
                                  std::size(kFileAccessNames),  std::size(kSettingsNames),
                                  std::size(kPasswordNames)};
  auto rowOf = [](const std::vector<int>& v) {
    return OracleRow{static_cast<FirstClient>(v[0]), v[1] == 0 ? Release::Firebird4 : Release::Firebird5,
                     static_cast<Ods>(v[2]),         static_cast<Server>(v[3]),
                     static_cast<FileAccess>(v[4]),  static_cast<ServerSettings>(v[5]),
                     static_cast<PasswordKind>(v[6])};
  };
  std::vector<std::vector<int>> product{{}};
  for (int size : sizes) {
    std::vector<std::vector<int>> longer;
    for (const auto& row : product)
      for (int v = 0; v < size; ++v) {
        longer.push_back(row);
        longer.back().push_back(v);
      }
    product = std::move(longer);
  }
  std::erase_if(product, [&](const auto& v) { return !possible(rowOf(v)); });
  using Pair = std::tuple<int, int, int, int>;
  auto pairsOf = [](const std::vector<int>& v) {
    std::vector<Pair> pairs;
    for (std::size_t a = 0; a < v.size(); ++a)
      for (std::size_t b = a + 1; b < v.size(); ++b) pairs.emplace_back(int(a), v[a], int(b), v[b]);
    return pairs;
  };
  std::set<Pair> uncovered;
  for (const auto& v : product)
    for (const auto& pair : pairsOf(v)) uncovered.insert(pair);
  std::vector<OracleRow> rows;
  while (!uncovered.empty()) {
    const auto best = std::ranges::max_element(product, std::less<>(), [&](const auto& v) {
      return std::ranges::count_if(pairsOf(v), [&](const Pair& p) { return uncovered.contains(p); });
    });
    for (const auto& pair : pairsOf(*best)) uncovered.erase(pair);
    rows.push_back(rowOf(*best));
  }
  // And the one machine where the program differs from isql for a reason (kClassicBlockBound):
  // a client that takes a 70000-byte password, at the first layer.
  rows.push_back({FirstClient::OptTree, Release::Firebird5, Ods::V13_1, Server::None, FileAccess::User,
                  ServerSettings::Defaults, PasswordKind::Bytes70000});
  return rows;
}

void PrintTo(const OracleRow& r, std::ostream* os) {
  *os << "first " << name(r.first) << ", /opt " << name(r.optTree) << ", ODS " << name(r.ods) << ", server "
      << name(r.server) << ", file " << name(r.file) << ", " << name(r.settings) << ", password " << name(r.password);
}

// The trees a row needs, where the environment names one of them not.
std::optional<std::string> missingTree(const OracleRow& r) {
  const bool needs5 = r.optTree == Release::Firebird5 || r.ods == Ods::V13_1 || r.server == Server::Firebird5;
  const bool needs4 = r.optTree == Release::Firebird4 || r.ods == Ods::V13_0 || r.server == Server::Firebird4;
  if (needs4 && !ft::FirebirdTree::named(Release::Firebird4)) return ft::FirebirdTree::skipLine(Release::Firebird4);
  if (needs5 && !ft::FirebirdTree::named(Release::Firebird5)) return ft::FirebirdTree::skipLine(Release::Firebird5);
  return std::nullopt;
}

// The one place the program's answer is not isql's, for a sound reason: the first layer's classic
// API takes its parameter block's length as a short (isc_attach_database), so a block longer than
// 32767 bytes cannot reach the client at all. isql gives the client no password; the client reads
// ISC_PASSWORD itself and widens its own block. The program never leaves the password in its
// environment, so the first layer refuses such a password before asking the client; the second
// layer's object-oriented API takes it.
constexpr const char* kClassicBlockBound =
    "isql connects; the first layer's classic API cannot carry a parameter block over 32767 bytes "
    "(isc_attach_database takes a short), and isql hands the password over in ISC_PASSWORD, which "
    "the program keeps out of its environment";

enum class ClientRelease { V3_0, V4_0, V5_0 };

// The release of the client that an isql of the row runs with: the first layer's, else the second's.
ClientRelease isqlClient(const OracleRow& r, bool firstLayer) {
  if (firstLayer && r.first == FirstClient::System3) return ClientRelease::V3_0;
  return r.optTree == Release::Firebird4 ? ClientRelease::V4_0 : ClientRelease::V5_0;
}

// What the row's machine gives isql to refuse, through the client of `release`: a part of the
// error it must answer with, or nothing where it must connect. An isql that fails for any other
// reason (a tool missing, the environment set up wrong) is no oracle for the row, and fails it.
std::optional<std::string> isqlRefusal(const OracleRow& r, ClientRelease release) {
  // The client converts the password from the locale's character set before anything else.
  if (r.password == PasswordKind::Latin1UnderUtf8) return "Bad international character in tag isc_dpb_password";
  if (r.server == Server::None) {
    // The 3.0 and 4.0.3 clients cannot take an item that long into the block they build from
    // ISC_PASSWORD; 5.0.3 widens it.
    if (r.password == PasswordKind::Bytes70000 && release != ClientRelease::V5_0)
      return "Invalid clumplet buffer structure";
    if (r.file == FileAccess::ServerOnly) return "I/O error during \"open\" operation";
    const bool readable = release == ClientRelease::V3_0   ? r.ods == Ods::V12_0
                          : release == ClientRelease::V4_0 ? r.ods == Ods::V13_0
                                                           : r.ods != Ods::V12_0;
    if (!readable) return "unsupported on-disk structure";
    return std::nullopt;  // the embedded engine checks no password
  }
  if (r.settings == ServerSettings::WireCryptDisabledClientRequires)
    return "Incompatible wire encryption levels requested on client and server";
  if (r.password == PasswordKind::Wrong || r.password == PasswordKind::Bytes70000)
    return "Your user name and password are not defined";
  return std::nullopt;
}

// What one isql run said: whether it attached, and its error text.
struct IsqlOutcome {
  bool connects = false;
  std::string said;            // isql's standard error (and output, should it print anything else)
  std::string differsBecause;  // set where the layer is not to do as isql did
};

std::string describeOutcome(const std::optional<IsqlOutcome>& o) {
  if (!o) return "not asked";
  if (o->connects) return "connects";
  // The client's message, not isql's "Statement failed, SQLSTATE = ..." before it.
  std::istringstream lines(o->said);
  std::string line;
  while (std::getline(lines, line) && line.rfind("Statement failed", 0) == 0) {
  }
  for (char& c : line)
    if (c == '|') c = '/';
  return "refuses: " + line;
}

// The same name under the 5.0.3 tree's lib folder that the second layer loads from the 4.0.3
// installation it is configured for: an overlay over /opt/firebird/lib adds the name.
class SecondLayerNameFor5 {
public:
  SecondLayerNameFor5() {
    const fs::path lib = fs::path(ft::FirebirdAtOpt::kPath) / "lib";
    fs::create_directories(layers_.path() / "upper");
    fs::create_directories(layers_.path() / "work");
    fs::create_symlink("libfbclient.so.5.0.3", layers_.path() / "upper" / "libfbclient.so.4.0.3");
    mountOrThrow("overlay", lib.c_str(), "overlay", 0,
                 "lowerdir=" + lib.string() + ",upperdir=" + (layers_.path() / "upper").string() +
                     ",workdir=" + (layers_.path() / "work").string());
  }
  ~SecondLayerNameFor5() { umount2((fs::path(ft::FirebirdAtOpt::kPath) / "lib").c_str(), MNT_DETACH); }
  SecondLayerNameFor5(const SecondLayerNameFor5&) = delete;
  SecondLayerNameFor5& operator=(const SecondLayerNameFor5&) = delete;

private:
  ft::TempDir layers_;
};

constexpr auto kEveryoneMayEnter = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec;

class IsqlOracle : public ProgramTest, public ::testing::WithParamInterface<std::pair<std::size_t, OracleRow>> {
protected:
  void TearDown() override {
    // The shared server's SYSDBA password back as it was, for the cases after this one.
    if (sharedServerPassword_) {
      const ft::RunResult r =
          runIsqlAs(server(), *sharedServerPassword_,
                    "alter user sysdba password " + ft::sqlLiteral(server().sysdbaPassword()) + ";\ncommit;\n");
      EXPECT_TRUE(r.ok() && r.err.empty()) << r.describe();
    }
  }

  // isql-fb through a 3.0 server, as SYSDBA with `password` (UTF-8).
  static ft::RunResult runIsqlAs(const ft::FirebirdTestServer& server, const std::string& password,
                                 const std::string& script) {
    return ft::run({"isql-fb", "-q", "-ch", "UTF8", server.connectionString(server.root() / "probe.fdb")},
                   ft::mergeEnv(ft::mergeEnv(server.clientEnv(), ft::localeEnv("en_US.UTF-8")),
                                {{"ISC_USER", "SYSDBA"}, {"ISC_PASSWORD", password}}),
                   script, 60s);
  }

  // Makes `utf8` the SYSDBA password of the row's server; what the server said where it refused.
  std::optional<std::string> giveTheServer(const std::string& utf8) {
    const std::string script = "alter user sysdba password " + ft::sqlLiteral(utf8) + ";\ncommit;\n";
    ft::RunResult r = treeServer_ ? treeServer_->isql(treeServer_->root() / "probe.fdb", script)
                                  : runIsqlAs(*threeServer_, threeServer_->sysdbaPassword(), script);
    if (!r.ok() || !r.err.empty()) return describeOutcome(IsqlOutcome{.said = r.err}).substr(std::strlen("refuses: "));
    if (threeServer_ == &server()) sharedServerPassword_ = utf8;
    return std::nullopt;
  }

  // Sets the machine up; returns the password as the program gets it (ISC_PASSWORD).
  std::string prepareRow(const OracleRow& r) {
    const ft::FirebirdTree* tree4 = ft::FirebirdTree::named(Release::Firebird4);
    const ft::FirebirdTree* tree5 = ft::FirebirdTree::named(Release::Firebird5);
    const std::string db = configured().database;
    fs::create_directories(lockDir());

    ft::FirebirdSettings serverSettings;
    bool clientRequiresEncryption = false;
    switch (r.settings) {
      case ServerSettings::Defaults:
        break;
      case ServerSettings::WireCryptRequired:
        serverSettings = {{"WireCrypt", "Required"}};
        break;
      case ServerSettings::WireCryptDisabledClientRequires:
        serverSettings = {{"WireCrypt", "Disabled"}};
        clientRequiresEncryption = true;
        break;
      case ServerSettings::Srp256Only:
        serverSettings = {{"AuthServer", "Srp256"}};
        break;
      case ServerSettings::LegacyAuthOnly:
        serverSettings = {
            {"AuthServer", "Legacy_Auth"}, {"UserManager", "Legacy_UserManager"}, {"WireCrypt", "Disabled"}};
        break;
    }
    if (r.server == Server::Firebird3) {
      threeServer_ = &server();
      if (!serverSettings.empty()) threeServer_ = &ownServer_.emplace(std::nullopt, serverSettings);
    }
    if (r.server == Server::Firebird4) treeServer_.emplace(*tree4, serverSettings);
    if (r.server == Server::Firebird5) treeServer_.emplace(*tree5, serverSettings);

    const std::string options = "default character set UTF8";
    if (r.server == Server::Firebird3) {
      threeServer_->createDatabase(db, options);
    } else if (treeServer_ &&
               treeServer_->tree().release() == (r.ods == Ods::V13_0 ? Release::Firebird4 : Release::Firebird5)) {
      treeServer_->createDatabase(db, options);
    } else if (r.ods == Ods::V12_0) {
      ft::createEmbeddedDatabase(db, ft::embeddedConfigDir(folder_), options);
    } else {
      (r.ods == Ods::V13_0 ? tree4 : tree5)->createEmbeddedDatabase(db, lockDir(), options);
    }

    // The program and isql run as an ordinary desktop user. The database file is the server's
    // (here: root's), and open to that user too, or to nobody else.
    fs::permissions(db, r.file == FileAccess::User
                            ? fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::group_write | fs::perms::others_read | fs::perms::others_write
                            : fs::perms::owner_read | fs::perms::owner_write);
    const std::string user = std::to_string(kDesktopUser);
    runAs_ = {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "--"};
    fs::permissions(folder_.path(), kEveryoneMayEnter);
    const fs::path home = folder_.path() / "home";
    fs::create_directories(home);
    if (chown(home.c_str(), kDesktopUser, kDesktopUser) != 0) throw std::runtime_error("chown " + home.string());
    // The user's engines share a lock folder of their own (the one the database was made with
    // holds root's files).
    const fs::path userLock = folder_.path() / "user-lock";
    fs::create_directories(userLock);
    fs::permissions(userLock, fs::perms::all);

    // Where a server runs, a plain path goes to it (the client's firebird.conf in FIREBIRD);
    // without one, each client reads its installation's configuration, and the tree's Loopback
    // provider meets no server.
    const int port = r.server == Server::None ? nowhere_.emplace().port()
                     : treeServer_            ? treeServer_->port()
                                              : threeServer_->port();
    ft::FirebirdSettings clientSettings = {{"RemoteServicePort", std::to_string(port)}};
    if (clientRequiresEncryption) clientSettings.emplace_back("WireCrypt", "Required");
    ft::EnvOverrides env = {{"FIREBIRD", std::nullopt}};
    if (r.server != Server::None) {
      const fs::path config = folder_.path() / "client";
      env = ft::writeClientConfig(config, port);
      clientSettings.emplace_back("Providers", "Remote, Loopback");
      ft::writeFile(config / "firebird.conf", ft::withSettings({}, clientSettings));
    }
    env = ft::mergeEnv(
        env, {{"FIREBIRD_LOCK", userLock.string()}, {"HOME", home.string()}, {"XDG_RUNTIME_DIR", std::nullopt}});
    const ft::FirebirdTree& optTree = *(r.optTree == Release::Firebird4 ? tree4 : tree5);
    firebird4AtOpt_.emplace(optTree, optTree.configWith(clientSettings));
    if (r.optTree == Release::Firebird5) nameFor5_.emplace();
    if (r.first == FirstClient::OptTree)
      hidden_.emplace(fs::path(ft::FirebirdAtOpt::kPath) / "lib" / ("libfbclient.so." + optTree.version()));

    const bool latin1 = r.password == PasswordKind::Latin1UnderLatin1;
    const ft::EnvOverrides locale = ft::localeEnv(latin1 ? "de_DE.ISO-8859-1" : "en_US.UTF-8");
    fs::permissions(*locale.at("LOCPATH"), kEveryoneMayEnter);
    client_ = ft::mergeEnv(env, locale);

    const std::string token = ft::randomToken(8);
    const std::string serverPassword = r.server == Server::None ? token
                                       : treeServer_            ? treeServer_->sysdbaPassword()
                                                                : threeServer_->sysdbaPassword();
    std::string given;   // what ISC_PASSWORD holds
    std::string asText;  // the same, as UTF-8 text, for the server to be given
    switch (r.password) {
      case PasswordKind::Right:
        return serverPassword;
      case PasswordKind::Wrong:
        return "wrong-" + token;
      case PasswordKind::Latin1UnderUtf8:
      case PasswordKind::Latin1UnderLatin1:
        given = "p\xe9ss-" + token;
        asText = "p\xc3\xa9ss-" + token;
        break;
      case PasswordKind::Bytes256:
        given = asText = token + std::string(248, 'x');
        break;
      case PasswordKind::Bytes70000:
        given = asText = token + std::string(70000 - 8, 'x');
        break;
      case PasswordKind::Punctuated:
        given = asText = "a=b; c \xc3\xa9 ;=" + token;
        break;
    }
    if (r.server != Server::None) {
      if (auto refused = giveTheServer(asText)) serverNote_ = "not the server's, which refused it: " + *refused;
    }
    return given;
  }

  // What `isql` says, attaching the program's database as its user with `password`, as the
  // program's user and in its environment.
  // isql connects where the row gives it nothing to refuse, and otherwise refuses with the error
  // the row gives it.
  static void expectIsqlAsTheRowSays(const IsqlOutcome& outcome, const std::optional<std::string>& refusal,
                                     const std::string& isql) {
    if (!refusal) {
      EXPECT_TRUE(outcome.connects) << isql << " failed where the row gives it nothing to refuse:\n" << outcome.said;
      return;
    }
    EXPECT_FALSE(outcome.connects) << isql << " connects where the row expects: " << *refusal;
    EXPECT_NE(outcome.said.find(*refusal), std::string::npos)
        << isql << " failed for another reason than the row's (" << *refusal << "):\n"
        << outcome.said;
  }

  IsqlOutcome askIsql(const std::string& isql, const std::string& password) const {
    ft::EnvOverrides env = ft::mergeEnv(*client_, {{"ISC_USER", std::nullopt}, {"ISC_PASSWORD", password}});
    std::vector<std::string> argv = runAs_;
    argv.insert(argv.end(), {isql, "-q", "-ch", "UTF8", "-user", configured().user, configured().database});
    const ft::RunResult r = ft::run(argv, env, "quit;\n", 60s);
    IsqlOutcome outcome{.connects = r.ok() && r.err.empty(), .said = r.err + r.out};
    while (!outcome.said.empty() && std::isspace(static_cast<unsigned char>(outcome.said.back())))
      outcome.said.pop_back();
    return outcome;
  }

  const ft::FirebirdTestServer* threeServer_ = nullptr;
  std::optional<ft::FirebirdTestServer> ownServer_;  // a 3.0 server with settings of the row's own
  std::optional<std::string> sharedServerPassword_;
  std::optional<SecondLayerNameFor5> nameFor5_;
  std::string serverNote_;
};

std::string shortBox(const std::string& box) {
  return box == kUibConnected    ? "UIB: Successful"
         : box == kUibFailed     ? "UIB: Failed"
         : box == kZeosConnected ? "ZEOS: Successful"
         : box == kZeosFailed    ? "ZEOS: Failed"
                                 : "\"" + box + "\"";
}

std::string joinBoxes(const std::vector<std::string>& boxes) {
  std::string text;
  for (const auto& box : boxes) text += (text.empty() ? "" : ", ") + shortBox(box);
  return text.empty() ? "(none)" : text;
}

TEST_P(IsqlOracle, TheProgramsBoxesAreWhatEachLayersIsqlSays) {
  const auto& [index, row] = GetParam();
  if (auto missing = missingTree(row)) GTEST_SKIP() << *missing;
  const std::string password = prepareRow(row);

  const std::string optIsql = (fs::path(ft::FirebirdAtOpt::kPath) / "bin" / "isql").string();
  const std::string firstIsql = row.first == FirstClient::System3 ? "isql-fb" : optIsql;
  IsqlOutcome first = askIsql(firstIsql, password);
  expectIsqlAsTheRowSays(first, isqlRefusal(row, isqlClient(row, true)), firstIsql);
  // The first layer's documented limit: a parameter block of at most 32767 bytes, which a
  // password longer than that cannot fit in whatever isql says.
  if (first.connects && password.size() > 32767) {
    first.connects = false;
    first.differsBecause = kClassicBlockBound;
  }
  std::optional<IsqlOutcome> second;
  std::vector<std::string> expected{first.connects ? kUibConnected : kUibFailed};
  if (!first.connects) {
    second = askIsql(optIsql, password);
    expectIsqlAsTheRowSays(*second, isqlRefusal(row, isqlClient(row, false)), optIsql);
    expected.push_back(second->connects ? kZeosConnected : kZeosFailed);
  }

  start(password);
  const ft::WindowId form = mainWindow();
  // As many boxes as isql's answers make, each within its attempt's bound (a refused login can
  // take the server a while to answer), then no more.
  std::vector<std::string> boxes;
  auto readNext = [&](std::chrono::milliseconds wait) {
    const auto shown = visibleBoxes(wait);
    if (shown.size() != 1) return false;
    boxes.push_back(readBox(shown.front()));
    return dismiss(shown.front());
  };
  // The next box is due in full after the first layer's failure, which starts the second's attempt.
  while (boxes.size() < 3 && readNext(boxes.empty() || boxes.back() == kUibFailed ? kAttemptBound + kSlack : 2s)) {
  }
  EXPECT_EQ(boxes, expected) << "isql at the first layer (" << firstIsql
                             << "): " << (first.connects ? "connects" : first.said) << first.differsBecause
                             << "\nisql at the second layer (" << optIsql
                             << "): " << (second ? (second->connects ? "connects" : second->said) : "not asked");
  EXPECT_TRUE(program_->running()) << "the window stays open after the check";
  EXPECT_EQ(programOutput(), "");
  ASSERT_TRUE(ft::closeWindow(x_.display(), form));
  EXPECT_EQ(waitForExit(), 0);

  std::ostringstream md;
  md << "| " << index + 1 << " | " << name(row.first) << " | " << name(row.optTree) << " | " << name(row.ods) << " | "
     << name(row.server) << " | " << name(row.file) << " | " << name(row.settings) << " | " << name(row.password)
     << (serverNote_.empty() ? "" : " (" + serverNote_ + ")") << " | "
     << (first.differsBecause.empty() ? describeOutcome(first) : first.differsBecause) << " | "
     << describeOutcome(second) << " | " << joinBoxes(boxes) << " | " << (boxes == expected ? "yes" : "**no**")
     << " |\n";
  fs::create_directories(FBCC_VERDICTS_DIR);
  char file[32];
  std::snprintf(file, sizeof file, "row-%03zu.md", index + 1);
  ft::writeFile(fs::path(FBCC_VERDICTS_DIR) / file, md.str());
  // The table of the last run: every row's file (a later run overwrites an earlier one's).
  std::string table =
      "# Verdicts and Firebird's own isql\n\n"
      "Does each box of fbconncheck say what Firebird's own `isql` says, with the same client, database, user, "
      "password and environment? Each row below is a machine that the end-to-end test `IsqlOracle` "
      "(tests/e2e/program_test.cpp) sets up in a private mount namespace: the first layer's client on the "
      "loader's path, the Firebird tree at `/opt/firebird` whose client the second layer loads, the database's "
      "on-disk structure (ODS), the server and its settings, who may read the database file, and the password "
      "in `ISC_PASSWORD` with the desktop's locale. The program and isql run as an ordinary user.\n\n"
      "For each layer the test runs that layer's own isql (Debian's `isql-fb` for the system's 3.0 client, "
      "`/opt/firebird/bin/isql` for the tree's client) as `isql -q -ch UTF8 -user sysdba "
      "/home/vardek/progs/data/test.fdb`, with the password in `ISC_PASSWORD`. isql connects: that layer's "
      "Successful box is expected; it refuses: its Failed box, and the second layer is asked only after the "
      "first refused, as the program does. The program then runs, and its boxes, read off the screen, must be "
      "those. No expected box is written by hand; the one difference the program has a reason for is stated in "
      "its row. The rows form a pairwise covering table (every value of each dimension meets every value of "
      "every other in some row that can exist), made by a small greedy generator in the test; the last row is "
      "added for that difference. The test writes this page to the build tree (`build/verdicts.md`) on each "
      "run; this copy is from the last run before it was committed. The isql columns show the client's "
      "message, without isql's `Statement failed, SQLSTATE = ...` line.\n\n"
      "| Row | First layer's client | Tree at /opt (the second layer's client) | ODS | Server | Database file "
      "readable by | Server's settings | Password | isql, first layer | isql, second layer | The program's boxes "
      "| Agree |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  std::vector<fs::path> rowFiles;
  for (const auto& entry : fs::directory_iterator(FBCC_VERDICTS_DIR)) rowFiles.push_back(entry.path());
  std::ranges::sort(rowFiles);
  for (const auto& f : rowFiles) table += ft::readFile(f);
  ft::writeFile(fs::path(FBCC_VERDICTS_DIR).parent_path() / "verdicts.md", table);
}

INSTANTIATE_TEST_SUITE_P(Rows, IsqlOracle, ::testing::ValuesIn([] {
                           std::vector<std::pair<std::size_t, OracleRow>> rows;
                           for (const auto& row : oracleRows()) rows.emplace_back(rows.size(), row);
                           return rows;
                         }()),
                         [](const auto& param) {
                           char label[16];
                           std::snprintf(label, sizeof label, "Row%02zu", param.param.first + 1);
                           return std::string(label);
                         });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Mounts made from here on stay inside this process and its children.
  inPrivateNamespace = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  // A checkout in a home folder that others may not enter (Debian makes them 0700) still has its
  // program run as an ordinary user.
  if (inPrivateNamespace) reachableBuild.emplace(FBCC_BUILD_DIR);
  const int status = RUN_ALL_TESTS();
  reachableBuild.reset();
  return status;
}
