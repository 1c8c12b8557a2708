// The client host seen from the program's side: what the components raise, and what becomes of
// the host, when the host cannot be started, breaks the protocol, crashes or stays silent, and
// what the host does with a request that breaks the protocol.
#include "hostlink/client_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <ibase.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/time_bounds.h"
#include "hostlink/fake_host.h"
#include "hostlink/host_slot.h"
#include "inhost/host_session.h"
#include "secret/secret.h"
#include "secret/stack_wipe.h"
#include "support/embedded.h"
#include "support/process.h"
#include "support/process_memory.h"
#include "support/stored_form.h"
#include "uib/uib_database.h"
#include "wire/protocol.h"
#include "zeos/connection.h"

namespace {

namespace fs = std::filesystem;
namespace ft = fbcc::test;
using namespace std::chrono_literals;

using ft::HostProgram;

// The longest message between the program and a client host: 128 KiB, room for the longest
// database name and parameter block of a classic attach.
constexpr std::size_t kMessageLimit = 128 * 1024;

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
  hostlink::FailureKind kind = hostlink::FailureKind::HostLost;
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
    hostlink::ClientHost faulty;
    faulty.Load("libfbclient.so", started + 2s);
    ADD_FAILURE() << "the host's answer was taken";
  } catch (const hostlink::EHostError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().errorPart), std::string::npos) << e.what();
    EXPECT_EQ(e.Kind(), GetParam().kind) << e.what();
    EXPECT_EQ(e.ErrorCode(), 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  unsetenv("FBCC_FAKE_HOST");
  // The fake host serves on until it is ended: the error comes only once it has gone, and reaped.
  EXPECT_TRUE(ft::childrenOf(getpid()).empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultyHost,
                         ::testing::Values(FaultyHostCase{"garbage", "does not begin as the client host's protocol"},
                                           FaultyHostCase{"empty", "sent an empty message"},
                                           FaultyHostCase{"oversized", "longer than the protocol allows"},
                                           FaultyHostCase{"crash", "ended before it answered"},
                                           FaultyHostCase{"silent", "no answer within the time allowed",
                                                          hostlink::FailureKind::BoundPassed}),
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
  hostlink::HostSlot slot;
  if (c.loadAskedAhead) slot.Prepare("libfbclient.so");
  try {
    slot.AttachClassic("libfbclient.so", "/nowhere.fdb", "block", std::chrono::steady_clock::now() + 5s);
    ADD_FAILURE() << "the attach was taken as done";
  } catch (const hostlink::EHostError& e) {
    EXPECT_NE(std::string(e.what()).find(c.errorPart), std::string::npos) << e.what();
    EXPECT_EQ(e.Kind(), hostlink::FailureKind::HostLost) << e.what();
  }
  EXPECT_EQ(slot.ProcessId(), 0);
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
  hostlink::HostSlot slot;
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
  EXPECT_FALSE(slot.Attached());

  EXPECT_NO_THROW(slot.AttachClassic("libfbclient.so", "/nowhere.fdb", "block", std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(slot.Attached());
  EXPECT_NE(slot.ProcessId(), dead);
  EXPECT_EQ(ft::childrenOf(getpid()).size(), 1u) << "the dead host was not reaped";
  slot.End();
  EXPECT_TRUE(ft::childrenOf(getpid()).empty());
}

// ---- A host started ahead of any component ----------------------------------------------------

enum class BeforeTaken { Nothing, Killed };

void PrintTo(BeforeTaken before, std::ostream* out) {
  *out << (before == BeforeTaken::Nothing ? "alive" : "killed before it was taken");
}

class StartedAhead : public ::testing::TestWithParam<BeforeTaken> {};

// The program starts a host before the toolkit and hands it to the first layer's slot, which takes
// that very process, unless it has died meanwhile, when the slot starts another and the dead one is
// reaped. Either way one host runs for the slot, and none once it ends.
TEST_P(StartedAhead, IsTakenByTheSlotOrReplacedWhenDead) {
  const HostProgram program(FBCC_FAKE_HOST);
  std::unique_ptr<hostlink::ClientHost> ahead = hostlink::StartHostAhead();
  ASSERT_NE(ahead, nullptr);
  const pid_t started = ahead->ProcessId();
  if (GetParam() == BeforeTaken::Killed) {
    ASSERT_EQ(kill(started, SIGKILL), 0);
    ASSERT_TRUE(ft::waitUntil([&] { return ft::childrenOf(getpid()).front().state == 'Z'; }, 5s));
  }

  hostlink::HostSlot slot;
  slot.Prepare("libfbclient.so", std::move(ahead));
  EXPECT_NO_THROW(slot.AttachClassic("libfbclient.so", "/nowhere.fdb", "block", std::chrono::steady_clock::now() + 5s));
  ASSERT_TRUE(slot.Attached());
  if (GetParam() == BeforeTaken::Nothing) {
    EXPECT_EQ(slot.ProcessId(), started) << "the slot started a host of its own";
  } else {
    EXPECT_NE(slot.ProcessId(), started) << "the slot took a dead host";
  }
  EXPECT_EQ(ft::childrenOf(getpid()).size(), 1u) << "a host runs beside the slot's, or a dead one was left";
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
    const std::unique_ptr<hostlink::ClientHost> ahead = hostlink::StartHostAhead();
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
  connection.SetPassword(std::string(kMessageLimit + 1, 'p'));
  EXPECT_THROW(connection.Connect(), zeos::EZSQLException);
  EXPECT_FALSE(connection.Connected());
  EXPECT_TRUE(ft::childrenOf(getpid()).empty());
}

// ---- The real host and a request that breaks the protocol --------------------------------------

// What a launcher may hand a process on: standard descriptors closed, signals ignored or blocked.
struct Launch {
  bool standardDescriptorsClosed = false;
  bool alarmIgnored = false;
  bool endingSignalsBlocked = false;
};

// Starts the build's host on one end of a socket pair, as the program does, for raw messages.
class RawHost {
public:
  explicit RawHost(const Launch& launch = {}) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    if (launch.standardDescriptorsClosed) {
      for (int standard : {0, 1, 2}) posix_spawn_file_actions_addclose(&actions, standard);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (launch.endingSignalsBlocked) {
      sigset_t blocked;
      sigemptyset(&blocked);
      for (int signalNumber : {SIGALRM, SIGTERM, SIGINT, SIGHUP}) sigaddset(&blocked, signalNumber);
      posix_spawnattr_setsigmask(&attributes, &blocked);
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    }
    // An ignored signal stays ignored across exec.
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    if (launch.alarmIgnored) sigaction(SIGALRM, &ignore, &saved);
    const std::string program = hostlink::HostProgram();
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, environ);
    if (launch.alarmIgnored) sigaction(SIGALRM, &saved, nullptr);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    socket_ = ends[0];
    if (spawned != 0) throw std::runtime_error("spawn");
  }
  pid_t pid() const { return pid_; }
  // The host's answer to the request sent last, within `timeout`; empty when none came.
  std::string answer(std::chrono::milliseconds timeout) const {
    pollfd watched{socket_, POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(timeout.count())) <= 0) return {};
    std::string bytes(kMessageLimit, '\0');
    const ssize_t received = recv(socket_, bytes.data(), bytes.size(), 0);
    bytes.resize(received > 0 ? static_cast<std::size_t>(received) : 0);
    return bytes;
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

std::string bytesOf(const wire::MessageWriter& message) {
  return std::string(message.View());
}

// A load asked for first: of the client, so that the request's items are read, or of a file that
// is none, after which the host takes nothing more.
constexpr const char* kClient = "libfbclient.so";
constexpr const char* kNoClient = "/nonexistent/libfbclient.so";

struct BadRequestCase {
  const char* label;
  std::string (*bytes)();
  const char* loadFirst = nullptr;
};

void PrintTo(const BadRequestCase& c, std::ostream* out) {
  *out << c.label;
}

class BadRequest : public ::testing::TestWithParam<BadRequestCase> {};

// Refused: the host answers nothing more and ends, with status 3.
TEST_P(BadRequest, EndsTheHost) {
  RawHost host;
  if (const char* library = GetParam().loadFirst) {
    host.send(bytesOf(wire::MessageWriter(wire::MessageType::Load).Bytes(library)));
    EXPECT_FALSE(host.answer(10s).empty()) << "the load is answered";
  }
  host.send(GetParam().bytes());
  EXPECT_EQ(host.exitStatus(5s), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadRequest,
    ::testing::Values(
        BadRequestCase{"NotTheProtocol", [] { return std::string("GET / HTTP/1.0\r\n\r\n"); }},
        // A read of no bytes from a peer that is still there is no end of the connection.
        BadRequestCase{"Empty", [] { return std::string(); }},
        BadRequestCase{"Oversized", [] { return std::string(kMessageLimit + 1, '\1'); }},
        BadRequestCase{"UnknownType", [] { return bytesOf(wire::MessageWriter(static_cast<wire::MessageType>(77))); }},
        BadRequestCase{"FieldLongerThanTheMessage",
                       [] {
                         std::string bytes = bytesOf(wire::MessageWriter(wire::MessageType::Load).Bytes("x"));
                         bytes[8] = '\x7f';  // the field's length
                         return bytes;
                       }},
        BadRequestCase{"UnknownItemKind",
                       [] {
                         wire::MessageWriter request(wire::MessageType::AttachObject);
                         request.Bytes("/nowhere.fdb").Integer(0x7f00 | 1);
                         return bytesOf(request);
                       },
                       kClient},
        // A request the host's table does not take in the state it is in.
        BadRequestCase{"SecondLoad", [] { return bytesOf(wire::MessageWriter(wire::MessageType::Load).Bytes("x")); },
                       kClient},
        BadRequestCase{"LoadAfterAFailedLoad",
                       [] { return bytesOf(wire::MessageWriter(wire::MessageType::Load).Bytes(kClient)); }, kNoClient},
        BadRequestCase{
            "AttachAfterAFailedLoad",
            [] {
              return bytesOf(
                  std::move(wire::MessageWriter(wire::MessageType::AttachClassic).Bytes("/nowhere.fdb").Bytes("\x01")));
            },
            kNoClient},
        BadRequestCase{
            "AttachBeforeLoad",
            [] {
              return bytesOf(
                  std::move(wire::MessageWriter(wire::MessageType::AttachClassic).Bytes("/nowhere.fdb").Bytes("\x01")));
            }},
        BadRequestCase{"DetachWithoutAttachment",
                       [] { return bytesOf(wire::MessageWriter(wire::MessageType::Detach)); }, kClient},
        BadRequestCase{"CommitWithoutTransaction",
                       [] { return bytesOf(wire::MessageWriter(wire::MessageType::Commit)); }, kClient},
        // Its low 8 bits make a String: a kind is the header's bits above the tag.
        BadRequestCase{"ItemKindBeyondEightBits",
                       [] {
                         wire::MessageWriter request(wire::MessageType::AttachObject);
                         request.Bytes("/nowhere.fdb").Integer(0x10200 | isc_dpb_user_name).Bytes("x");
                         return bytesOf(request);
                       },
                       kClient}),
    [](const auto& param) { return std::string(param.param.label); });

// ---- A host started as a launcher may start it -------------------------------------------------

struct LaunchCase {
  const char* label;
  Launch launch;
};

void PrintTo(const LaunchCase& c, std::ostream* out) {
  *out << c.label;
}

// A line of /proc/PID/status that holds a signal mask, as a number.
std::uint64_t signalMask(pid_t pid, const std::string& name) {
  const std::string status = ft::readFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\n" + name + ":");
  if (at == std::string::npos) throw std::runtime_error("no " + name + " in the status of " + std::to_string(pid));
  return std::stoull(status.substr(at + name.size() + 2), nullptr, 16);
}

class HostLaunchedWith : public ::testing::TestWithParam<LaunchCase> {};

// Whatever the launcher handed on, once the host serves: its standard descriptors are /dev/null
// (none of them its socket or its ending pipe), SIGALRM, which bounds its ending, is at its default,
// and none of the signals that end it is blocked.
TEST_P(HostLaunchedWith, ServesWithItsEndingIntactAndNothingOfItsOwnOnItsStandardDescriptors) {
  RawHost host(GetParam().launch);
  host.send(bytesOf(wire::MessageWriter(wire::MessageType::Load).Bytes("libfbclient.so")));
  ASSERT_FALSE(host.answer(10s).empty()) << "no answer to the load";
  for (int standard : {0, 1, 2}) {
    std::error_code error;
    const fs::path target =
        fs::read_symlink("/proc/" + std::to_string(host.pid()) + "/fd/" + std::to_string(standard), error);
    if (GetParam().launch.standardDescriptorsClosed) {
      EXPECT_EQ(target, "/dev/null") << "descriptor " << standard;
    } else {
      EXPECT_FALSE(error) << "descriptor " << standard << " of the host is closed";
    }
  }
  const auto bit = [](int signalNumber) { return std::uint64_t{1} << (signalNumber - 1); };
  EXPECT_EQ(signalMask(host.pid(), "SigIgn") & bit(SIGALRM), 0u) << "SIGALRM is ignored";
  for (int signalNumber : {SIGALRM, SIGTERM, SIGINT, SIGHUP})
    EXPECT_EQ(signalMask(host.pid(), "SigBlk") & bit(signalNumber), 0u) << strsignal(signalNumber) << " is blocked";
}

INSTANTIATE_TEST_SUITE_P(Cases, HostLaunchedWith,
                         ::testing::Values(LaunchCase{"StandardDescriptorsClosed", {.standardDescriptorsClosed = true}},
                                           LaunchCase{"AlarmIgnored", {.alarmIgnored = true}},
                                           LaunchCase{"EndingSignalsBlocked", {.endingSignalsBlocked = true}}),
                         [](const auto& param) { return std::string(param.param.label); });

// ---- Requests the host refuses and serves on ---------------------------------------------------

// A request whose fields together are longer than a message is refused before it is sent: the host
// is as it was, and serves the next request.
TEST(LongRequest, IsRefusedBeforeItIsSentAndTheHostServesOn) {
  hostlink::ClientHost host;
  host.Load("libfbclient.so", std::chrono::steady_clock::now() + 10s);
  const int pid = host.ProcessId();
  const std::string half(kMessageLimit / 2 + 1, 'x');
  try {
    host.AttachClassic(half, half, std::chrono::steady_clock::now() + 10s);
    ADD_FAILURE() << "sent";
  } catch (const hostlink::EHostError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot be sent"), std::string::npos) << e.what();
    EXPECT_EQ(e.Kind(), hostlink::FailureKind::RequestRefused);
  }
  EXPECT_FALSE(host.HasEnded());
  EXPECT_EQ(host.ProcessId(), pid);
  // The next request reaches the client, which answers it.
  try {
    host.AttachClassic("/nowhere/absent.fdb", "\x01", std::chrono::steady_clock::now() + 10s);
    ADD_FAILURE() << "attached";
  } catch (const hostlink::EHostError& e) {
    EXPECT_EQ(e.Kind(), hostlink::FailureKind::ClientRefused) << e.what();
  }
}

// A classic attach request is its 8-byte header and two fields, each a 4-byte length and its bytes:
// one of exactly 128 KiB is sent, and the host answers it (refusing fields that long for the classic
// API); one byte more is refused before it is sent.
TEST(LongRequest, OfExactlyTheLimitIsSentAndOneByteMoreIsNot) {
  hostlink::ClientHost host;
  host.Load("libfbclient.so", std::chrono::steady_clock::now() + 10s);
  const std::size_t fields = kMessageLimit - 8 - 2 * 4;
  for (const std::size_t extra : {0, 1}) {
    const std::string database(fields / 2, 'x');
    const std::string block(fields - fields / 2 + extra, 'b');
    try {
      host.AttachClassic(database, block, std::chrono::steady_clock::now() + 10s);
      ADD_FAILURE() << "attached";
    } catch (const hostlink::EHostError& e) {
      EXPECT_EQ(e.Kind(), hostlink::FailureKind::RequestRefused) << e.what();
      const bool sent = std::string(e.what()).find("cannot be sent") == std::string::npos;
      EXPECT_EQ(sent, extra == 0) << kMessageLimit + extra << " bytes: " << e.what();
    }
    EXPECT_FALSE(host.HasEnded());
  }
}

struct EmptyNameCase {
  const char* label;
  void (*attach)(hostlink::ClientHost& host);
};

void PrintTo(const EmptyNameCase& c, std::ostream* out) {
  *out << c.label;
}

class EmptyDatabaseName : public ::testing::TestWithParam<EmptyNameCase> {};

// Refused by the host itself, before the client is asked; the host serves on.
TEST_P(EmptyDatabaseName, IsRefusedByTheHost) {
  hostlink::ClientHost host;
  host.Load("libfbclient.so", std::chrono::steady_clock::now() + 10s);
  try {
    GetParam().attach(host);
    ADD_FAILURE() << "attached";
  } catch (const hostlink::EHostError& e) {
    EXPECT_STREQ(e.what(), "No database name is given");
    EXPECT_EQ(e.Kind(), hostlink::FailureKind::RequestRefused);
    EXPECT_EQ(e.ErrorCode(), 0);
  }
  EXPECT_FALSE(host.HasEnded());
}

INSTANTIATE_TEST_SUITE_P(Apis, EmptyDatabaseName,
                         ::testing::Values(EmptyNameCase{"Classic",
                                                         [](hostlink::ClientHost& host) {
                                                           host.AttachClassic("", "\x01",
                                                                              std::chrono::steady_clock::now() + 10s);
                                                         }},
                                           EmptyNameCase{"Object",
                                                         [](hostlink::ClientHost& host) {
                                                           host.AttachObject("", {},
                                                                             std::chrono::steady_clock::now() + 10s);
                                                         }}),
                         [](const auto& param) { return std::string(param.param.label); });

// ---- The password in the host's parameter-block builder ------------------------------------------

// The case of every letter flipped: a child that inherited `text` holds no copy of the result.
std::string caseFlipped(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
  return text;
}

// An object-API attach that fails once the password is in the client's builder (here an item after
// it breaks the protocol) leaves no copy of it in the host's memory: the builder's buffer is wiped
// before the client frees it. The session runs in a child, as it does in the host, and is looked at
// from outside once the request has failed.
TEST(ObjectAttach, FailingAfterThePasswordLeavesNoCopyOfItInTheHost) {
  const std::string marker = "Pw" + std::to_string(getpid()) + "Xq" + std::to_string(std::rand()) + "Zk";
  int failed[2];
  ASSERT_EQ(pipe(failed), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    inhost::HostSession session;
    {
      const wire::MessageWriter load = std::move(wire::MessageWriter(wire::MessageType::Load).Bytes("libfbclient.so"));
      wire::MessageReader request(load.View());
      session.Handle(request);
    }
    try {
      secret::Secret password(marker);
      for (std::size_t i = 0; i < password.Size(); ++i) {
        char& c = password.Data()[i];
        c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
      }
      wire::MessageWriter attach(wire::MessageType::AttachObject);
      attach.Bytes("/nowhere/held.fdb")
          .Item(wire::AttachItem::String(isc_dpb_user_name, "sysdba"))
          .Item(wire::AttachItem::Bytes(isc_dpb_password, password.View()))
          .Item(wire::AttachItem::Integer(isc_dpb_connect_timeout, std::int64_t{1} << 40));
      wire::MessageReader request(attach.View());
      session.Handle(request);
    } catch (const wire::EProtocolError&) {
      // As the host does after every request.
      secret::WipeDeadStack();
      [[maybe_unused]] const auto written = write(failed[1], "f", 1);
    }
    pause();
    _exit(0);
  }
  close(failed[1]);
  char byte = 0;
  const bool sawFailure = read(failed[0], &byte, 1) == 1;
  close(failed[0]);
  std::vector<ft::MemoryHit> hits;
  if (sawFailure) hits = ft::findInMemory(child, caseFlipped(marker));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(sawFailure) << "the attach did not fail as a breach of the protocol";
  EXPECT_TRUE(hits.empty()) << hits.size() << " copies, the first at " << hits.front();
}

// ---- An error longer than a message ------------------------------------------------------------

// The loader's text names the file twice (ours and the loader's own): for a name that nearly fills
// a message, the text is cut to fit and answered, and the host runs on.
TEST(LongError, IsAnsweredCutToFit) {
  hostlink::ClientHost host;
  const std::string name(kMessageLimit - 64, 'x');
  try {
    host.Load(name, std::chrono::steady_clock::now() + 10s);
    ADD_FAILURE() << "loaded";
  } catch (const hostlink::EHostError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Cannot load the client library xxx", 0), 0u) << text.substr(0, 200);
    // Cut to what fills a message, less its header and numbers: not shortened further, and no longer.
    EXPECT_GE(text.size(), kMessageLimit - 64);
    EXPECT_LE(text.size(), kMessageLimit - 16);
  }
  EXPECT_FALSE(host.HasEnded());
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
  hostlink::ClientHost host;
  host.Load("libfbclient.so", std::chrono::steady_clock::now() + 10s);  // the host has started by then
  const std::string info = ft::readFile("/proc/" + std::to_string(host.ProcessId()) + "/fdinfo/3");
  const auto flags = info.find("flags:");
  ASSERT_NE(flags, std::string::npos) << info;
  EXPECT_NE(std::stoul(info.substr(flags + 6), nullptr, 8) & O_CLOEXEC, 0u) << info;
}

}  // namespace
