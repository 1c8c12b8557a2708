/*
 * Derives a directory from the kernel's link to the executable.
 */
#include "common/program_folder.h"

#include <glib.h>

#include "common/glib_ptr.h"

namespace common {

std::string ProgramFolder() {
  const GCharPtr program(g_file_read_link("/proc/self/exe", nullptr));
  if (!program) return {};
  // The result copies the text before the temporary frees it.
  return GCharPtr(g_path_get_dirname(program.get())).get();
}

}  // namespace common
