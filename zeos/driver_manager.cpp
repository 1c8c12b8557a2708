/*
 * Maps a protocol name to its driver, refusing empty and unknown names with separate errors.
 */
#include "zeos/driver_manager.h"

#include "common/settings_text.h"
#include "zeos/firebird_driver.h"

namespace zeos {

std::shared_ptr<const IZDriver> GetDriver(std::string_view protocol) {
  if (protocol.empty()) throw EZSQLException("No protocol is given");
  // Made on the first non-empty request, then shared by every later caller.
  static const std::shared_ptr<const IZDriver> firebird = MakeFirebirdDriver();
  if (common::EqualIgnoringAsciiCase(protocol, "firebird")) return firebird;
  throw EZSQLException("Unknown protocol \"" + std::string(protocol) + "\": there is no driver of that name");
}

}  // namespace zeos
