// How connect time grows with the attachments already open: each component (through its client
// host) and its bare baseline (the client called in this process, on its main thread) connect to
// a database on a throwaway server (loopback) while a second process holds 1, 10 and then 100
// other attachments to the same database.
//
// This process points the client at the server through FIREBIRD, which the client reads once, on
// first use, and which the components' hosts inherit; so it runs apart from the embedded-engine
// benchmarks.
//
//   bench_server_load [benchmark flags]
//   bench_server_load --hold DATABASE COUNT   (the holder; ISC_PASSWORD in its environment)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bare_client.h"
#include "comparison.h"
#include "form_settings.h"
#include "support/firebird_server.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
namespace ft = fbcc::test;
using namespace std::chrono_literals;
using fbcc::bench::BareClassic;
using fbcc::bench::BareObjectApi;

constexpr int kLevels[] = {1, 10, 100};
// The untimed runs whose system calls are counted, after the timed ones of each level.
constexpr int kCountedRuns = 50;

// Attaches COUNT times, says so, and keeps them until its standard input ends.
int holdAttachments(const std::string& database, int count) {
  const char* password = std::getenv("ISC_PASSWORD");
  try {
    BareClassic classic;
    const std::string block = BareClassic::ParameterBlock("sysdba", password ? password : "");
    std::vector<isc_db_handle> handles;
    for (int i = 0; i < count; ++i) handles.push_back(classic.Attach(database, block));
    std::cout << "ready " << handles.size() << std::endl;
    char buffer[256];
    while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
    }
    for (isc_db_handle& handle : handles) classic.Detach(handle);
  } catch (const std::exception& e) {
    std::cout << "failed: " << e.what() << std::endl;
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}

// A second process holding `count` attachments for its lifetime.
class Holder {
public:
  Holder(const ft::FirebirdTestServer& server, const fs::path& database, int count) : log_("fbcc-bench-hold-") {
    const fs::path output = log_.path() / "out";
    // The password travels in the environment (sysdbaEnv), never in an argument.
    process_ = std::make_unique<ft::ChildProcess>(
        std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(), "--hold", database.string(),
                                 std::to_string(count)},
        ft::ChildProcess::Options{
            .env = server.sysdbaEnv(), .stdoutFile = output, .stderrFile = output, .stdinPipe = true});
    std::string said;
    ft::waitUntil(
        [&] {
          said = ft::readFile(output);
          return said.find('\n') != std::string::npos || !process_->running();
        },
        120s);
    if (said != "ready " + std::to_string(count) + "\n") {
      throw std::runtime_error("the holder of " + std::to_string(count) + " attachments did not get ready: " + said);
    }
  }
  ~Holder() {
    process_->closeStdin();
    if (!process_->waitExit(30s)) process_->stop(1s);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

private:
  ft::TempDir log_;
  std::unique_ptr<ft::ChildProcess> process_;
};

std::string levelName(int level, const char* what) {
  return "server/others:" + std::to_string(level) + "/" + what;
}

void printMedians(const fbcc::bench::MedianReporter& reporter) {
  std::printf("\nmedian ms, by other attachments open: ");
  for (int level : kLevels) std::printf("%10d", level);
  std::printf("\n");
  for (const char* name :
       {"TUIBDataBase", "bare_isc_attach_database", "TZConnection", "bare_IProvider_attachDatabase"}) {
    std::printf("  %-35s", name);
    for (int level : kLevels) {
      const auto* median = reporter.Find(levelName(level, name));
      if (median && median->error.empty() && median->value > 0) {
        std::printf("%10.3f", median->value);
      } else {
        std::printf("%10s", "-");
      }
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--hold") == 0) return holdAttachments(argv[2], std::atoi(argv[3]));
  fbcc::bench::InitializeWithDefaults(argc, argv, 400);

  try {
    ft::FirebirdTestServer server;
    // Before anything in this process touches the client.
    setenv("FIREBIRD", server.clientConfigDir().c_str(), 1);
    const std::string database = (server.root() / "bench.fdb").string();
    server.createDatabase(database, "default character set UTF8");
    const std::string password = server.sysdbaPassword();

    // A plain path: the client configuration sends it to the server.
    uib::TUIBDataBase uibDataBase(nullptr);
    fbcc::bench::SetUpLikeTheForm(uibDataBase, database, password);
    zeos::TZConnection zConnection(nullptr);
    fbcc::bench::SetUpLikeTheForm(zConnection, database, password, fbcc::bench::ClientLibraryPath());
    BareClassic classic;
    const std::string classicBlock = BareClassic::ParameterBlock(uibDataBase.UserName(), password);
    BareObjectApi objectApi;
    const std::vector<unsigned char> objectBlock = objectApi.ParameterBlock(zConnection.User(), password);

    // The first attach of a process loads plugins and sets up the wire, and a component's first
    // connect starts its host as well; no figure should carry either.
    isc_db_handle warm = classic.Attach(database, classicBlock);
    classic.Detach(warm);
    uibDataBase.SetConnected(true);
    uibDataBase.SetConnected(false);
    zConnection.Connect();
    zConnection.Disconnect();

    std::vector<fbcc::bench::Comparison> comparisons;
    for (int level : kLevels) {
      fbcc::bench::RegisterPair(
          levelName(level, "TUIBDataBase"),
          [&] {
            uibDataBase.SetConnected(true);
            uibDataBase.SetConnected(false);
          },
          levelName(level, "bare_isc_attach_database"),
          [&] {
            isc_db_handle handle = classic.Attach(database, classicBlock);
            classic.Detach(handle);
          });
      fbcc::bench::RegisterPair(
          levelName(level, "TZConnection"),
          [&] {
            zConnection.Connect();
            zConnection.Disconnect();
          },
          levelName(level, "bare_IProvider_attachDatabase"),
          [&] { objectApi.Detach(objectApi.Attach(database, objectBlock)); });
      const std::string others =
          " (server, " + std::to_string(level) + " other attachment" + (level == 1 ? "" : "s") + ")";
      comparisons.push_back({"4. TUIBDataBase / bare isc_attach_database" + others, levelName(level, "TUIBDataBase"),
                             levelName(level, "bare_isc_attach_database"), 1.05});
      comparisons.push_back({"4. TZConnection / bare IProvider::attachDatabase" + others,
                             levelName(level, "TZConnection"), levelName(level, "bare_IProvider_attachDatabase"),
                             1.05});
    }

    fbcc::bench::MedianReporter reporter;
    for (int level : kLevels) {
      Holder holder(server, database, level);
      const std::string prefix = "server/others:" + std::to_string(level) + "/";
      benchmark::RunSpecifiedBenchmarks(&reporter, "^" + prefix);
      fbcc::bench::CountEvents(prefix, kCountedRuns);
    }
    printMedians(reporter);
    fbcc::bench::PrintRatios(reporter, comparisons);
  } catch (const std::exception& e) {
    std::cerr << "server load benchmarks: " << e.what() << '\n';
    return EXIT_FAILURE;
  }
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
