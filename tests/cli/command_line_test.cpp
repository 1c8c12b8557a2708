// The program's command line as a user meets it: the real program, run without a display unless
// a case gives it one through the toolkit's --display option.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/locales.h"
#include "support/process.h"
#include "support/stored_form.h"
#include "support/xvfb.h"
#include "uib/uib_database.h"

// Last: Xlib defines macros, such as None, that names in the headers above use.
#include <X11/Xlib.h>

namespace {

namespace ft = fbcc::test;
using namespace std::chrono_literals;

// No display, messages in the locale's language (English unless told), and a password at hand so
// that no prompt could ever wait.
ft::EnvOverrides programEnv(const std::string& locale = "C") {
  ft::EnvOverrides env{
      {"DISPLAY", std::nullopt}, {"LC_ALL", "C"}, {"LANGUAGE", std::nullopt}, {"ISC_PASSWORD", ft::randomToken(12)}};
  return locale == "C" ? env : ft::mergeEnv(env, ft::localeEnv(locale));
}

struct CommandLine {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  std::vector<std::string> stdoutHas;  // each somewhere in standard output; none: it stays empty
  std::string stderrText;              // the whole of standard error
  std::string locale = "C";            // the user's locale
};

void PrintTo(const CommandLine& c, std::ostream* os) {
  *os << "fbconncheck";
  for (const auto& arg : c.args) *os << ' ' << arg;
}

class ProgramCommandLine : public ::testing::TestWithParam<CommandLine> {};

TEST_P(ProgramCommandLine, AnswersWithoutOpeningAWindow) {
  const CommandLine& c = GetParam();
  std::vector<std::string> argv{FBCC_PROGRAM};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const auto result = ft::run(argv, programEnv(c.locale), {}, 30s);
  ASSERT_FALSE(result.timedOut) << result.describe();
  EXPECT_EQ(result.exitCode(), c.exitCode) << result.describe();
  EXPECT_EQ(result.err, c.stderrText);
  if (c.stdoutHas.empty()) {
    EXPECT_EQ(result.out, "");
  }
  for (const auto& text : c.stdoutHas)
    EXPECT_NE(result.out.find(text), std::string::npos) << text << " in\n" << result.out;
}

// The summary names the database and user of the stored definition, in the user's language where
// a catalogue has it (the toolkit's texts around it come from its own catalogues); in English
// where none does.
struct Stored {
  std::string database;
  std::string user;
};
const Stored kStored = [] {
  uib::TUIBDataBase stored(nullptr);
  ft::ReadStoredSettings(stored, "UIBDataBase1");
  return Stored{stored.DatabaseName(), stored.UserName()};
}();
const std::string kSummary = "Checks whether the Firebird database " + kStored.database + " can be attached";
const std::string kRussianSummary =
    "Проверяет, можно ли подключиться к базе данных Firebird " + kStored.database + " от имени " + kStored.user;
const std::string kGermanSummary =
    "Prüft über zwei Client-Schichten (UIB, dann Zeos, falls UIB scheitert), ob sich als Benutzer " + kStored.user +
    " eine Verbindung zur Firebird-Datenbank " + kStored.database + " herstellen lässt";

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramCommandLine,
    ::testing::Values(
        CommandLine{"Help", {"--help"}, 0, {"Usage:\n  fbconncheck [OPTION", kSummary, "--help-gtk"}, ""},
        CommandLine{"HelpAll", {"--help-all"}, 0, {kSummary, "GTK+ Options", "--display=DISPLAY", "--sync"}, ""},
        CommandLine{"HelpGtk", {"--help-gtk"}, 0, {"--display=DISPLAY", "--class=CLASS"}, ""},
        CommandLine{"UnknownOption", {"--no-such-option"}, 1, {}, "fbconncheck: Unknown option --no-such-option\n"},
        CommandLine{"Argument", {"check"}, 1, {}, "fbconncheck: Unexpected argument check\n"},
        CommandLine{
            "ArgumentAfterOptionsEnd", {"--sync", "--", "check"}, 1, {}, "fbconncheck: Unexpected argument check\n"},
        CommandLine{"NoDisplay", {}, 1, {}, "fbconncheck: Cannot open display: \n"},
        CommandLine{"HelpInRussian",
                    {"--help"},
                    0,
                    {"Использование:\n  fbconncheck [ПАРАМЕТР…]", kRussianSummary, "--help-gtk"},
                    "",
                    "ru_RU.UTF-8"},
        CommandLine{"HelpInGerman",
                    {"--help"},
                    0,
                    {"Aufruf:\n  fbconncheck [OPTION …]", kGermanSummary, "--help-gtk"},
                    "",
                    "de_DE.UTF-8"},
        CommandLine{"HelpWithoutACatalogue", {"--help"}, 0, {kSummary, "--help-gtk"}, "", "ja_JP.UTF-8"},
        CommandLine{"ArgumentInRussian", {"check"}, 1, {}, "fbconncheck: Неожиданный аргумент check\n", "ru_RU.UTF-8"},
        CommandLine{"ArgumentInGerman", {"check"}, 1, {}, "fbconncheck: Unerwartetes Argument check\n", "de_DE.UTF-8"},
        CommandLine{
            "ArgumentWithoutACatalogue", {"check"}, 1, {}, "fbconncheck: Unexpected argument check\n", "ja_JP.UTF-8"},
        CommandLine{"NoDisplayInRussian", {}, 1, {}, "fbconncheck: Не удалось открыть дисплей: \n", "ru_RU.UTF-8"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ToolkitOptions, ChooseTheDisplayAndTheWindowClass) {
  ft::XvfbServer x;
  ft::TempDir folder;
  // No database exists at the configured path here: the check fails and reports it in boxes.
  ft::ChildProcess program({FBCC_PROGRAM, "--display=" + x.display(), "--class=FbcheckTest"},
                           {.env = programEnv(), .stderrFile = folder.path() / "err"});
  const auto windows = ft::findWindows(x.display(), ft::WindowQuery{.nameRegex = "^Form1$", .pid = program.pid()});
  ASSERT_EQ(windows.size(), 1u) << ft::readFile(folder.path() / "err");
  EXPECT_EQ(ft::windowProperty(x.display(), windows.front(), "WM_CLASS"), "\"fbconncheck\", \"FbcheckTest\"");
  program.stop();
}

// A launcher that asks for startup notification (the desktop entry's StartupNotify=true) shows a
// busy cursor until the program says it has started, with a "remove" message on the root window.
class StartupMessages {
public:
  explicit StartupMessages(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) throw std::runtime_error("cannot open display " + display);
    begin_ = XInternAtom(dpy_, "_NET_STARTUP_INFO_BEGIN", False);
    more_ = XInternAtom(dpy_, "_NET_STARTUP_INFO", False);
    // The messages are sent to the root window for this mask, in pieces of 20 bytes. The maps of
    // top-level windows come on the same connection, in the order the server made them.
    XSelectInput(dpy_, DefaultRootWindow(dpy_), PropertyChangeMask | SubstructureNotifyMask);
    XSync(dpy_, False);
  }
  ~StartupMessages() { XCloseDisplay(dpy_); }

  // The next whole message, or nullopt if none comes within the timeout.
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string message;
    while (std::chrono::steady_clock::now() < deadline) {
      if (XPending(dpy_) == 0) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      XEvent event;
      XNextEvent(dpy_, &event);
      if (event.type == MapNotify) mappedBefore_.push_back(event.xmap.window);
      if (event.type != ClientMessage || event.xclient.format != 8) continue;
      if (event.xclient.message_type == begin_) message.clear();
      if (event.xclient.message_type != begin_ && event.xclient.message_type != more_) continue;
      const char* piece = event.xclient.data.b;
      const std::size_t length = strnlen(piece, sizeof event.xclient.data.b);
      message.append(piece, length);
      if (length < sizeof event.xclient.data.b) return message;
    }
    return std::nullopt;
  }

  // The windows mapped before the last message that next() returned was complete.
  const std::vector<ft::WindowId>& mappedBefore() const { return mappedBefore_; }

private:
  Display* dpy_;
  std::vector<ft::WindowId> mappedBefore_;
  Atom begin_;
  Atom more_;
};

struct StartupCase {
  const char* name;
  bool passwordInEnvironment;  // without one, the prompt is the first window
};

void PrintTo(const StartupCase& c, std::ostream* os) {
  *os << c.name;
}

class StartupNotification : public ::testing::TestWithParam<StartupCase> {};

TEST_P(StartupNotification, IsCompletedOnceTheFirstWindowIsShown) {
  ft::XvfbServer x;
  StartupMessages messages(x.display());
  const std::string id = "fbcc-test-" + ft::randomToken(8) + "_TIME0";
  ft::EnvOverrides env = programEnv();
  env["DESKTOP_STARTUP_ID"] = id;
  if (!GetParam().passwordInEnvironment) env["ISC_PASSWORD"] = std::nullopt;
  ft::ChildProcess program({FBCC_PROGRAM, "--display=" + x.display()}, {.env = env});
  EXPECT_EQ(messages.next(15s), "remove: ID=\"" + id + "\"");
  // The first window's map came before the message, not merely by the time it was read. With the
  // password in the environment the check starts as the main window shows, and its first box may
  // be up too by the time the windows are looked for: one of them must have been mapped before.
  const auto shown = ft::findWindows(x.display(), ft::WindowQuery{.nameRegex = ".", .pid = program.pid()}, 0ms);
  ASSERT_FALSE(shown.empty());
  EXPECT_TRUE(std::ranges::any_of(shown, [&](ft::WindowId window) {
    return std::ranges::find(messages.mappedBefore(), window) != messages.mappedBefore().end();
  })) << "sent before a window was shown";
  program.stop();
}

INSTANTIATE_TEST_SUITE_P(FirstWindow, StartupNotification,
                         ::testing::Values(StartupCase{"ThePrompt", false}, StartupCase{"TheMainWindow", true}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
