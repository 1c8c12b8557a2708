// The "firebird" driver: attaches through the object-oriented API of the client library named
// by LibraryLocation.
//
// Properties it understands (names without regard to ASCII case; every other name is refused,
// because the engine silently ignores parameters it does not know):
//   codepage=NAME            connection character set; takes precedence over ClientCodepage
//   RawStringEncoding=DB_CP  raw strings are in the connection character set (or CP_UTF8)
//   sql_role_name=ROLE       role to attach with
//   sql_dialect=N            SQL dialect of the attachment
//   connect_timeout=SECONDS  how long the client waits for a remote server
#pragma once

#include <memory>

#include "zeos/driver_manager.h"

namespace zeos {

std::shared_ptr<const IZDriver> MakeFirebirdDriver();

}  // namespace zeos
