// Firebird 4.0.3 and 5.0.3 for tests: the trees their installations put at /opt/firebird, as
// built from the Firebird project's source (shared/firebird-4.0.3/, shared/firebird-5.0.3/).
//
// A test binary takes each tree from a variable of its environment, FBCC_FIREBIRD4_TREE or
// FBCC_FIREBIRD5_TREE: the path of the opt-firebird.tar.xz or of a tree already unpacked. A
// tarball is unpacked once per binary into a folder of its own. Cases that need a tree the
// environment does not name are skipped (FirebirdTree::skipLine()).
//
// The trees' compiled-in root is /opt/firebird. Their servers and tools run anywhere with
// FIREBIRD naming a root; a client loaded into a program without FIREBIRD finds its
// configuration and plugins only at /opt/firebird, which FirebirdAtOpt provides inside the
// test's private mount namespace.
//
// The engines load a plugin only from the folder it really lies in (a symlinked plugins folder
// fails with "Actual module name does not match requested"), so a root of a test's own holds
// hard links to the tree's files (copies where links cannot be made), and copies of the files
// it changes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/firebird_server.h"
#include "support/process.h"

namespace fbcc::test {

class FirebirdTree {
public:
  enum class Release { Firebird4, Firebird5 };

  // The tree the environment names for `release`, unpacked on first use; nullptr when the
  // variable is not set. Throws when it is set but names nothing usable.
  static const FirebirdTree* named(Release release);
  // The one line a case that needs the tree is skipped with.
  static std::string skipLine(Release release);

  Release release() const { return release_; }
  const std::filesystem::path& root() const { return root_; }
  // "4.0.3" or "5.0.3", as the tree's client reports itself.
  std::string version() const;
  // The security database's file name in the root: security4.fdb or security5.fdb.
  std::string securityDatabaseName() const;
  std::filesystem::path isql() const { return root_ / "bin" / "isql"; }
  // The tree's own firebird.conf with `settings` applied.
  std::string configWith(const FirebirdSettings& settings) const;

  // Makes `folder` a root of this tree of its own: links to the tree's files, with copies of
  // firebird.conf, databases.conf and the security database, which the caller may change.
  void makeRoot(const std::filesystem::path& folder) const;

  // The tree's isql on the embedded engine alone (no network provider), as SYSDBA (the engine
  // checks no password), with `lockDir` as its lock folder.
  RunResult embeddedIsql(const std::filesystem::path& db, const std::filesystem::path& lockDir,
                         const std::string& script) const;
  // Creates a database with the tree's embedded engine (on-disk structure 13.0 for 4.0.3, 13.1
  // for 5.0.3). `options` is appended to CREATE DATABASE. Throws on failure.
  void createEmbeddedDatabase(const std::filesystem::path& db, const std::filesystem::path& lockDir,
                              const std::string& options = {}) const;

private:
  FirebirdTree(Release release, std::filesystem::path root) : release_(release), root_(std::move(root)) {}
  const std::filesystem::path& engineOnlyRoot() const;

  Release release_;
  std::filesystem::path root_;
  mutable std::unique_ptr<TempDir> engineOnly_;
};

// Puts a tree at /opt/firebird (a read-only bind mount, so nothing a test runs can change the
// tree) for its lifetime, optionally with `firebirdConf` as its firebird.conf. Only inside a
// private mount namespace (unshare(CLONE_NEWNS)); /opt/firebird must exist. Throws when a mount
// fails. The destructor detaches the mounts.
class FirebirdAtOpt {
public:
  explicit FirebirdAtOpt(const FirebirdTree& tree, const std::optional<std::string>& firebirdConf = std::nullopt);
  ~FirebirdAtOpt();
  FirebirdAtOpt(const FirebirdAtOpt&) = delete;
  FirebirdAtOpt& operator=(const FirebirdAtOpt&) = delete;

  static constexpr const char* kPath = "/opt/firebird";

private:
  TempDir configDir_{"fbcc-opt-firebird-conf-"};
  bool configMounted_ = false;
};

// A throwaway server of a tree, as FirebirdTestServer is one of Debian's Firebird 3: a root of
// its own, a free loopback port (RemoteServicePort, bound to 127.0.0.1 alone), a lock folder of
// its own and a SYSDBA password made up for the run, set with the tree's embedded isql. The
// server is the tree's bin/firebird, run directly with FIREBIRD naming that root. Everything
// that reads from it runs the tree's isql in a child process, the password in its environment.
class FirebirdTreeServer {
public:
  // With `settings` in its firebird.conf (also while its SYSDBA is made: a UserManager named
  // there keeps that user). Throws std::runtime_error with the server's output if it does not
  // come up.
  explicit FirebirdTreeServer(const FirebirdTree& tree, const FirebirdSettings& settings = {});
  ~FirebirdTreeServer();
  FirebirdTreeServer(const FirebirdTreeServer&) = delete;
  FirebirdTreeServer& operator=(const FirebirdTreeServer&) = delete;

  const FirebirdTree& tree() const { return tree_; }
  int port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }
  const std::string& sysdbaPassword() const { return password_; }

  // "127.0.0.1/PORT:/absolute/path".
  std::string connectionString(const std::filesystem::path& db) const;
  // Creates a database through the server; `options` is appended to CREATE DATABASE.
  void createDatabase(const std::filesystem::path& db, const std::string& options = {}) const;
  // Attachments to `db` other than system ones and the monitoring connection itself.
  std::vector<Attachment> attachments(const std::filesystem::path& db) const;
  // Runs an isql script as SYSDBA against `db` through the server (without CONNECT).
  RunResult isql(const std::filesystem::path& db, const std::string& script) const;

private:
  std::vector<std::string> isqlArgv(const std::filesystem::path& db) const;
  EnvOverrides sysdbaEnv() const;

  const FirebirdTree& tree_;
  TempDir rootDir_{"fbcc-fbtree-server-"};
  std::filesystem::path root_;
  int port_ = 0;
  std::string password_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace fbcc::test
