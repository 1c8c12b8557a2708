// The main window and the GUI layer as a user sees them: real programs on a real X server,
// looked at with xdotool, xwininfo, xprop and screenshots.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <ostream>
#include <string>

#include "support/process.h"
#include "support/xvfb.h"

namespace {

namespace ft = fbcc::test;
using namespace std::chrono_literals;

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;

std::string countOf(const std::string& text, const std::string& line) {
  std::size_t count = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return std::to_string(count);
}

int exitCodeOf(int rawStatus) {
  return WIFEXITED(rawStatus) ? WEXITSTATUS(rawStatus) : 128 + WTERMSIG(rawStatus);
}

// Dismisses every message box of the program (titled with the program's name), one at a time;
// a following box comes up at once, since the check goes on as soon as one is dismissed.
void dismissMessageBoxes(const std::string& display, pid_t pid) {
  const ft::WindowQuery boxQuery{.nameRegex = "^fbconncheck$", .pid = pid};
  auto wait = std::chrono::milliseconds(5s);
  for (auto boxes = ft::findWindows(display, boxQuery, wait); !boxes.empty();
       boxes = ft::findWindows(display, boxQuery, wait)) {
    ft::key(display, boxes.front(), {"Return"});
    ASSERT_TRUE(ft::waitUntil([&] { return ft::findWindows(display, boxQuery, 0ms) != boxes; }, 5s));
    wait = 1s;
  }
}

// The window stored at 591 x 412 pixels for 96 dpi, as it opens at a screen's density.
struct Density {
  int dpi;
  int width;
  int height;
};

class MainWindowAtDensity : public ::testing::TestWithParam<Density> {};

TEST_P(MainWindowAtDensity, OpensCentredScaledTitledWithItsIconAndClosingEndsTheProgram) {
  const auto [dpi, width, height] = GetParam();
  ft::XvfbServer x(dpi, kScreenWidth, kScreenHeight);
  ft::TempDir folder;
  // No database exists at the configured path here: the check fails quickly and reports it.
  ft::ChildProcess program({FBCC_PROGRAM}, {.env = ft::mergeEnv(x.env(), {{"ISC_PASSWORD", ft::randomToken(12)}}),
                                            .stdoutFile = folder.path() / "out",
                                            .stderrFile = folder.path() / "err"});
  const auto windows = ft::findWindows(x.display(), ft::WindowQuery{.nameRegex = "^Form1$", .pid = program.pid()});
  ASSERT_EQ(windows.size(), 1u) << ft::readFile(folder.path() / "err");
  const ft::WindowId form = windows.front();

  const ft::WindowGeometry g = ft::geometry(x.display(), form);
  EXPECT_EQ(g.width, width);
  EXPECT_EQ(g.height, height);
  // Centred, whatever the stored position says (401, 259).
  EXPECT_NEAR(g.x, (kScreenWidth - width) / 2, 1);
  EXPECT_NEAR(g.y, (kScreenHeight - height) / 2, 1);
  EXPECT_EQ(ft::windowName(x.display(), form), "Form1");

  auto icons = ft::iconSizes(x.display(), form);
  std::sort(icons.begin(), icons.end());
  EXPECT_EQ(icons, (std::vector<std::pair<int, int>>{
                       {16, 16}, {32, 32}, {48, 48}, {64, 64}, {96, 96}, {128, 128}, {256, 256}}));

  dismissMessageBoxes(x.display(), program.pid());
  ASSERT_TRUE(ft::closeWindow(x.display(), form));
  const auto status = program.waitExit(10s);
  ASSERT_TRUE(status.has_value()) << "the program did not end when its window was closed";
  EXPECT_EQ(exitCodeOf(*status), 0) << ft::readFile(folder.path() / "err");
}

INSTANTIATE_TEST_SUITE_P(Densities, MainWindowAtDensity,
                         ::testing::Values(Density{96, 591, 412}, Density{144, 887, 618}, Density{192, 1182, 824}),
                         [](const auto& param) { return std::to_string(param.param.dpi) + "dpi"; });

// A form of the probe program whose show handler prints "shown".
TEST(FormShow, RunsOnceOnAnEmptyCentredForm) {
  ft::XvfbServer x(96, kScreenWidth, kScreenHeight);
  ft::TempDir folder;
  const auto out = folder.path() / "out";
  ft::ChildProcess probe({FBCC_GUI_PROBE, "probe"},
                         {.env = x.env(), .stdoutFile = out, .stderrFile = folder.path() / "err"});
  const auto windows = ft::findWindows(x.display(), ft::WindowQuery{.nameRegex = "^Probe1$", .pid = probe.pid()});
  ASSERT_EQ(windows.size(), 1u) << ft::readFile(folder.path() / "err");
  const ft::WindowId form = windows.front();
  ASSERT_TRUE(ft::waitUntil([&] { return ft::readFile(out) == "shown\n"; }, 5s)) << ft::readFile(out);

  const ft::WindowGeometry g = ft::geometry(x.display(), form);
  EXPECT_NEAR(g.x, (kScreenWidth - 591) / 2, 1) << "stored at Left=3";
  EXPECT_NEAR(g.y, (kScreenHeight - 412) / 2, 1) << "stored at Top=5";

  // Nothing drawn on the client area: one colour throughout.
  ft::screenshot(x.display(), form, folder.path() / "form.png");
  const auto colours = ft::run({"convert", (folder.path() / "form.png").string(), "-format", "%k", "info:"});
  ASSERT_TRUE(colours.ok()) << colours.describe();
  EXPECT_EQ(colours.out, "1");

  // Hidden and shown again by the X server's side: the handler does not run again.
  ASSERT_TRUE(ft::run({"xdotool", "windowunmap", "--sync", std::to_string(form)}, x.env()).ok());
  ASSERT_TRUE(ft::run({"xdotool", "windowmap", "--sync", std::to_string(form)}, x.env()).ok());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(countOf(ft::readFile(out), "shown"), "1");

  ASSERT_TRUE(ft::closeWindow(x.display(), form));
  const auto status = probe.waitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exitCodeOf(*status), 0);
}

struct HandlerFailure {
  std::string mode;
  std::string report;
};

void PrintTo(const HandlerFailure& failure, std::ostream* out) {
  *out << failure.mode;
}

class FailingHandler : public ::testing::TestWithParam<HandlerFailure> {};

// By its type alone: the text of an exception may quote a setting, which may be a password. An
// exception of no class is a sentence of its own, so that a translation can carry it whole.
INSTANTIATE_TEST_SUITE_P(
    FormShow, FailingHandler,
    ::testing::Values(
        HandlerFailure{"throw", "gui_probe: An unexpected error ended an event handler: std::runtime_error\n"},
        HandlerFailure{"throw-int", "gui_probe: An unexpected error of unknown type ended an event handler.\n"}),
    [](const auto& instance) { return instance.param.mode == "throw" ? std::string("Standard") : std::string("NoClass"); });

TEST_P(FailingHandler, IsReportedAndTheProgramGoesOn) {
  ft::XvfbServer x(96, kScreenWidth, kScreenHeight);
  ft::TempDir folder;
  const auto err = folder.path() / "err";
  ft::ChildProcess probe({FBCC_GUI_PROBE, GetParam().mode}, {.env = x.env(), .stderrFile = err});
  const auto boxes = ft::findWindows(x.display(), ft::WindowQuery{.nameRegex = "^gui_probe$", .pid = probe.pid()});
  ASSERT_EQ(boxes.size(), 1u) << ft::readFile(err);
  EXPECT_EQ(ft::readFile(err), GetParam().report);
  ft::key(x.display(), boxes.front(), {"Return"});

  const auto forms = ft::findWindows(x.display(), ft::WindowQuery{.nameRegex = "^Probe1$", .pid = probe.pid()});
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_TRUE(probe.running());
  ASSERT_TRUE(ft::closeWindow(x.display(), forms.front()));
  const auto status = probe.waitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exitCodeOf(*status), 0);
}

// The program's own command line and a missing display are covered in tests/cli.
struct StartFailure {
  const char* label;
  std::vector<std::string> argv;
  std::string expectedError;  // the whole of standard error
};

void PrintTo(const StartFailure& c, std::ostream* os) {
  *os << c.label;
}

class ProgramStartFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(ProgramStartFailure, ExitsWithFailureAndAClearMessageWithoutAWindow) {
  const StartFailure& c = GetParam();
  ft::XvfbServer x;
  ft::WindowMaps maps(x.display());
  const auto result = ft::run(c.argv, x.env(), {}, 30s);
  EXPECT_FALSE(result.timedOut) << "the event loop ran";
  EXPECT_EQ(result.exitCode(), 1) << result.describe();
  EXPECT_EQ(result.err, c.expectedError);
  // Not even for a moment: the X server takes a window away with the program that showed it.
  EXPECT_TRUE(maps.mapped().empty()) << ::testing::PrintToString(maps.mapped());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ProgramStartFailure,
    ::testing::Values(
        StartFailure{"FormWithoutDefinition",
                     {FBCC_GUI_PROBE, "missing"},
                     "Form resource TMissingForm not found. For resourceless forms CreateNew constructor must be used. "
                     "See the global variable RequireDerivedFormResource.\n"},
        StartFailure{
            "FaultyDefinition",
            {FBCC_GUI_PROBE, "bad"},
            "Definition TBADFORM, component Bad1, property Width: a whole number from 1 to 32767 is expected\n"}),
    [](const auto& param) { return std::string(param.param.label); });

}  // namespace
