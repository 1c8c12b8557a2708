// Both components set up as the program's main window sets them (forms/fm_main.form), with the
// database, the password and the client library of the benchmark instead.
#pragma once

#include <string>

#include "bare_client.h"
#include "uib/uib_database.h"
#include "zeos/connection.h"

namespace fbcc::bench {

inline void SetUpLikeTheForm(uib::TUIBDataBase& db, const std::string& database, const std::string& password) {
  db.SetDatabaseName(database);
  db.SetLibraryName(kClientLibrary);
  db.SetParams({"sql_dialect=3", "lc_ctype=UTF8", "user_name=sysdba"});
  db.SetCharacterSet(uib::TCharacterSet::csUTF8);
  db.SetUserName("sysdba");
  db.SetPassWord(password);
}

// The form names a client at a fixed path; here it is the file the loader picks for the bare
// name, so that both components and both baselines use one library.
inline void SetUpLikeTheForm(zeos::TZConnection& connection, const std::string& database, const std::string& password) {
  connection.SetProtocol("firebird");
  connection.SetDatabase(database);
  connection.SetUser("sysdba");
  connection.SetPassword(password);
  connection.SetLibraryLocation(ClientLibraryPath());
  connection.SetClientCodepage("UTF8");
  connection.SetControlsCodePage(zeos::TZControlsCodePage::cCP_UTF8);
  connection.SetProperties({"RawStringEncoding=DB_CP", "codepage=UTF8"});
  connection.SetTransactIsolationLevel(zeos::TZTransactIsolationLevel::tiReadCommitted);
  connection.SetSQLHourGlass(true);
}

}  // namespace fbcc::bench
