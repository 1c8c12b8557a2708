// The system's page size, which every mapping of secret/ is counted in.
#pragma once

#include <unistd.h>

#include <cstddef>

namespace secret {

inline std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace secret
