#include "startup/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace startup {

void OpenClosedStandardDescriptors() noexcept {
  for (int standard = 0; standard <= 2; ++standard) {
    if (fcntl(standard, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: those below it are open.
    const int opened = open("/dev/null", O_RDWR);
    if (opened > 2) close(opened);
  }
}

}  // namespace startup
