// Which file a client host is started from.
#pragma once

#include <string>

namespace hostlink {

// By default the file fbconncheck-client-host beside the running program (a build tree), else the
// one the package installs under /usr/libexec/fbconncheck. A program whose host is elsewhere (a
// test binary) names it here, before the first host starts.
void SetHostProgram(std::string path);
std::string HostProgram();

}  // namespace hostlink
