// A call made once the program is ending, through the GUI layer's waiter: it gets a short grace, and
// one cut off by the grace was given up because the program is ending, not because the client gave
// no answer in the time it was allowed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "gui/application.h"
#include "hostlink/fake_host.h"
#include "support/process.h"
#include "support/stored_form.h"
#include "support/xvfb.h"
#include "uib/uib_database.h"

namespace {

namespace ft = fbcc::test;
using namespace std::chrono_literals;

TEST(EndingGrace, ADetachCutOffByItIsReportedAsTheProgramEnding) {
  const ft::XvfbServer x;
  setenv("DISPLAY", x.display().c_str(), 1);
  static char name[] = "fbconncheck";
  static char* arguments[] = {name, nullptr};
  int argc = 1;
  char** argv = arguments;
  gui::Application->Initialize(argc, argv);
  {
    // A host that answers the load and the attach, and never the detach.
    const ft::HostProgram program(FBCC_FAKE_HOST);
    const ft::FakeHostMode mode("silent@3");
    uib::TUIBDataBase db(nullptr);
    ft::ReadStoredSettings(db, "UIBDataBase1");
    db.SetDatabaseName("/nowhere.fdb");
    db.SetConnected(true);
    ASSERT_TRUE(db.Connected());

    gui::Application->Terminate();
    const auto asked = std::chrono::steady_clock::now();
    try {
      db.SetConnected(false);
      ADD_FAILURE() << "the silent host's detach was taken as done";
    } catch (const uib::EUIBError& e) {
      EXPECT_NE(std::string(e.what()).find("the program is ending"), std::string::npos) << e.what();
    }
    // A call made once the program is ending gets a grace of 0.5 s, and the host that has not
    // answered by then is ended: not cut off before the grace, and far inside the 15.5 s that
    // the detach would wait otherwise (1 s allowed for ending the host on a loaded machine).
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(took, 500ms) << "cut off before the grace";
    EXPECT_LT(took, 500ms + 1s) << "the grace was not applied";
    EXPECT_FALSE(db.Connected());
    EXPECT_TRUE(std::ranges::none_of(ft::childrenOf(getpid()), [](const ft::ChildEntry& child) {
      return child.command == "fbcc_fake_clien";
    })) << "the host outlived its detach";
  }
  gui::DoneApplication();
}

}  // namespace
