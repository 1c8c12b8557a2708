// The second layer's parameter lines (TZConnection::Properties), one line of the list per line
// of the input, as the firebird driver reads them when it connects. Without a client host the
// driver stops right after reading them: a list it takes ends in "needs the connection's client
// host", one it refuses in its own refusal; both are EZSQLException, anything else escapes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/framing.h"
#include "zeos/driver_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto driver = zeos::GetDriver("firebird");
  zeos::TZConnectionSettings settings;
  settings.database = "/var/lib/firebird/data/check.fdb";
  settings.user = "SYSDBA";
  settings.password = "masterkey";
  settings.libraryLocation = "libfbclient.so.2";
  settings.clientCodepage = "UTF8";
  for (const std::string_view line :
       fbcc::fuzz::SplitLines(std::string_view(reinterpret_cast<const char*>(data), size)))
    settings.properties.emplace_back(line);
  try {
    driver->Connect(settings);
    __builtin_trap();  // nothing connects without a host
  } catch (const zeos::EZSQLException&) {
  }
  return 0;
}
