#include "dbcheck/connection_check.h"

#include <glib/gi18n.h>

#include <functional>

#include "classes/glib_ptr.h"
#include "uib/uib_database.h"
#include "zeos/connection.h"

namespace dbcheck {

namespace {
// False when the request failed; the client's text stays with the exception, which ends here.
bool attempt(const std::function<void()>& request) {
  try {
    request();
    return true;
  } catch (...) {
    return false;
  }
}

// Once a component's attempt is over, nothing reads its password again (there is no reconnect),
// and an open connection does not need it: its locked copy is wiped.
void forgetPassword(uib::TUIBDataBase& uibDataBase) {
  uibDataBase.SetPassWord({});
}
void forgetPassword(zeos::TZConnection& zConnection) {
  zConnection.SetPassword({});
}
}  // namespace

void PrepareCheck(uib::TUIBDataBase& uibDataBase) {
  uibDataBase.PrepareClient();
}

CheckOutcome RunConnectionCheck(uib::TUIBDataBase& uibDataBase, zeos::TZConnection& zConnection, MessageSink& sink) {
  const bool uibFailed = !attempt([&] { uibDataBase.SetConnected(true); });
  forgetPassword(uibDataBase);
  if (uibDataBase.Connected()) forgetPassword(zConnection);
  // An attempt that ends after the program was asked to end reports nothing.
  if (sink.StopRequested()) return uibDataBase.Connected() ? CheckOutcome::UibConnected : CheckOutcome::NotConnected;
  if (uibFailed) sink.ShowMessage(kUibFailed);
  if (uibDataBase.Connected()) {
    sink.ShowMessage(kUibConnected);
    return CheckOutcome::UibConnected;
  }
  if (sink.StopRequested()) return CheckOutcome::NotConnected;

  const bool zeosFailed = !attempt([&] { zConnection.Connect(); });
  forgetPassword(zConnection);
  if (sink.StopRequested()) return zConnection.Connected() ? CheckOutcome::ZeosConnected : CheckOutcome::NotConnected;
  if (zeosFailed) sink.ShowMessage(kZeosFailed);
  if (zConnection.Connected()) {
    sink.ShowMessage(kZeosConnected);
    return CheckOutcome::ZeosConnected;
  }
  return CheckOutcome::NotConnected;
}

std::string Describe(const uib::TUIBDataBase& uibDataBase) {
  const classes::GCharPtr text(g_strdup_printf(
      _("Checks whether the Firebird database %s can be attached as %s through two client layers (UIB, then Zeos if "
        "UIB fails); each outcome is shown in a message box."),
      uibDataBase.DatabaseName().c_str(), uibDataBase.UserName().c_str()));
  return text.get();
}

}  // namespace dbcheck
