#include "inhost/status_text.h"

#include <ibase.h>

#include <type_traits>
#include <vector>

#include "wire/protocol.h"

namespace inhost {

static_assert(std::is_same_v<InterpretFunction, decltype(fb_interpret)>);

std::string StatusText(InterpretFunction* interpret, const std::intptr_t* status) {
  // Large enough for a message quoting the longest database name an attach can carry.
  std::vector<char> buffer(wire::kMaxClassicField + 1024);
  std::string text;
  const std::intptr_t* cursor = status;
  while (interpret(buffer.data(), static_cast<unsigned>(buffer.size()), &cursor) > 0) {
    if (!text.empty()) text += "\n-";
    text += buffer.data();
  }
  return text.empty() ? "Firebird error " + std::to_string(status[1]) : text;
}

}  // namespace inhost
