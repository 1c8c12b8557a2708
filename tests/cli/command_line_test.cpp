// The program's command line as a user meets it: the real program, run without a display unless
// a case gives it one through the toolkit's --display option.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/xvfb.h"

namespace {

namespace ft = fbcc::test;
using namespace std::chrono_literals;

// No display, English messages, and a password at hand so that no prompt could ever wait.
ft::EnvOverrides programEnv() {
  return {
      {"DISPLAY", std::nullopt}, {"LC_ALL", "C"}, {"LANGUAGE", std::nullopt}, {"ISC_PASSWORD", ft::randomToken(12)}};
}

struct CommandLine {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  std::vector<std::string> stdoutHas;  // each somewhere in standard output; none: it stays empty
  std::string stderrText;              // the whole of standard error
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
  const auto result = ft::run(argv, programEnv(), {}, 30s);
  ASSERT_FALSE(result.timedOut) << result.describe();
  EXPECT_EQ(result.exitCode(), c.exitCode) << result.describe();
  EXPECT_EQ(result.err, c.stderrText);
  if (c.stdoutHas.empty()) {
    EXPECT_EQ(result.out, "");
  }
  for (const auto& text : c.stdoutHas)
    EXPECT_NE(result.out.find(text), std::string::npos) << text << " in\n" << result.out;
}

constexpr const char* kSummary =
    "Checks whether the Firebird database /home/vardek/progs/data/test.fdb can be attached";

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
        CommandLine{"NoDisplay", {}, 1, {}, "fbconncheck: Cannot open display: \n"}),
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

}  // namespace
