// Connect + disconnect of each component against the bare calls it is built on, on one
// database of the embedded engine and through one client library (libfbclient.so); then the
// second layer's once more through Firebird 4.0.3's client, where FBCC_FIREBIRD4_TREE names one.
#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "bare_client.h"
#include "comparison.h"
#include "form_settings.h"
#include "support/embedded.h"
#include "support/firebird_tree.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

// The 4.0.3 client finds its engine only at /opt/firebird: a private mount namespace puts the
// tree there (over a tmpfs on /opt, so nothing outside changes). False, with the reason printed,
// where that cannot be had.
std::optional<std::string> placeFirebird4(std::unique_ptr<fbcc::test::FirebirdAtOpt>& placed) {
  using fbcc::test::FirebirdTree;
  const FirebirdTree* tree = FirebirdTree::named(FirebirdTree::Release::Firebird4);
  if (!tree) return FirebirdTree::skipLine(FirebirdTree::Release::Firebird4);
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      (fs::create_directories("/opt"), mount("fbcc-bench-opt", "/opt", "tmpfs", 0, "mode=0755")) != 0) {
    return "the Firebird 4.0.3 figures need root for a private mount namespace";
  }
  fs::create_directories(fbcc::test::FirebirdAtOpt::kPath);
  placed = std::make_unique<fbcc::test::FirebirdAtOpt>(*tree);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  fbcc::bench::InitializeWithDefaults(argc, argv, 600);
  // A plain path must reach the embedded engine, whatever the caller's environment says.
  unsetenv("FIREBIRD");
  // The engine writes its pages synchronously (forced writes); on a disk that other work shares,
  // those waits would bury the differences looked for. The program's database in the start-up
  // benchmark lies on a tmpfs too.
  if (fs::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 0);

  try {
    std::unique_ptr<fbcc::test::FirebirdAtOpt> firebird4;
    const std::optional<std::string> noFirebird4 = placeFirebird4(firebird4);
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

    // The same pair through Firebird 4.0.3's client and engine, loaded after the first client as
    // the program loads it (a namespace of its own), on a database its engine made.
    std::optional<fbclient::ClientLibrary> client4;
    std::optional<zeos::TZConnection> zConnection4;
    std::optional<fbcc::bench::BareObjectApi> objectApi4;
    std::vector<unsigned char> objectBlock4;
    const std::string database4 = (dir.path() / "bench4.fdb").string();
    if (!noFirebird4) {
      const auto* tree = fbcc::test::FirebirdTree::named(fbcc::test::FirebirdTree::Release::Firebird4);
      fs::create_directories(dir.path() / "lock4");
      tree->createEmbeddedDatabase(database4, dir.path() / "lock4");
      const std::string library = std::string(fbcc::test::FirebirdAtOpt::kPath) + "/lib/libfbclient.so.4.0.3";
      zConnection4.emplace(nullptr);
      fbcc::bench::SetUpLikeTheForm(*zConnection4, database4, password);
      zConnection4->SetLibraryLocation(library);
      client4.emplace(fbclient::ClientLibrary::Load(library));
      objectApi4.emplace(*client4);
      objectBlock4 = objectApi4->ParameterBlock(zConnection4->User(), password);
      Firebird::IAttachment* warm4 = nullptr;
      fbcc::bench::OnCallThread(client4->OnAnyThread([&] { warm4 = objectApi4->Attach(database4, objectBlock4); }));
      fbcc::bench::OnCallThread(client4->OnAnyThread([&] { objectApi4->Detach(warm4); }));
      fbcc::bench::RegisterPair(
          "connect4/TZConnection",
          [&] {
            zConnection4->Connect();
            zConnection4->Disconnect();
          },
          "connect4/bare_IProvider_attachDatabase",
          [&] {
            Firebird::IAttachment* attachment = nullptr;
            fbcc::bench::OnCallThread(client4->OnAnyThread([&] { attachment = objectApi4->Attach(database4, objectBlock4); }));
            fbcc::bench::OnCallThread(client4->OnAnyThread([&] { objectApi4->Detach(attachment); }));
          });
    } else {
      std::cout << "Firebird 4.0.3 figures skipped: " << *noFirebird4 << '\n';
    }

    fbcc::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::vector<fbcc::bench::Comparison> comparisons{
        {"1. TUIBDataBase connect+disconnect / bare isc_attach_database+isc_detach_database (embedded)",
         "connect/TUIBDataBase", "connect/bare_isc_attach_database", 1.05},
        {"2. TZConnection Connect+Disconnect / bare IProvider::attachDatabase+IAttachment::detach (embedded)",
         "connect/TZConnection", "connect/bare_IProvider_attachDatabase", 1.05}};
    if (!noFirebird4) {
      comparisons.push_back(
          {"2b. TZConnection Connect+Disconnect / bare IProvider::attachDatabase+IAttachment::detach (Firebird 4.0.3 "
           "client and engine, in a namespace of their own)",
           "connect4/TZConnection", "connect4/bare_IProvider_attachDatabase", 1.05});
    }
    fbcc::bench::PrintRatios(reporter, comparisons);
  } catch (const std::exception& e) {
    std::cerr << "connect benchmarks: " << e.what() << '\n';
    return EXIT_FAILURE;
  }
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
