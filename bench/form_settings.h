// Both components set up as the program's main window sets them (its stored definition), with
// the database, the password and the client library of the benchmark instead.
#pragma once

#include <string>

#include "bare_client.h"
#include "support/stored_form.h"
#include "uib/uib_database.h"
#include "zeos/connection.h"

namespace fbcc::bench {

inline void SetUpLikeTheForm(uib::TUIBDataBase& db, const std::string& database, const std::string& password) {
  fbcc::test::ReadStoredSettings(db, "UIBDataBase1");
  db.SetDatabaseName(database);
  db.SetLibraryName(kClientLibrary);
  db.SetPassWord(password);
}

// The form names a client at a fixed path; here it is the file its baseline loads (for the
// system's client, the file the loader picks for the bare name), so that a component and its
// baseline use one library.
inline void SetUpLikeTheForm(zeos::TZConnection& connection, const std::string& database, const std::string& password,
                             const std::string& library) {
  fbcc::test::ReadStoredSettings(connection, "ZConnection1");
  connection.SetDatabase(database);
  connection.SetPassword(password);
  connection.SetLibraryLocation(library);
}

}  // namespace fbcc::bench
