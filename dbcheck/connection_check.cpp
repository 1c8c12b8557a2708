#include "dbcheck/connection_check.h"

#include <string>

#include "uib/uib_database.h"
#include "zeos/connection.h"

namespace dbcheck {

CheckOutcome RunConnectionCheck(uib::TUIBDataBase& uibDataBase, zeos::TZConnection& zConnection, MessageSink& sink) {
  bool uibFailed = false;
  try {
    uibDataBase.SetConnected(true);
  } catch (...) {
    uibFailed = true;  // the client's text stays with the exception, which ends here
  }
  if (uibFailed) sink.ShowMessage(kUibFailed);
  if (uibDataBase.Connected()) {
    sink.ShowMessage(kUibConnected);
    return CheckOutcome::UibConnected;
  }
  if (sink.StopRequested()) return CheckOutcome::NotConnected;

  bool zeosFailed = false;
  try {
    zConnection.Connect();
  } catch (...) {
    zeosFailed = true;
  }
  if (zeosFailed) sink.ShowMessage(kZeosFailed);
  if (zConnection.Connected()) {
    sink.ShowMessage(kZeosConnected);
    return CheckOutcome::ZeosConnected;
  }
  return CheckOutcome::NotConnected;
}

}  // namespace dbcheck
