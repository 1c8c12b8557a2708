#include "dbcheck/connection_check.h"

#include <glib/gi18n.h>

#include <functional>

#include "common/glib_ptr.h"
#include "hostlink/failure.h"
#include "uib/uib_database.h"
#include "zeos/connection.h"

namespace dbcheck {

namespace {
// Once a component's attempt is over, nothing reads its password again (there is no reconnect),
// and an open connection does not need it: its locked copy is wiped, however the attempt ended.
void forgetPassword(uib::TUIBDataBase& uibDataBase) {
  uibDataBase.SetPassWord({});
}
void forgetPassword(zeos::TZConnection& zConnection) {
  zConnection.SetPassword({});
}

// Wipes the component's password as it goes out of scope.
template <class Component>
struct ForgetPassword {
  Component& component;
  ~ForgetPassword() { forgetPassword(component); }
};

// A layer's failure, of whatever kind (hostlink::FailureKind), is its verdict: the client's text
// stays with the exception, which ends here, and the component, left unconnected, gives the
// layer's Failed box. Anything else (memory running out, a fault of the program's own) is no
// verdict on the database: it leaves the check, which stops there, and the program shows it as the
// unexpected error it is.
template <class Component>
void attempt(Component& component, const std::function<void()>& request) {
  const ForgetPassword<Component> forget{component};
  try {
    request();
  } catch (const hostlink::EFailure&) {
  }
}
}  // namespace

void PrepareCheck(uib::TUIBDataBase& uibDataBase, std::unique_ptr<hostlink::ClientHost> hostStartedAhead) {
  uibDataBase.PrepareClient(std::move(hostStartedAhead));
}

CheckOutcome RunConnectionCheck(uib::TUIBDataBase& uibDataBase, zeos::TZConnection& zConnection, MessageSink& sink) {
  // However the check ends, nothing reads the second layer's password after it.
  const ForgetPassword<zeos::TZConnection> forgetTheSecond{zConnection};
  // Each attempt ends in its layer's Successful box when it left the component connected, and in
  // its Failed box when a failure of the layer left it unconnected.
  attempt(uibDataBase, [&] { uibDataBase.SetConnected(true); });
  if (uibDataBase.Connected()) forgetPassword(zConnection);
  // An attempt that ends after the program was asked to end reports nothing.
  if (sink.StopRequested()) return uibDataBase.Connected() ? CheckOutcome::UibConnected : CheckOutcome::NotConnected;
  if (uibDataBase.Connected()) {
    sink.ShowMessage(kUibConnected);
    return CheckOutcome::UibConnected;
  }
  sink.ShowMessage(kUibFailed);
  if (sink.StopRequested()) return CheckOutcome::NotConnected;

  attempt(zConnection, [&] { zConnection.Connect(); });
  if (sink.StopRequested()) return zConnection.Connected() ? CheckOutcome::ZeosConnected : CheckOutcome::NotConnected;
  if (zConnection.Connected()) {
    sink.ShowMessage(kZeosConnected);
    return CheckOutcome::ZeosConnected;
  }
  sink.ShowMessage(kZeosFailed);
  return CheckOutcome::NotConnected;
}

std::string Describe(const uib::TUIBDataBase& uibDataBase) {
  const common::GCharPtr text(g_strdup_printf(
      /* TRANSLATORS: the summary that "fbconncheck --help" prints. The first %s is the database
         (a file path), the second the Firebird user name, such as sysdba; where the sentence
         wants them the other way round, write %2$s for the user and %1$s for the database. UIB
         and Zeos are the names of the two client layers: keep them as they are. "Attached" is
         Firebird's word for opening a connection to a database. */
      _("Checks whether the Firebird database %s can be attached as %s through two client layers (UIB, then Zeos if "
        "UIB fails); each outcome is shown in a message box."),
      uibDataBase.DatabaseName().c_str(), uibDataBase.UserName().c_str()));
  return text.get();
}

}  // namespace dbcheck
