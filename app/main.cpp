// fbconncheck: checks whether the configured Firebird database can be attached.
#include <glib.h>
#include <glib/gi18n.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/glib_ptr.h"
#include "common/program_folder.h"
#include "dbcheck/connection_check.h"
#include "dbcheck/password.h"
#include "forms/fm_main.h"
#include "gui/application.h"
#include "hostlink/host_slot.h"
#include "secret/secret.h"
#include "startup/standard_descriptors.h"

namespace {
// The catalogues lie where the build puts them relative to the program: share/locale beside the
// bin folder, as installed, and the same place relative to the program in the build tree, where
// the tests run it before it is installed.
std::string localeDirectory() {
  const std::string folder = common::ProgramFolder();
  if (folder.empty()) return FBCC_LOCALEDIR;
  // Resolves the ".." of the relative part by name, as the build tree and the installation agree.
  return common::GCharPtr(g_canonicalize_filename(FBCC_LOCALEDIR_FROM_BINDIR, folder.c_str())).get();
}

// The program's own words in the user's language, where a catalogue has them. Everything is kept
// in UTF-8, as the toolkit wants it; what goes to a terminal is converted by g_printerr.
void useTheUsersLanguage() {
  std::setlocale(LC_ALL, "");
  bindtextdomain(GETTEXT_PACKAGE, localeDirectory().c_str());
  bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
  textdomain(GETTEXT_PACKAGE);
}

// Asks for the password unless the environment gave one, and hands it to both components; false
// when the user cancelled. It goes from locked memory to locked memory; what is left here is
// wiped when it goes out of scope.
bool giveThePassword(secret::Secret fromEnvironment) {
  std::optional<dbcheck::Password> password = dbcheck::ObtainPassword(
      std::move(fromEnvironment), dbcheck::RequestFor(*fm_main::Form1->UIBDataBase1),
      [](const dbcheck::PasswordRequest& request) {
        /* TRANSLATORS: the program's name as people see it: the password prompt's title, the
           desktop entry's name and the software centre's. */
        return gui::Application->PasswordBox(_("Firebird Connection Check"), dbcheck::PromptText(request));
      });
  if (password) dbcheck::ApplyPassword(*fm_main::Form1->UIBDataBase1, *fm_main::Form1->ZConnection1, *password);
  return password.has_value();
}
}  // namespace

int main(int argc, char** argv) {
  startup::OpenClosedStandardDescriptors();
  // Whoever started the program may have handed SIGCHLD on ignored (some launchers and shells do),
  // and the kernel would then reap the client hosts itself, behind the program that reaps and
  // signals them by number: at its default, a host stays the program's to reap until it has.
  std::signal(SIGCHLD, SIG_DFL);
  // Before any thread and before the toolkit: the process will hold the database password, so no
  // core file is written of it, and the user's other processes may not read its memory or its
  // environment. Where the system refuses, the program runs all the same.
  secret::MakeProcessUndumpable();
  secret::Secret passwordFromEnvironment = dbcheck::TakePasswordFromEnvironment();
  // The first layer's client host starts now (the password is out of the environment it inherits),
  // so that its start runs beside the toolkit's. Not when the command line asks for something: the
  // toolkit ends the program itself after --help.
  std::unique_ptr<hostlink::ClientHost> hostStartedAhead;
  if (argc == 1) hostStartedAhead = hostlink::StartHostAhead();
  // Before the toolkit, which would set the locale only as it reads the command line: the summary
  // for --help is written in the user's language before that.
  useTheUsersLanguage();
  int status = EXIT_SUCCESS;
  try {
    // They end the event loop, so an open connection is detached on the way out. The Firebird
    // clients run in client hosts, processes of their own in groups of their own: a terminal's
    // Ctrl-C reaches this process only, which then asks each host to detach.
    gui::Application->TerminateOnSignals({SIGTERM, SIGINT, SIGHUP});

    gui::RequireDerivedFormResource = true;
    gui::Application->SetScaled(true);
    gui::Application->SetCommandLineSummary(fm_main::CommandLineSummary());
    gui::Application->Initialize(argc, argv);
    gui::Application->CreateForm(fm_main::Form1);
    // The first layer's client loads in its host while the window is shown (or the prompt is up).
    dbcheck::PrepareCheck(*fm_main::Form1->UIBDataBase1, std::move(hostStartedAhead));

    if (giveThePassword(std::move(passwordFromEnvironment))) gui::Application->Run();
  } catch (const std::exception& error) {
    g_printerr("%s\n", error.what());
    status = EXIT_FAILURE;
  }
  gui::DoneApplication();
  return status;
}
