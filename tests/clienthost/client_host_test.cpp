// The client host seen from the program's side: what the components raise, and what becomes of
// the host, when the host cannot be started, breaks the protocol, crashes or stays silent, and
// what the host does with a request that breaks the protocol.
#include "clienthost/client_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <ibase.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "classes/time_bounds.h"
#include "clienthost/fake_host.h"
#include "hostprotocol/protocol.h"
#include "support/embedded.h"
#include "support/process.h"
#include "support/stored_form.h"
#include "uib/uib_database.h"
#include "zeos/connection.h"

namespace {

namespace fs = std::filesystem;
namespace ft = fbcc::test;
using namespace std::chrono_literals;

using ft::HostProgram;

std::string uibFailure(uib::TUIBDataBase& db) {
  try {
    db.SetConnected(true);
  } catch (const uib::EUIBError& e) {
    return e.what();
  }
  return "connected";
}

std::string zeosFailure(zeos::TZConnection& connection) {
  try {
    connection.Connect();
  } catch (const zeos::EZSQLException& e) {
    return e.what();
  }
  return "connected";
}

void formSettings(uib::TUIBDataBase& db, const fs::path& database) {
  ft::ReadStoredSettings(db, "UIBDataBase1");
  db.SetDatabaseName(database.string());
  db.SetPassWord("not-checked-by-the-embedded-engine");
}

// ---- A host that cannot be started ------------------------------------------------------------

struct MissingHostCase {
  const char* label;
  bool fileExists;  // there, but not executable
};

class MissingHost : public ::testing::TestWithParam<MissingHostCase> {};

TEST_P(MissingHost, FailsBothLayersWithAClearError) {
  const ft::TempDir dir;
  const fs::path program = dir.path() / "fbconncheck-client-host";
  if (GetParam().fileExists) ft::writeFile(program, "#!/bin/sh\n");  // mode 0644
  const HostProgram host(program.string());

  uib::TUIBDataBase db(nullptr);
  formSettings(db, dir.path() / "none.fdb");
  // Asked ahead, as the program does while its window is shown, the host that cannot start is
  // reported by the attempt.
  EXPECT_NO_THROW(db.PrepareClient());
  const std::string uibError = uibFailure(db);
  EXPECT_NE(uibError.find("Cannot start the client host " + program.string()), std::string::npos) << uibError;
  EXPECT_FALSE(db.Connected());

  zeos::TZConnection connection(nullptr);
  ft::ReadStoredSettings(connection, "ZConnection1");
  const std::string zeosError = zeosFailure(connection);
  EXPECT_NE(zeosError.find("Cannot start the client host " + program.string()), std::string::npos) << zeosError;
  EXPECT_FALSE(connection.Connected());
}

INSTANTIATE_TEST_SUITE_P(Cases, MissingHost,
                         ::testing::Values(MissingHostCase{"Absent", false}, MissingHostCase{"NotExecutable", true}),
                         [](const auto& param) { return std::string(param.param.label); });

// ---- A host that breaks the protocol, crashes or stays silent ---------------------------------

struct FaultyHostCase {
  const char* mode;
  const char* errorPart;
};

void PrintTo(const FaultyHostCase& c, std::ostream* out) {
  *out << c.mode;
}

class FaultyHost : public ::testing::TestWithParam<FaultyHostCase> {};

// Each is refused with its own error, and the host is gone afterwards: a host that answers wrongly
// is ended, and so is one that does not answer within the call's deadline.
TEST_P(FaultyHost, IsRefusedAndEnded) {
  const HostProgram host(FBCC_FAKE_HOST);
  setenv("FBCC_FAKE_HOST", GetParam().mode, 1);
  const auto started = std::chrono::steady_clock::now();
  try {
    clienthost::ClientHost faulty;
    faulty.Load("libfbclient.so", started + 2s);
    ADD_FAILURE() << "the host's answer was taken";
  } catch (const clienthost::EHostError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().errorPart), std::string::npos) << e.what();
    EXPECT_EQ(e.ErrorCode(), 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  unsetenv("FBCC_FAKE_HOST");
  // The fake host serves on until it is ended: the error comes only once it has gone, and reaped.
  EXPECT_TRUE(ft::childrenOf(getpid()).empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultyHost,
                         ::testing::Values(FaultyHostCase{"garbage", "does not begin as the client host's protocol"},
                                           FaultyHostCase{"oversized", "longer than the protocol allows"},
                                           FaultyHostCase{"crash", "ended before it answered"},
                                           FaultyHostCase{"silent", "no answer within the time allowed"}),
                         [](const auto& param) { return std::string(param.param.mode); });

// ---- A host that answers out of turn, or goes as it answers -----------------------------------

struct OutOfTurnCase {
  const char* label;
  const char* mode;
  bool loadAskedAhead;  // as the program has its first layer's host load while the window is shown
  int heldCall;         // the wait that sees all the host does there at once
  ft::Besides besides;
  const char* errorPart;
};

void PrintTo(const OutOfTurnCase& c, std::ostream* out) {
  *out << c.label;
}

class OutOfTurn : public ::testing::TestWithParam<OutOfTurnCase> {};

// An answer nobody asked for is a breach of the protocol the moment it is seen, and a host gone as
// it answers the attach took the attachment with it: either way the attach fails, and the host is
// ended and reaped before the error comes.
TEST_P(OutOfTurn, FailsTheAttachAndEndsTheHost) {
  const OutOfTurnCase& c = GetParam();
  const HostProgram program(FBCC_FAKE_HOST);
  const ft::FakeHostMode mode(c.mode);
  const ft::HoldingWaiter waiter([&](int call) { return call == c.heldCall; }, c.besides);
  clienthost::HostSlot slot;
  if (c.loadAskedAhead) slot.Prepare("libfbclient.so");
  try {
    slot.AttachClassic("libfbclient.so", "/nowhere.fdb", "block", std::chrono::steady_clock::now() + 5s);
    ADD_FAILURE() << "the attach was taken as done";
  } catch (const clienthost::EHostError& e) {
    EXPECT_NE(std::string(e.what()).find(c.errorPart), std::string::npos) << e.what();
  }
  EXPECT_EQ(slot.Running(), nullptr);
  EXPECT_TRUE(ft::childrenOf(getpid()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, OutOfTurn,
                         ::testing::Values(OutOfTurnCase{"AnAnswerBehindTheLoadAskedAhead", "extra@1", true, 1,
                                                         ft::Besides::SecondAnswer, "nobody asked for"},
                                           OutOfTurnCase{"AnAnswerBehindTheAttachs", "extra@2", false, 2,
                                                         ft::Besides::SecondAnswer, "nobody asked for"},
                                           OutOfTurnCase{"GoneAsItAnswersTheAttach", "exit@2", false, 2,
                                                         ft::Besides::HangUp, "ended as it answered the attach"}),
                         [](const auto& param) { return std::string(param.param.label); });

// A host that answered the load asked ahead and then died (an out-of-memory kill, a crash, a user's
// kill) is found dead with its answer still queued, and the attempt starts a new one.
TEST(LoadAskedAhead, AHostThatDiedAfterAnsweringIsReplacedNotReused) {
  const HostProgram program(FBCC_FAKE_HOST);
  clienthost::HostSlot slot;
  {
    const ft::FakeHostMode mode("exit@1");
    slot.Prepare("libfbclient.so");
  }
  ASSERT_TRUE(ft::waitUntil(
      [] {
        const auto children = ft::childrenOf(getpid());
        return children.size() == 1 && children.front().state == 'Z';
      },
      5s))
      << "the host did not answer and end";
  const pid_t dead = ft::childrenOf(getpid()).front().pid;
  EXPECT_EQ(slot.Running(), nullptr) << "a dead host counts as running";
  EXPECT_TRUE(ft::childrenOf(getpid()).empty()) << "the dead host was not reaped";

  EXPECT_NO_THROW(slot.AttachClassic("libfbclient.so", "/nowhere.fdb", "block", std::chrono::steady_clock::now() + 5s));
  const clienthost::ClientHost* host = slot.Running();
  ASSERT_NE(host, nullptr);
  EXPECT_NE(host->ProcessId(), dead);
  slot.End();
  EXPECT_TRUE(ft::childrenOf(getpid()).empty());
}

// ---- A host started ahead of any component ----------------------------------------------------

enum class BeforeTaken { Nothing, Killed };

void PrintTo(BeforeTaken before, std::ostream* out) {
  *out << (before == BeforeTaken::Nothing ? "alive" : "killed before it was taken");
}

class StartedAhead : public ::testing::TestWithParam<BeforeTaken> {};

// The program starts a host before the toolkit; the first slot that prepares a client takes that
// very process, unless it has died meanwhile, when the slot starts another and the dead one is
// reaped. Either way one host runs for the slot, and none once it ends.
TEST_P(StartedAhead, IsTakenByTheFirstPreparedSlotOrReplacedWhenDead) {
  const HostProgram program(FBCC_FAKE_HOST);
  clienthost::HostStartedAhead ahead;
  ASSERT_TRUE(ft::waitUntil([] { return ft::childrenOf(getpid()).size() == 1; }, 5s));
  const pid_t started = ft::childrenOf(getpid()).front().pid;
  if (GetParam() == BeforeTaken::Killed) {
    ASSERT_EQ(kill(started, SIGKILL), 0);
    ASSERT_TRUE(ft::waitUntil([&] { return ft::childrenOf(getpid()).front().state == 'Z'; }, 5s));
  }

  clienthost::HostSlot slot;
  slot.Prepare("libfbclient.so");
  EXPECT_NO_THROW(slot.AttachClassic("libfbclient.so", "/nowhere.fdb", "block", std::chrono::steady_clock::now() + 5s));
  const clienthost::ClientHost* host = slot.Running();
  ASSERT_NE(host, nullptr);
  if (GetParam() == BeforeTaken::Nothing) {
    EXPECT_EQ(host->ProcessId(), started) << "the slot started a host of its own";
  } else {
    EXPECT_NE(host->ProcessId(), started) << "the slot took a dead host";
  }
  EXPECT_EQ(ft::childrenOf(getpid()).size(), 1u) << "a host runs beside the slot's, or a dead one was left";
  EXPECT_EQ(clienthost::HostStartedAhead::Take(), nullptr) << "the host started ahead was handed out twice";
  slot.End();
  EXPECT_TRUE(ft::childrenOf(getpid()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, StartedAhead, ::testing::Values(BeforeTaken::Nothing, BeforeTaken::Killed),
                         [](const auto& param) { return param.param == BeforeTaken::Nothing ? "Alive" : "Killed"; });

// A program that ends before any component asked for a host (the prompt cancelled, the window
// refused) leaves no process behind.
TEST(StartedAhead, NobodyTookItEndsWithIt) {
  const HostProgram program(FBCC_FAKE_HOST);
  {
    clienthost::HostStartedAhead ahead;
    ASSERT_TRUE(ft::waitUntil([] { return ft::childrenOf(getpid()).size() == 1; }, 5s));
  }
  EXPECT_TRUE(ft::childrenOf(getpid()).empty());
}

// ---- A request longer than a message -----------------------------------------------------------

// The second layer's password travels as it is, and one longer than a message cannot: the layer
// refuses it with its own error type, and the host it started for the attempt ends with it.
TEST(LongField, ASecondLayerPasswordLongerThanAMessageIsTheLayersOwnError) {
  const HostProgram program(FBCC_FAKE_HOST);
  const ft::FakeHostMode mode("serve");
  zeos::TZConnection connection(nullptr);
  ft::ReadStoredSettings(connection, "ZConnection1");
  connection.SetPassword(std::string(hostprotocol::kMaxMessageSize + 1, 'p'));
  EXPECT_THROW(connection.Connect(), zeos::EZSQLException);
  EXPECT_FALSE(connection.Connected());
  EXPECT_TRUE(ft::childrenOf(getpid()).empty());
}

// ---- The real host and a request that breaks the protocol --------------------------------------

// Starts the build's host on one end of a socket pair, as the program does, for raw messages.
class RawHost {
public:
  RawHost() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    const std::string program = clienthost::HostProgram();
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    socket_ = ends[0];
  }
  ~RawHost() {
    close(socket_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void send(const std::string& bytes) const { ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // The host's exit status once it has ended by itself within `timeout`, or -1.
  int exitStatus(std::chrono::milliseconds timeout) {
    int status = 0;
    const bool ended = ft::waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!ended) return -1;
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

private:
  pid_t pid_ = 0;
  int socket_ = -1;
};

std::string bytesOf(const hostprotocol::MessageWriter& message) {
  return std::string(message.View());
}

struct BadRequestCase {
  const char* label;
  std::string (*bytes)();
  bool afterLoad = false;  // the client is loaded first, so that the request's items are read
};

void PrintTo(const BadRequestCase& c, std::ostream* out) {
  *out << c.label;
}

class BadRequest : public ::testing::TestWithParam<BadRequestCase> {};

// Refused: the host answers nothing more and ends, with status 3.
TEST_P(BadRequest, EndsTheHost) {
  RawHost host;
  if (GetParam().afterLoad)
    host.send(bytesOf(hostprotocol::MessageWriter(hostprotocol::MessageType::Load).Bytes("libfbclient.so")));
  host.send(GetParam().bytes());
  EXPECT_EQ(host.exitStatus(5s), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadRequest,
    ::testing::Values(
        BadRequestCase{"NotTheProtocol", [] { return std::string("GET / HTTP/1.0\r\n\r\n"); }},
        BadRequestCase{"Oversized", [] { return std::string(hostprotocol::kMaxMessageSize + 1, '\1'); }},
        BadRequestCase{"UnknownType",
                       [] { return bytesOf(hostprotocol::MessageWriter(static_cast<hostprotocol::MessageType>(77))); }},
        BadRequestCase{"FieldLongerThanTheMessage",
                       [] {
                         std::string bytes =
                             bytesOf(hostprotocol::MessageWriter(hostprotocol::MessageType::Load).Bytes("x"));
                         bytes[8] = '\x7f';  // the field's length
                         return bytes;
                       }},
        BadRequestCase{"UnknownItemKind",
                       [] {
                         hostprotocol::MessageWriter request(hostprotocol::MessageType::AttachObject);
                         request.Bytes("/nowhere.fdb").Integer(0x7f00 | 1);
                         return bytesOf(request);
                       },
                       true},
        // Its low 8 bits make a String: a kind is the header's bits above the tag.
        BadRequestCase{"ItemKindBeyondEightBits",
                       [] {
                         hostprotocol::MessageWriter request(hostprotocol::MessageType::AttachObject);
                         request.Bytes("/nowhere.fdb").Integer(0x10200 | isc_dpb_user_name).Bytes("x");
                         return bytesOf(request);
                       },
                       true}),
    [](const auto& param) { return std::string(param.param.label); });

// ---- An error longer than a message ------------------------------------------------------------

// The loader's text names the file twice (ours and the loader's own): for a name that nearly fills
// a message, the text is cut to fit and answered, and the host serves on.
TEST(LongError, IsAnsweredCutToFitAndTheHostServesOn) {
  clienthost::ClientHost host;
  const std::string name(hostprotocol::kMaxMessageSize - 64, 'x');
  try {
    host.Load(name, std::chrono::steady_clock::now() + 10s);
    ADD_FAILURE() << "loaded";
  } catch (const clienthost::EHostError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Cannot load the client library xxx", 0), 0u) << text.substr(0, 200);
    EXPECT_GT(text.size(), name.size());
    EXPECT_LT(text.size(), hostprotocol::kMaxMessageSize);
  }
  EXPECT_FALSE(host.HasEnded());
  EXPECT_NO_THROW(host.Load("libfbclient.so", std::chrono::steady_clock::now() + 10s));
}

// ---- A host that ends while it holds the connection --------------------------------------------

// Killed, or crashed: the component is no longer connected, lets go without an error, and its next
// connect starts a new host.
TEST(HostEnded, WhileConnectedLeavesTheComponentDisconnectedAndReadyToConnectAgain) {
  unsetenv("FIREBIRD");
  const ft::TempDir dir;
  const fs::path database = dir.path() / "held.fdb";
  ft::createEmbeddedDatabase(database);
  uib::TUIBDataBase db(nullptr);
  formSettings(db, database);
  const auto before = ft::clientHostsOf(getpid());
  db.SetConnected(true);
  auto hosts = ft::clientHostsOf(getpid());
  std::erase_if(hosts, [&](pid_t pid) { return std::find(before.begin(), before.end(), pid) != before.end(); });
  ASSERT_EQ(hosts.size(), 1u);

  ASSERT_EQ(kill(hosts.front(), SIGKILL), 0);
  EXPECT_TRUE(ft::waitUntil([&] { return !db.Connected(); }, 5s)) << "still connected through a host that ended";
  EXPECT_NO_THROW(db.SetConnected(false));
  db.SetConnected(true);
  EXPECT_TRUE(db.Connected());
}

// ---- The host's socket ---------------------------------------------------------------------------

// The socket is the host's alone: a process its client starts does not inherit it, and so cannot
// hold it open after the host has gone.
TEST(HostSocket, IsClosedOnExecInTheHost) {
  clienthost::ClientHost host;
  host.Load("libfbclient.so", std::chrono::steady_clock::now() + 10s);  // the host has started by then
  const std::string info = ft::readFile("/proc/" + std::to_string(host.ProcessId()) + "/fdinfo/3");
  const auto flags = info.find("flags:");
  ASSERT_NE(flags, std::string::npos) << info;
  EXPECT_NE(std::stoul(info.substr(flags + 6), nullptr, 8) & O_CLOEXEC, 0u) << info;
}

}  // namespace
