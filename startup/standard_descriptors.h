// What every process of ours does first, before it opens a descriptor of its own.
#pragma once

namespace startup {

// A launcher may start a process with standard input, output or error closed. The first socket,
// pipe or event descriptor the process opened would then take that number, and whatever writes to
// standard output or error (the toolkit's warnings, a client library's messages) would write into
// it. Each of the three that is closed is opened on /dev/null here, so that none of them is ever
// one of the process's own descriptors.
void OpenClosedStandardDescriptors() noexcept;

}  // namespace startup
