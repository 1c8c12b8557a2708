/*
 * Makes folders appear at given paths and mounts over them for a test's use. AddFolder() leaves
 * the creation to an external script; FreshFolder then covers the path with an empty tmpfs, while
 * ReachableView binds an existing folder onto a new temporary one. Both undo their mount in the
 * destructor.
 */
#include "support/fixed_folders.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/process.h"

namespace fs = std::filesystem;

namespace fbcc::test {

void AddFolder(const fs::path& folder) {
  const RunResult r = run({FBCC_ADD_FOLDER_SCRIPT, folder.string()});
  if (!r.ok()) throw std::runtime_error("making " + folder.string() + " appear: " + r.describe());
}

FreshFolder::FreshFolder(const fs::path& folder) : folder_(folder) {
  AddFolder(folder_);
  if (mount("fbcc-fresh-folder", folder_.c_str(), "tmpfs", 0, "mode=0755") != 0)
    throw std::runtime_error("tmpfs on " + folder_.string() + ": " + std::strerror(errno));
}

FreshFolder::~FreshFolder() { umount2(folder_.c_str(), MNT_DETACH); }

ReachableView::ReachableView(const fs::path& folder) {
  std::string name = (fs::temp_directory_path() / "fbcc-view-XXXXXX").string();
  // mkdtemp() writes the chosen name over the X's in place, so name holds the real path
  // afterwards.
  if (!mkdtemp(name.data())) throw std::runtime_error("a folder for a view of " + folder.string() + ": " + std::strerror(errno));
  view_ = name;
  chmod(view_.c_str(), 0755);
  // MS_REC brings along whatever is mounted below the folder.
  if (mount(folder.c_str(), view_.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    // Saved before the removal can change errno.
    const int error = errno;
    fs::remove(view_);
    throw std::runtime_error("binding " + folder.string() + " on " + view_.string() + ": " + std::strerror(error));
  }
}

// Unmounted before the folder goes, and the folder removed alone: never what the view showed.
ReachableView::~ReachableView() {
  umount2(view_.c_str(), MNT_DETACH);
  std::error_code ignored;
  fs::remove(view_, ignored);
}

}  // namespace fbcc::test
