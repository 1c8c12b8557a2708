/*
 * Lets a stored definition fill in a connection's settings, then opens, uses and closes one driver
 * connection with them. The setters only store values; Connect picks the driver by protocol, hands
 * it the settings together with the host slot, and keeps the connection it returns. Transaction
 * calls are passed on to that connection, so they need a successful Connect first. Connect and
 * Disconnect can be repeated, each attempt reading the settings as they then stand.
 */
#include "zeos/connection.h"

#include <optional>

#include "classes/screen_cursor.h"

namespace zeos {

using classes::PropertyInfo;

// Built on the first call, so StaticClassInfo can use it whatever order the static objects of
// other files are initialised in.
const classes::EnumNames<TZTransactIsolationLevel>& TransactIsolationLevelNames() {
  static const classes::EnumNames<TZTransactIsolationLevel> names{
      {"tiNone", TZTransactIsolationLevel::tiNone},
      {"tiReadCommitted", TZTransactIsolationLevel::tiReadCommitted},
      {"tiReadUncommitted", TZTransactIsolationLevel::tiReadUncommitted},
      {"tiRepeatableRead", TZTransactIsolationLevel::tiRepeatableRead},
      {"tiSerializable", TZTransactIsolationLevel::tiSerializable},
  };
  return names;
}

const classes::EnumNames<TZControlsCodePage>& ControlsCodePageNames() {
  static const classes::EnumNames<TZControlsCodePage> names{
      {"cCP_UTF8", TZControlsCodePage::cCP_UTF8},
      {"cCP_UTF16", TZControlsCodePage::cCP_UTF16},
      {"cGET_ACP", TZControlsCodePage::cGET_ACP},
  };
  return names;
}

TZConnection::TZConnection(classes::TComponent* owner) : classes::TComponent(owner) {}

TZConnection::~TZConnection() {
  try {
    // Runs in the body, while host_ and connection_ both still exist; members are destroyed only
    // afterwards.
    Disconnect();
  } catch (...) {
    // The connection is given up either way; a destructor has nobody to report to.
  }
}

const classes::ClassInfo& TZConnection::StaticClassInfo() {
  using T = TZConnection;
  static const classes::ClassInfo info{
      .name = "TZConnection",
      .parent = &classes::TComponent::StaticClassInfo(),
      .create = classes::Creator<T>(),
      .properties =
          {
              classes::StringProperty<T>("Protocol", &T::SetProtocol),
              classes::StringProperty<T>("HostName", &T::SetHostName),
              classes::IntegerProperty<T>("Port", &T::SetPort, 0, 65535),
              classes::StringProperty<T>("Database", &T::SetDatabase),
              classes::StringProperty<T>("User", &T::SetUser),
              classes::StringProperty<T>("Password", &T::SetPassword),
              classes::StringProperty<T>("LibraryLocation", &T::SetLibraryLocation),
              classes::StringProperty<T>("ClientCodepage", &T::SetClientCodepage),
              classes::EnumProperty<T>("ControlsCodePage", ControlsCodePageNames(), &T::SetControlsCodePage),
              classes::StringsProperty<T>("Properties", &T::SetProperties),
              classes::EnumProperty<T>("TransactIsolationLevel", TransactIsolationLevelNames(),
                                       &T::SetTransactIsolationLevel),
              classes::BooleanProperty<T>("SQLHourGlass", &T::SetSQLHourGlass),
              // Connecting before the other properties are read would use half a definition.
              classes::BooleanProperty<T>("Connected", &T::setStoredConnected),
          },
  };
  return info;
}

void TZConnection::Loaded() {
  classes::TComponent::Loaded();
  // The flag is only acted on here, and a failed Connect raises out of Loaded.
  if (storedConnected_) Connect();
}

void TZConnection::SetConnected(bool value) {
  if (value) {
    Connect();
  } else {
    Disconnect();
  }
}

void TZConnection::Connect() {
  if (Connected()) return;
  // Emptied before the attempt, so one that throws leaves connection_ null and Connected() false.
  connection_.reset();  // gone with its host
  // Being optional, the cursor object exists only when asked for, and it is destroyed when Connect
  // returns or throws.
  std::optional<classes::TScopedCursor> waitCursor;
  if (sqlHourGlass_) waitCursor.emplace(classes::TCursor::crSQLWait);

  host_.RunAttempt([&] {
    // Tested before the protocol, so with both a refused password and an unknown protocol the
    // refusal is what gets raised.
    if (!passwordRefusal_.empty()) throw EZSQLException(passwordRefusal_);
    const auto driver = GetDriver(protocol_);
    const TZConnectionSettings settings{.hostName = hostName_,
                                        .port = port_,
                                        .database = database_,
                                        .user = user_,
                                        .password = password_.View(),
                                        .libraryLocation = libraryLocation_,
                                        .clientCodepage = clientCodepage_,
                                        .controlsCodePage = controlsCodePage_,
                                        .properties = properties_,
                                        .host = &host_};
    connection_ = driver->Connect(settings);
  });
}

void TZConnection::Disconnect() {
  // Tests the pointer and not Connected(), so a connection whose host has ended is still closed
  // and let go.
  if (!connection_) return;
  // Taken out of the member first: if Close throws, connection_ is already null and unwinding
  // destroys the object.
  std::unique_ptr<IZConnection> closing = std::move(connection_);
  closing->Close();
}

// Refuses only a null connection_; one whose host has ended is still returned, although
// Connected() is false by then.
IZConnection& TZConnection::requireConnection() const {
  if (!connection_)
    throw EZSQLException(hostlink::FailureKind::RequestRefused, "TZConnection " + Name() + " is not connected");
  return *connection_;
}

void TZConnection::StartTransaction() {
  requireConnection().StartTransaction(isolationLevel_);
}

void TZConnection::Commit() {
  requireConnection().Commit();
}

bool TZConnection::InTransaction() const {
  // Connected() has to come first, as it guards the dereference against null.
  return Connected() && connection_->InTransaction();
}

void RegisterClasses() {
  classes::RegisterClass(TZConnection::StaticClassInfo());
}

}  // namespace zeos
