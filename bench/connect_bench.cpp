// Connect + disconnect of each component against the bare calls it is built on, on one
// database of the embedded engine and through one client library (libfbclient.so).
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "bare_client.h"
#include "comparison.h"
#include "form_settings.h"
#include "support/embedded.h"
#include "support/process.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  fbcc::bench::InitializeWithDefaults(argc, argv, 600);
  // A plain path must reach the embedded engine, whatever the caller's environment says.
  unsetenv("FIREBIRD");
  // The engine writes its pages synchronously (forced writes); on a disk that other work shares,
  // those waits would bury the differences looked for. The program's database in the start-up
  // benchmark lies on a tmpfs too.
  if (fs::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 0);

  try {
    fbcc::test::TempDir dir("fbcc-bench-");
    const std::string database = (dir.path() / "bench.fdb").string();
    fbcc::test::createEmbeddedDatabase(database);
    // The engine checks no password; it only has to travel like a real one.
    const std::string password = fbcc::test::randomToken(16);

    uib::TUIBDataBase uibDataBase(nullptr);
    fbcc::bench::SetUpLikeTheForm(uibDataBase, database, password);
    zeos::TZConnection zConnection(nullptr);
    fbcc::bench::SetUpLikeTheForm(zConnection, database, password);
    fbcc::bench::BareClassic classic;
    const std::string classicBlock = fbcc::bench::BareClassic::ParameterBlock(uibDataBase.UserName(), password);
    fbcc::bench::BareObjectApi objectApi;
    const std::vector<unsigned char> objectBlock = objectApi.ParameterBlock(zConnection.User(), password);

    // The first attach of a process loads the engine; no figure should carry that.
    isc_db_handle warm = fbcc::bench::OnCallThread([&] { return classic.Attach(database, classicBlock); });
    fbcc::bench::OnCallThread([&] { classic.Detach(warm); });

    fbcc::bench::RegisterPair(
        "connect/TUIBDataBase",
        [&] {
          uibDataBase.SetConnected(true);
          uibDataBase.SetConnected(false);
        },
        "connect/bare_isc_attach_database",
        [&] {
          isc_db_handle handle = fbcc::bench::OnCallThread([&] { return classic.Attach(database, classicBlock); });
          fbcc::bench::OnCallThread([&] { classic.Detach(handle); });
        });
    fbcc::bench::RegisterPair(
        "connect/TZConnection",
        [&] {
          zConnection.Connect();
          zConnection.Disconnect();
        },
        "connect/bare_IProvider_attachDatabase",
        [&] {
          auto* attachment = fbcc::bench::OnCallThread([&] { return objectApi.Attach(database, objectBlock); });
          fbcc::bench::OnCallThread([&] { objectApi.Detach(attachment); });
        });

    fbcc::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    fbcc::bench::PrintRatios(
        reporter,
        {{"1. TUIBDataBase connect+disconnect / bare isc_attach_database+isc_detach_database (embedded)",
          "connect/TUIBDataBase", "connect/bare_isc_attach_database", 1.05},
         {"2. TZConnection Connect+Disconnect / bare IProvider::attachDatabase+IAttachment::detach (embedded)",
          "connect/TZConnection", "connect/bare_IProvider_attachDatabase", 1.05}});
  } catch (const std::exception& e) {
    std::cerr << "connect benchmarks: " << e.what() << '\n';
    return EXIT_FAILURE;
  }
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
