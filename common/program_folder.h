// Where the running program's own file lies.
#pragma once

#include <string>

namespace common {

// The folder of the running program's file (/proc/self/exe); empty where it cannot be read.
std::string ProgramFolder();

}  // namespace common
