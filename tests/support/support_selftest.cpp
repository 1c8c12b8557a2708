// Proves that the fixtures other tests stand on do what they promise, against the real tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "support/embedded.h"
#include "support/firebird_server.h"
#include "support/process.h"
#include "support/xvfb.h"

// Xlib's macros (None, Bool, Status) break GoogleTest's headers: Xlib comes last.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace fbcc::test {
namespace {

using namespace std::chrono_literals;

// A client that keeps its connection open until its standard input closes; its output goes to
// <log>.
std::unique_ptr<ChildProcess> holdConnection(const EnvOverrides& env, const std::string& connectTo,
                                             const std::filesystem::path& log,
                                             const std::string& firstStatements = {}) {
  // isql reads statements from the pipe and waits for more as long as it stays open, which keeps
  // the attachment alive until the caller closes it.
  ChildProcess::Options options;
  options.env = env;
  options.stdinPipe = true;
  // Both streams share one log, so a wait that times out can print isql's errors along with its
  // answers.
  options.stdoutFile = log;
  options.stderrFile = log;
  auto child =
      std::make_unique<ChildProcess>(std::vector<std::string>{"isql-fb", "-q", "-ch", "UTF8", connectTo}, options);
  // The pipe is left open after the statements, so the transaction they start is still running
  // while the test looks for it.
  if (!firstStatements.empty()) child->writeStdin(firstStatements);
  return child;
}

TEST(FirebirdTestServerTest, SeesAnotherClientsConnectionAndTransaction) {
  FirebirdTestServer& server = FirebirdTestServer::shared();
  TempDir dir;
  const auto db = dir.path() / "held.fdb";
  server.createDatabase(db);
  // Nothing is attached before the client starts, so the single row expected below can only be the
  // client's, and looking does not add a row of its own.
  ASSERT_TRUE(server.attachments(db).empty());

  // A plain path through the client folder proves that folder routes to this server.
  const auto log = dir.path() / "client.log";
  auto client = holdConnection(server.sysdbaEnv(), db.string(), log,
                               "set transaction read committed record_version;\n"
                               "select count(*) from rdb$database;\n");
  std::vector<Attachment> rows;
  // isql attaches and starts its transaction some time after its process starts, so both are
  // polled for together. The rows of the last poll stay in `rows` for the checks that follow.
  ASSERT_TRUE(waitUntil(
      [&] {
        rows = server.attachments(db);
        return !rows.empty() && !server.transactions(db).empty();
      },
      15s))
      << readFile(log);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user, "SYSDBA");
  EXPECT_EQ(rows[0].characterSetId, 4);  // UTF8
  EXPECT_EQ(rows[0].remoteProtocol.value_or(""), "TCPv4");
  // The client is started directly, without a shell between, so the pid the server reports must be
  // that of the child itself.
  EXPECT_EQ(rows[0].remotePid.value_or(0), client->pid());
  EXPECT_NE(rows[0].remoteProcess.value_or("").find("isql-fb"), std::string::npos);
  EXPECT_EQ(rows[0].authMethod.value_or(""), "Srp");
  // isql keeps a read committed no record version transaction (3) of its own besides ours.
  const auto modes = server.transactionIsolationModes(db);
  // Mode 2 is read committed with record versions, which the client's first statement asks for. It
  // is searched for, not compared by position, because the list holds other transactions too.
  EXPECT_NE(std::find(modes.begin(), modes.end(), 2), modes.end());

  // End of input makes isql leave by itself. The attachment is then polled for, since the server
  // may drop it slightly later than the process ends.
  client->closeStdin();
  ASSERT_TRUE(client->waitExit(15s).has_value());
  EXPECT_TRUE(waitUntil([&] { return server.attachments(db).empty(); }, 15s));
}

TEST(FirebirdTestServerTest, RefusesAWrongPassword) {
  FirebirdTestServer& server = FirebirdTestServer::shared();
  TempDir dir;
  const auto db = dir.path() / "locked.fdb";
  server.createDatabase(db);
  // The real password with "not-" in front differs from it whatever it is. The test looks for the
  // word in the error text, which tells a refused login from a client that failed for another
  // reason.
  RunResult r =
      run({"isql-fb", "-q", db.string()},
          mergeEnv(server.clientEnv(), {{"ISC_USER", "SYSDBA"}, {"ISC_PASSWORD", "not-" + server.sysdbaPassword()}}),
          "select 1 from rdb$database;\n");
  EXPECT_NE(r.err.find("password"), std::string::npos) << r.describe();
}

TEST(EmbeddedTest, MonitorProcessSeesAnotherProcessesEmbeddedAttachmentAndTransaction) {
  TempDir dir;
  const EmbeddedConfig config = embeddedConfigDir(dir);
  const auto db = dir.path() / "embedded.fdb";
  createEmbeddedDatabase(db, config);
  // Monitor and client take their settings from the same configuration, and each opens the
  // database file itself: no server stands between them.
  EmbeddedMonitor monitor(db, config.env());

  const auto log = dir.path() / "client.log";
  auto client =
      holdConnection(mergeEnv(config.env(), {{"ISC_USER", "SYSDBA"}, {"ISC_PASSWORD", std::nullopt}}), db.string(), log,
                     "set transaction snapshot;\n"
                     "select count(*) from rdb$database;\n");
  std::vector<Attachment> rows;
  ASSERT_TRUE(waitUntil(
      [&] {
        rows = monitor.attachments();
        return !rows.empty();
      },
      15s))
      << readFile(log);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user, "SYSDBA");
  EXPECT_EQ(rows[0].characterSetId, 4);
  // An embedded attachment comes through no network protocol, so the field is empty where the
  // server test above finds TCPv4.
  EXPECT_FALSE(rows[0].remoteProtocol.has_value());
  const auto transactions = monitor.transactions();
  // Mode 1 is snapshot. Matching the attachment id as well means that a transaction of another
  // attachment cannot satisfy the check.
  EXPECT_TRUE(std::any_of(transactions.begin(), transactions.end(), [&](const TransactionInfo& t) {
    return t.attachmentId == rows[0].id && t.isolationMode == 1;
  }));

  client->closeStdin();
  ASSERT_TRUE(client->waitExit(15s).has_value());
  EXPECT_TRUE(waitUntil([&] { return monitor.attachments().empty(); }, 15s));
}

TEST(XvfbServerTest, ReportsTheRequestedResolutionAndPhysicalSize) {
  // 144 is far from the usual 96 dpi, so a server that ignored the option would fail the checks
  // below.
  XvfbServer x(144, 1440, 900);
  RunResult info = run({"xdpyinfo"}, x.env());
  ASSERT_TRUE(info.ok()) << info.describe();
  EXPECT_NE(info.out.find("resolution:    144x144 dots per inch"), std::string::npos) << info.out;
  // 1440 px at 144 dpi is 10 inches, 254 mm; 900 px is 158.75 mm.
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(info.out, m, std::regex(R"(dimensions:\s+(\d+)x(\d+) pixels \((\d+)x(\d+) millimeters\))")))
      << info.out;
  EXPECT_EQ(m[1], "1440");
  EXPECT_EQ(m[2], "900");
  EXPECT_EQ(m[3], "254");
  // 158.75 may be reported cut to 158 or rounded to 159; the tolerance of 1 accepts both.
  EXPECT_NEAR(std::stoi(m[4]), 159, 1);
}

// A bare Xlib window stands in for a program: it sets the properties a GTK toplevel sets, so
// the helpers are seen finding, measuring, typing into and closing a real window.
TEST(XvfbServerTest, HelpersFindMeasureTypeIntoAndCloseAWindow) {
  XvfbServer x;
  Display* dpy = XOpenDisplay(x.display().c_str());
  ASSERT_NE(dpy, nullptr);
  // The border width is 0 and no window manager moves or frames the window, so the geometry
  // measured later must equal these numbers exactly.
  const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 40, 30, 320, 200, 0, 0, 0xffffff);
  // The first mask brings the MapNotify awaited below, the second the key presses that are
  // collected after typing.
  XSelectInput(dpy, w, StructureNotifyMask | KeyPressMask);
  XStoreName(dpy, w, "Support self-test window");
  Atom deleteWindow = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  // closeWindow sends its request only to a window that lists WM_DELETE_WINDOW here.
  XSetWMProtocols(dpy, w, &deleteWindow, 1);
  // Xlib takes properties of format 32 as an array of C long, even where a long has 64 bits; an
  // int here would be read past its end.
  const long pid = getpid();
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  // Each icon is its width, its height and then width times height pixels: 2, 2 and four pixels,
  // followed by 3, 1 and three pixels, eleven values in all.
  std::vector<long> icon = {2, 2, 0, 0, 0, 0};
  icon.insert(icon.end(), {3, 1, 0, 0, 0});
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(icon.data()), static_cast<int>(icon.size()));
  XMapWindow(dpy, w);
  // Mapping happens in the server after the request is sent, so the test waits for the notice
  // before it searches. Events that come earlier are dropped.
  for (XEvent ev; XWindowEvent(dpy, w, StructureNotifyMask, &ev), ev.type != MapNotify;) {
  }

  // Comparing whole vectors also proves that the search finds no second window.
  EXPECT_EQ(findWindows(x.display(), getpid()), std::vector<WindowId>{w});
  EXPECT_EQ(findWindows(x.display(), "self-test"), std::vector<WindowId>{w});
  EXPECT_EQ(windowName(x.display(), w), "Support self-test window");
  const WindowGeometry g = geometry(x.display(), w);
  EXPECT_EQ(g.x, 40);
  EXPECT_EQ(g.y, 30);
  EXPECT_EQ(g.width, 320);
  EXPECT_EQ(g.height, 200);
  EXPECT_EQ(iconSizes(x.display(), w), (std::vector<std::pair<int, int>>{{2, 2}, {3, 1}}));

  typeText(x.display(), w, "Ab1");
  key(x.display(), w, {"Return"});
  // xdotool has exited by now, so one round trip brings the key events it caused into the queue
  // that XPending counts.
  XSync(dpy, False);
  std::string typed;
  while (XPending(dpy)) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type != KeyPress) continue;
    char buf[8];
    KeySym sym;
    const int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
    // Typing "A" may also deliver a press of Shift, for which XLookupString gives zero characters
    // and so adds nothing. Return would give a control character, so it is spelled out to be
    // readable in a failure.
    typed += sym == XK_Return ? std::string("<Return>") : std::string(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(typed, "Ab1<Return>");

  TempDir shots;
  screenshot(x.display(), w, shots.path() / "window.png");
  // A PNG file starts with one non-text byte followed by these three letters, hence the offset of
  // 1.
  EXPECT_EQ(readFile(shots.path() / "window.png").substr(1, 3), "PNG");

  ASSERT_TRUE(closeWindow(x.display(), w));
  bool asked = false;
  // The message comes from another connection and may take a moment: 100 rounds of 20 ms allow
  // about two seconds.
  for (int i = 0; i < 100 && !asked; ++i) {
    while (XPending(dpy) && !asked) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      asked = ev.type == ClientMessage && static_cast<Atom>(ev.xclient.data.l[0]) == deleteWindow;
    }
    if (!asked) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(asked);
  XDestroyWindow(dpy, w);
  XSync(dpy, False);
  // The sync above has made the server destroy the window, so the helper now meets an unknown id.
  // It must return false, not let the X error end the process.
  EXPECT_FALSE(closeWindow(x.display(), w));
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace fbcc::test
