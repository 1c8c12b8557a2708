// Connect + disconnect of each component against the bare calls it is built on, on a database of
// the embedded engine. A component goes through its client host: a request to attach and one to
// detach, to the host its first connect started and every later one reuses. A baseline calls the
// client directly, in this process and on its main thread.
//
// Figures 1 and 2 go through the system's client (libfbclient.so). Figure 2b, the second layer's
// through Firebird 4.0.3's client where FBCC_FIREBIRD4_TREE names one, runs in a process of its
// own (this program again, with --firebird4): a host loads its one client alone, so the baseline's
// process loads that client alone as well, rather than after another client with which it would
// share the process's signal handling, exit and loader state, which no host ever does.
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bare_client.h"
#include "comparison.h"
#include "form_settings.h"
#include "support/embedded.h"
#include "support/firebird_tree.h"
#include "support/process.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr const char* kFirebird4Option = "--firebird4";
constexpr int kRepetitions = 600;
// The untimed runs whose system calls are counted, after the timed ones.
constexpr int kCountedRuns = 50;

// The engine checks no password; it only has to travel like a real one.
std::string makePassword() {
  return fbcc::test::randomToken(16);
}

// Figures 1 and 2, through the system's client.
void runSystemClient() {
  fbcc::test::TempDir dir("fbcc-bench-");
  const std::string database = (dir.path() / "bench.fdb").string();
  fbcc::test::createEmbeddedDatabase(database);
  const std::string password = makePassword();

  uib::TUIBDataBase uibDataBase(nullptr);
  fbcc::bench::SetUpLikeTheForm(uibDataBase, database, password);
  zeos::TZConnection zConnection(nullptr);
  fbcc::bench::SetUpLikeTheForm(zConnection, database, password, fbcc::bench::ClientLibraryPath());
  fbcc::bench::BareClassic classic;
  const std::string classicBlock = fbcc::bench::BareClassic::ParameterBlock(uibDataBase.UserName(), password);
  fbcc::bench::BareObjectApi objectApi;
  const std::vector<unsigned char> objectBlock = objectApi.ParameterBlock(zConnection.User(), password);

  // The first attach of a process loads the engine, and a component's first connect starts its
  // host as well; no figure should carry either.
  isc_db_handle warm = classic.Attach(database, classicBlock);
  classic.Detach(warm);
  uibDataBase.SetConnected(true);
  uibDataBase.SetConnected(false);
  zConnection.Connect();
  zConnection.Disconnect();

  fbcc::bench::RegisterPair(
      "connect/TUIBDataBase",
      [&] {
        uibDataBase.SetConnected(true);
        uibDataBase.SetConnected(false);
      },
      "connect/bare_isc_attach_database",
      [&] {
        isc_db_handle handle = classic.Attach(database, classicBlock);
        classic.Detach(handle);
      });
  fbcc::bench::RegisterPair(
      "connect/TZConnection",
      [&] {
        zConnection.Connect();
        zConnection.Disconnect();
      },
      "connect/bare_IProvider_attachDatabase", [&] { objectApi.Detach(objectApi.Attach(database, objectBlock)); });

  fbcc::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fbcc::bench::CountEvents("connect/", kCountedRuns);
  fbcc::bench::PrintRatios(
      reporter, {{"1. TUIBDataBase connect+disconnect / bare isc_attach_database+isc_detach_database (embedded)",
                  "connect/TUIBDataBase", "connect/bare_isc_attach_database", 1.05},
                 {"2. TZConnection Connect+Disconnect / bare IProvider::attachDatabase+IAttachment::detach (embedded)",
                  "connect/TZConnection", "connect/bare_IProvider_attachDatabase", 1.05}});
}

// The 4.0.3 client finds its engine only at /opt/firebird: a private mount namespace puts the
// tree there (nothing outside it changes), and the component's host, a child of this process,
// sees it too. The reason, where that cannot be had.
std::optional<std::string> placeFirebird4(std::unique_ptr<fbcc::test::FirebirdAtOpt>& placed) {
  using fbcc::test::FirebirdTree;
  const FirebirdTree* tree = FirebirdTree::named(FirebirdTree::Release::Firebird4);
  if (!tree) return FirebirdTree::skipLine(FirebirdTree::Release::Firebird4);
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "the Firebird 4.0.3 figures need root for a private mount namespace";
  placed = std::make_unique<fbcc::test::FirebirdAtOpt>(*tree);
  return std::nullopt;
}

// Figure 2b, in a process that loads no client but Firebird 4.0.3's.
void runFirebird4() {
  std::unique_ptr<fbcc::test::FirebirdAtOpt> firebird4;
  if (const std::optional<std::string> why = placeFirebird4(firebird4)) {
    std::cout << "Firebird 4.0.3 figures skipped: " << *why << std::endl;
    return;
  }
  const auto* tree = fbcc::test::FirebirdTree::named(fbcc::test::FirebirdTree::Release::Firebird4);
  fbcc::test::TempDir dir("fbcc-bench4-");
  const std::string database = (dir.path() / "bench4.fdb").string();
  fs::create_directories(dir.path() / "lock4");
  tree->createEmbeddedDatabase(database, dir.path() / "lock4");
  const std::string password = makePassword();
  const std::string library = std::string(fbcc::test::FirebirdAtOpt::kPath) + "/lib/libfbclient.so.4.0.3";

  zeos::TZConnection zConnection(nullptr);
  fbcc::bench::SetUpLikeTheForm(zConnection, database, password, library);
  // As the host loads it.
  const inhost::ClientLibrary client = inhost::ClientLibrary::Load(library);
  fbcc::bench::BareObjectApi objectApi(client);
  const std::vector<unsigned char> objectBlock = objectApi.ParameterBlock(zConnection.User(), password);

  objectApi.Detach(objectApi.Attach(database, objectBlock));
  zConnection.Connect();
  zConnection.Disconnect();

  fbcc::bench::RegisterPair(
      "connect4/TZConnection",
      [&] {
        zConnection.Connect();
        zConnection.Disconnect();
      },
      "connect4/bare_IProvider_attachDatabase", [&] { objectApi.Detach(objectApi.Attach(database, objectBlock)); });

  fbcc::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fbcc::bench::CountEvents("connect4/", kCountedRuns);
  fbcc::bench::PrintRatios(
      reporter, {{"2b. TZConnection Connect+Disconnect / bare IProvider::attachDatabase+IAttachment::detach (Firebird "
                  "4.0.3 client and engine, each loaded alone in its process)",
                  "connect4/TZConnection", "connect4/bare_IProvider_attachDatabase", 1.05}});
}

// This program once more with --firebird4 and the caller's benchmark flags; true when it ran
// to the end.
bool runFirebird4Apart(const std::vector<std::string>& flags) {
  std::vector<std::string> arguments{fs::read_symlink("/proc/self/exe").string(), kFirebird4Option};
  arguments.insert(arguments.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::cout.flush();
  pid_t pid = -1;
  if (const int error = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); error != 0) {
    std::cerr << "connect benchmarks: cannot start " << argv[0] << ": " << std::strerror(error) << '\n';
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  const bool firebird4 = argc > 1 && std::strcmp(argv[1], kFirebird4Option) == 0;
  if (firebird4) {
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  const std::vector<std::string> flags(argv + 1, argv + argc);
  fbcc::bench::InitializeWithDefaults(argc, argv, kRepetitions);
  // A plain path must reach the embedded engine, whatever the caller's environment says.
  unsetenv("FIREBIRD");
  // The engine writes its pages synchronously (forced writes); on a disk that other work shares,
  // those waits would bury the differences looked for. The program's database in the start-up
  // benchmark lies on a tmpfs too.
  if (fs::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 0);

  try {
    if (firebird4) {
      runFirebird4();
    } else {
      runSystemClient();
    }
  } catch (const std::exception& e) {
    std::cerr << "connect benchmarks" << (firebird4 ? " (Firebird 4.0.3)" : "") << ": " << e.what() << '\n';
    return EXIT_FAILURE;
  }
  benchmark::Shutdown();
  if (!firebird4 && !runFirebird4Apart(flags)) return EXIT_FAILURE;
  return EXIT_SUCCESS;
}
