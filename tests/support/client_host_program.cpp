// Compiled into every test binary: the components start their client hosts from the build tree's
// host program, which sits beside the program, not beside the tests.
#include "hostlink/client_host.h"

namespace {
const bool kHostProgramSet = [] {
  hostlink::SetHostProgram(FBCC_CLIENT_HOST);
  return true;
}();
}  // namespace
