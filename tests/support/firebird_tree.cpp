/*
 * Locates a Firebird 4 or 5 tree, unpacks it when it comes as an archive, and runs its isql and
 * server from separate roots linked to it. A release is looked up once and kept for the process.
 * Embedded work shares one engine-only root per tree, while a server builds its own with
 * makeRoot(). Starting a server follows a fixed order: root, SYSDBA password through isql on the
 * security database file, configuration with a port, launch, probe. Hard links share their content
 * with the tree, so a file must be made private before anything writes to it.
 */
#include "support/firebird_tree.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/fixed_folders.h"

namespace fbcc::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* variableOf(FirebirdTree::Release release) {
  return release == FirebirdTree::Release::Firebird4 ? "FBCC_FIREBIRD4_TREE" : "FBCC_FIREBIRD5_TREE";
}

const char* folderOf(FirebirdTree::Release release) {
  return release == FirebirdTree::Release::Firebird4 ? "firebird-4.0.3" : "firebird-5.0.3";
}

// Hard links where the file system allows them, copies elsewhere; symbolic links as they are.
void linkTree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  // The iterator yields a folder before its contents, so the parent of each target already exists.
  // It does not descend into symbolic links to folders.
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path target = to / it->path().lexically_relative(from);
    // Asked first because is_directory() follows links: a link to a folder would otherwise become
    // an empty real folder.
    if (it->is_symlink()) {
      fs::copy_symlink(it->path(), target);
    } else if (it->is_directory()) {
      fs::create_directories(target);
    } else {
      std::error_code linkFailed;
      // The error code overload keeps a refused link, such as one across file systems, from
      // throwing. The copy that follows does throw if it fails too.
      fs::create_hard_link(it->path(), target, linkFailed);
      if (linkFailed) fs::copy_file(it->path(), target);
    }
  }
}

// Replaces a link to the tree's file with a copy of it: writing through the link would change
// the tree itself.
void makePrivate(const fs::path& file) {
  const fs::path copy = file.string() + ".copy";
  // The rename swaps only the name in this folder. The old content stays under the tree's own
  // name, and no moment passes without a file here.
  fs::copy_file(file, copy);
  fs::rename(copy, file);
}

void mountOrThrow(const fs::path& source, const fs::path& target, unsigned long flags) {
  if (mount(source.c_str(), target.c_str(), nullptr, flags, nullptr) != 0)
    throw std::runtime_error("mount " + source.string() + " on " + target.string() + ": " + std::strerror(errno));
}

}  // namespace

const FirebirdTree* FirebirdTree::named(Release release) {
  struct Unpacked {
    // Members are destroyed in reverse order, so the tree object goes before the folder it points
    // into.
    std::unique_ptr<TempDir> folder;
    std::unique_ptr<FirebirdTree> tree;
  };
  static std::mutex mutex;
  static std::map<Release, Unpacked> trees;
  // Held through the unpacking as well, so a second thread asking for a tree waits instead of
  // unpacking it again.
  std::lock_guard lock(mutex);
  if (auto it = trees.find(release); it != trees.end()) return it->second.tree.get();

  const char* named = std::getenv(variableOf(release));
  // Made before the variable is checked: when it is unset or empty, the entry stays empty and
  // later calls return nullptr without reading the environment again.
  Unpacked& entry = trees[release];
  if (!named || !*named) return nullptr;
  fs::path root = named;
  if (!fs::is_directory(root)) {
    if (!fs::is_regular_file(root))
      throw std::runtime_error(std::string(variableOf(release)) + " names nothing: " + root.string());
    entry.folder = std::make_unique<TempDir>(std::string("fbcc-") + folderOf(release) + "-");
    // The archive's top level becomes the root itself, so bin and lib must lie directly in it.
    const RunResult unpacked =
        run({"tar", "-xJf", fs::absolute(root).string(), "-C", entry.folder->path().string()}, {}, {}, 120s);
    if (!unpacked.ok()) throw std::runtime_error("unpacking " + root.string() + " failed: " + unpacked.describe());
    root = entry.folder->path();
    // As an installation's /opt/firebird: any user may run its tools and load its client.
    fs::permissions(root,
                    fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
  }
  // The constructor is private, which std::make_unique could not call. The pointer handed out
  // stays valid because the entry is never replaced.
  entry.tree.reset(new FirebirdTree(release, fs::absolute(root)));
  // For Firebird 5 this is lib/libfbclient.so.5.0.3. The version in the name also rejects a tree
  // of the other release.
  const fs::path client = entry.tree->root() / "lib" / ("libfbclient.so." + entry.tree->version());
  if (!fs::exists(entry.tree->isql()) || !fs::exists(client))
    throw std::runtime_error(std::string(variableOf(release)) + ": no bin/isql or " + client.filename().string() +
                             " in " + root.string());
  return entry.tree.get();
}

std::string FirebirdTree::skipLine(Release release) {
  return std::string("set ") + variableOf(release) + " to the path of " + folderOf(release) +
         "/opt-firebird.tar.xz (or of its unpacked tree) to run this case";
}

std::string FirebirdTree::version() const {
  return release_ == Release::Firebird4 ? "4.0.3" : "5.0.3";
}

std::string FirebirdTree::securityDatabaseName() const {
  return release_ == Release::Firebird4 ? "security4.fdb" : "security5.fdb";
}

std::string FirebirdTree::configWith(const FirebirdSettings& settings) const {
  return withSettings(readFile(root_ / "firebird.conf"), settings);
}

void FirebirdTree::makeRoot(const fs::path& folder) const {
  linkTree(root_, folder);
  // These are the files callers rewrite: the server below changes its configuration and stores a
  // password in the security database. All others remain shared with the tree and must not be
  // written.
  for (const std::string& file : {std::string("firebird.conf"), std::string("databases.conf"), securityDatabaseName()})
    makePrivate(folder / file);
}

const fs::path& FirebirdTree::engineOnlyRoot() const {
  static std::mutex mutex;
  // The mutex is static, so it serialises the building of these roots across both releases.
  std::lock_guard lock(mutex);
  if (!engineOnly_) {
    auto folder = std::make_unique<TempDir>(std::string("fbcc-") + folderOf(release_) + "-embedded-");
    makeRoot(folder->path());
    // Both releases call their engine Engine13. Without a network provider, an attach the
    // engine refuses ends there instead of going on to a server on this machine.
    writeFile(folder->path() / "firebird.conf", configWith({{"Providers", "Engine13"}}));
    // Stored only once complete: if linking or writing throws, engineOnly_ stays empty and the
    // next call starts over with a new folder.
    engineOnly_ = std::move(folder);
  }
  return engineOnly_->path();
}

RunResult FirebirdTree::embeddedIsql(const fs::path& db, const fs::path& lockDir, const std::string& script) const {
  const fs::path root = engineOnlyRoot();
  // The result goes back unchecked, so the caller decides whether a failing script is an error.
  return run({(root / "bin" / "isql").string(), "-q", "-ch", "UTF8", fs::absolute(db).string()},
             {{"FIREBIRD", root.string()},
              {"FIREBIRD_LOCK", lockDir.string()},
              {"ISC_USER", "SYSDBA"},
              {"ISC_PASSWORD", std::nullopt}},
             script, 60s);
}

void FirebirdTree::createEmbeddedDatabase(const fs::path& db, const fs::path& lockDir,
                                          const std::string& options) const {
  const fs::path root = engineOnlyRoot();
  // No database is named on the command line because it does not exist yet; the script creates it.
  const RunResult r = run(
      {(root / "bin" / "isql").string(), "-q"},
      {{"FIREBIRD", root.string()},
       {"FIREBIRD_LOCK", lockDir.string()},
       {"ISC_USER", "SYSDBA"},
       {"ISC_PASSWORD", std::nullopt}},
      "create database " + sqlLiteral(fs::absolute(db).string()) + (options.empty() ? "" : " " + options) + ";\n", 60s);
  // Text on stderr counts as failure even if isql exits normally, since isql can carry on after a
  // failed statement.
  if (!r.ok() || !r.err.empty())
    throw std::runtime_error("creating " + db.string() + " with the " + version() +
                             " embedded engine failed: " + r.describe());
}

// ---------------------------------------------------------------------------------------------
FirebirdAtOpt::FirebirdAtOpt(const FirebirdTree& tree, const std::optional<std::string>& firebirdConf) {
  const fs::path target = kPath;
  AddFolder(target);
  mountOrThrow(tree.root(), target, MS_BIND);
  // A bind mount takes read-only only on a remount.
  if (mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    // Saved before umount2() can overwrite errno. The mount is undone here because the destructor
    // does not run when the constructor throws.
    const int error = errno;
    umount2(target.c_str(), MNT_DETACH);
    throw std::runtime_error(std::string("read-only remount of ") + kPath + ": " + std::strerror(error));
  }
  if (firebirdConf) {
    const fs::path conf = configDir_.path() / "firebird.conf";
    writeFile(conf, *firebirdConf);
    try {
      // Binds over the tree's own firebird.conf, which must be visible at the target first, hence
      // after the tree's mount.
      mountOrThrow(conf, target / "firebird.conf", MS_BIND);
    } catch (...) {
      umount2(target.c_str(), MNT_DETACH);
      throw;
    }
    // Set only after the mount succeeded, so the destructor detaches nothing that was never
    // mounted.
    configMounted_ = true;
  }
}

FirebirdAtOpt::~FirebirdAtOpt() {
  // The file's mount lies on top of the tree's, so it goes first.
  if (configMounted_) umount2((fs::path(kPath) / "firebird.conf").c_str(), MNT_DETACH);
  umount2(kPath, MNT_DETACH);
}

// ---------------------------------------------------------------------------------------------
FirebirdTreeServer::FirebirdTreeServer(const FirebirdTree& tree, const FirebirdSettings& settings)
    : tree_(tree), root_(rootDir_.path()) {
  tree_.makeRoot(root_);
  password_ = randomToken(20);
  const fs::path lockDir = root_ / "lock";
  fs::create_directories(lockDir);
  const fs::path securityDb = root_ / tree_.securityDatabaseName();
  // Kept so that every configuration below is built from the tree's text, not from that of an
  // earlier attempt.
  const std::string originalConf = readFile(root_ / "firebird.conf");
  const EnvOverrides serverEnv = {{"FIREBIRD", root_.string()},
                                  {"FIREBIRD_LOCK", lockDir.string()},
                                  {"ISC_USER", std::nullopt},
                                  {"ISC_PASSWORD", std::nullopt}};

  if (!settings.empty()) writeFile(root_ / "firebird.conf", withSettings(originalConf, settings));
  // A path without a host lets isql open the security database file directly. This has to finish
  // before the server starts and takes hold of that file.
  const RunResult set =
      run({(root_ / "bin" / "isql").string(), "-q", "-user", "SYSDBA", securityDb.string()}, serverEnv,
          "create or alter user SYSDBA password " + sqlLiteral(password_) + ";\ncommit;\n", 60s);
  if (!set.ok() || !set.err.empty())
    throw std::runtime_error("setting the " + tree_.version() + " server's SYSDBA password failed: " + set.describe());

  std::string lastFailure;
  // A port found free can be taken before the server binds it, so up to five rounds each choose a
  // new one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freeLoopbackPort();
    // No -p: with it the server listens on every interface and ignores RemoteBindAddress.
    FirebirdSettings serving = settings;
    serving.insert(serving.end(), {{"RemoteServicePort", std::to_string(port_)},
                                   {"RemoteBindAddress", "127.0.0.1"},
                                   {"SecurityDatabase", securityDb.string()}});
    writeFile(root_ / "firebird.conf", withSettings(originalConf, serving));
    ChildProcess::Options options;
    options.env = serverEnv;
    options.stdoutFile = root_ / "server.log";
    options.stderrFile = root_ / "server.log";
    // With setpriv the kernel kills the server when its parent dies, so a crashed test leaves none
    // behind.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "--", (root_ / "bin" / "firebird").string()},
        options);

    // sysdbaEnv() and connectionString() read password_ and port_, so both must be set by now.
    const auto failure = waitUntilServing(*process_, port_, (root_ / "bin" / "isql").string(), sysdbaEnv(),
                                          connectionString(root_ / "probe.fdb"), root_ / "server.log");
    if (!failure) return;
    lastFailure = *failure;
    // A server that failed the probe may still run on this root, so it is stopped before the next
    // round rewrites the configuration.
    process_->stop(5s);
    process_.reset();
  }
  throw std::runtime_error("the Firebird " + tree_.version() + " test server did not start: " + lastFailure);
}

FirebirdTreeServer::~FirebirdTreeServer() {
  // Stopped in the body, while rootDir_ still exists, because members are destroyed only
  // afterwards.
  if (process_) process_->stop(10s);
}

std::string FirebirdTreeServer::connectionString(const fs::path& db) const {
  return "127.0.0.1/" + std::to_string(port_) + ":" + fs::absolute(db).string();
}

EnvOverrides FirebirdTreeServer::sysdbaEnv() const {
  return {{"FIREBIRD", root_.string()}, {"ISC_USER", "SYSDBA"}, {"ISC_PASSWORD", password_}};
}

std::vector<std::string> FirebirdTreeServer::isqlArgv(const fs::path& db) const {
  return {(root_ / "bin" / "isql").string(), "-q", "-ch", "UTF8", connectionString(db)};
}

void FirebirdTreeServer::createDatabase(const fs::path& db, const std::string& options) const {
  // The connection string sits inside the statement, so the server creates the file, not an
  // embedded engine.
  const RunResult r =
      run({(root_ / "bin" / "isql").string(), "-q"}, sysdbaEnv(),
          "create database " + sqlLiteral(connectionString(db)) + (options.empty() ? "" : " " + options) + ";\n", 60s);
  if (!r.ok() || !r.err.empty())
    throw std::runtime_error("creating " + db.string() + " through the " + tree_.version() +
                             " server failed: " + r.describe());
}

std::vector<Attachment> FirebirdTreeServer::attachments(const fs::path& db) const {
  return readAttachments(isqlArgv(db), sysdbaEnv());
}

RunResult FirebirdTreeServer::isql(const fs::path& db, const std::string& script) const {
  // Unlike createDatabase(), this does not throw on a failed script; the caller checks the result.
  return run(isqlArgv(db), sysdbaEnv(), script, 60s);
}

}  // namespace fbcc::test
