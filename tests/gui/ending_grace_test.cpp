// A call made once the program is ending, through the GUI layer's waiter: it gets a short grace, and
// one cut off by the grace was given up because the program is ending, not because the client gave
// no answer in the time it was allowed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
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
    // answered by then is ended: not cut off before the grace, nor waited for past it. The host
    // dies at once; ending and reaping it took 2 to 130 ms on 2 cores beside a parallel build and
    // another test run (load 7): 250 ms are allowed for that, half the grace.
    const auto took = std::chrono::steady_clock::now() - asked;
    std::cout << "[ measured ] the detach given up " << std::chrono::duration<double>(took).count() << " s after\n";
    EXPECT_GE(took, 500ms) << "cut off before the grace";
    EXPECT_LE(took, 500ms + 250ms) << "waited past the grace";
    EXPECT_FALSE(db.Connected());
    EXPECT_TRUE(std::ranges::none_of(ft::childrenOf(getpid()), [](const ft::ChildEntry& child) {
      return child.command == "fbcc_fake_clien";
    })) << "the host outlived its detach";
  }
  gui::DoneApplication();
}

}  // namespace
