/*
 * Settles the host's path anew at each call: a path that was set wins unchecked, then an
 * executable beside the running program, then the compiled-in installed path.
 */
#include "hostlink/host_program.h"

#include <glib.h>
#include <unistd.h>

#include <utility>

#include "common/glib_ptr.h"
#include "common/program_folder.h"

namespace hostlink {

namespace {

// Empty means not set, so setting an empty path brings the default search back.
std::string& hostProgramSetting() {
  static std::string path;
  return path;
}

}  // namespace

void SetHostProgram(std::string path) {
  hostProgramSetting() = std::move(path);
}

std::string HostProgram() {
  if (!hostProgramSetting().empty()) return hostProgramSetting();
  if (const std::string folder = common::ProgramFolder(); !folder.empty()) {
    const common::GCharPtr beside(g_build_filename(folder.c_str(), "fbconncheck-client-host", nullptr));
    // A file that is there but not executable is passed over too.
    if (access(beside.get(), X_OK) == 0) return beside.get();
  }
  return FBCC_CLIENT_HOST_INSTALLED;
}

}  // namespace hostlink
