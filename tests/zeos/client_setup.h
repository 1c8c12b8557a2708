// What every Zeos test needs: the client library at a full path of its own, as the program
// names it in LibraryLocation, and a connection set up the way the program's form sets it.
#pragma once

#include <filesystem>
#include <string>

#include "support/process.h"
#include "support/stored_form.h"
#include "zeos/connection.h"

namespace zeos_test {

// A copy of Debian's client in a folder of this process, outside the loader's search path.
inline const std::string& ClientLibraryCopy() {
  static const fbcc::test::TempDir folder("fbcc-zeos-client-");
  static const std::string path = [] {
    const auto copy = folder.path() / "libfbclient.so.2";
    std::filesystem::copy_file("/usr/lib/x86_64-linux-gnu/libfbclient.so.2", copy);
    return copy.string();
  }();
  return path;
}

// The stored settings of the main window's connection, with the test's database, user and client.
inline void SetUpLikeTheForm(zeos::TZConnection& connection, const std::filesystem::path& database,
                             const std::string& user, const std::string& password) {
  fbcc::test::ReadStoredSettings(connection, "ZConnection1");
  connection.SetLibraryLocation(ClientLibraryCopy());
  connection.SetDatabase(database.string());
  connection.SetUser(user);
  connection.SetPassword(password);
}

}  // namespace zeos_test
