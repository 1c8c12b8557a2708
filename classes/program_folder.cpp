/*
 * Finds the directory of the running executable through /proc/self/exe; an unreadable link gives
 * an empty string.
 */
#include "classes/program_folder.h"

#include <glib.h>

#include "classes/glib_ptr.h"

namespace classes {

std::string ProgramFolder() {
  const GCharPtr program(g_file_read_link("/proc/self/exe", nullptr));
  if (!program) return {};
  return GCharPtr(g_path_get_dirname(program.get())).get();
}

}  // namespace classes
