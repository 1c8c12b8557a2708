// TZConnection: a connection to a database through a driver chosen by protocol name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "classes/component.h"
#include "classes/published.h"
#include "secret/secret.h"
#include "zeos/driver_manager.h"
#include "zeos/zsql_exception.h"

namespace zeos {

// Every failure (unknown protocol, unusable client library, refused attach, bad Properties
// line) raises EZSQLException.
class TZConnection : public classes::TComponent {
public:
  explicit TZConnection(classes::TComponent* owner);
  // Closes an open connection first; never throws.
  ~TZConnection() override;

  static const classes::ClassInfo& StaticClassInfo();
  const classes::ClassInfo& GetClassInfo() const override { return StaticClassInfo(); }

  // Settings are read when connecting; changing them while connected affects the next Connect.
  const std::string& Protocol() const { return protocol_; }
  void SetProtocol(std::string value) { protocol_ = std::move(value); }
  // Empty: the database is a path on this machine.
  void SetHostName(std::string value) { hostName_ = std::move(value); }
  // 0: the client's default port. Used only with a HostName.
  int Port() const { return port_; }
  void SetPort(int value) { port_ = value; }
  const std::string& Database() const { return database_; }
  void SetDatabase(std::string value) { database_ = std::move(value); }
  const std::string& User() const { return user_; }
  void SetUser(std::string value) { user_ = std::move(value); }
  // Held in locked memory that is wiped when it changes (secret::Secret); a view of it, valid
  // until it changes. Connecting hands the driver that view, never a copy.
  std::string_view Password() const { return password_.View(); }
  void SetPassword(std::string_view value) {
    password_ = secret::Secret(value);
    passwordRefusal_.clear();
  }
  // Has every Connect fail with `reason` before the client is asked, until SetPassword gives a
  // password again: for a password the caller has but cannot give as text (the reason must not
  // hold it). The password is wiped meanwhile.
  void RefusePassword(std::string reason) {
    password_.Clear();
    passwordRefusal_ = std::move(reason);
  }
  // Full path of the client library; loaded on Connect and never unloaded.
  const std::string& LibraryLocation() const { return libraryLocation_; }
  void SetLibraryLocation(std::string value) { libraryLocation_ = std::move(value); }
  // The connection character set, unless a "codepage" line of Properties names one.
  const std::string& ClientCodepage() const { return clientCodepage_; }
  void SetClientCodepage(std::string value) { clientCodepage_ = std::move(value); }
  TZControlsCodePage ControlsCodePage() const { return controlsCodePage_; }
  void SetControlsCodePage(TZControlsCodePage value) { controlsCodePage_ = value; }
  // "name=value" lines for the driver; checked on Connect.
  const classes::TStrings& Properties() const { return properties_; }
  void SetProperties(classes::TStrings value) { properties_ = std::move(value); }
  // Applies to transactions started afterwards. The check starts none; the isolation level is a
  // setting of the stored definition, and the server's tests prove that it reaches the server.
  TZTransactIsolationLevel TransactIsolationLevel() const { return isolationLevel_; }
  void SetTransactIsolationLevel(TZTransactIsolationLevel value) { isolationLevel_ = value; }
  // Shows the database-wait cursor while connecting.
  bool SQLHourGlass() const { return sqlHourGlass_; }
  void SetSQLHourGlass(bool value) { sqlHourGlass_ = value; }

  // False again once the connection is gone with its client host (killed, crashed).
  bool Connected() const { return connection_ != nullptr && !connection_->IsClosed(); }
  void SetConnected(bool value);

  // Does nothing when already connected.
  void Connect();
  // Rolls back an open transaction and closes the connection; does nothing when not connected.
  // When closing fails the component is disconnected all the same, and the error is raised.
  void Disconnect();

  // What carries the isolation level to the server (see TransactIsolationLevel); a detach rolls an
  // open transaction back.
  void StartTransaction();
  void Commit();
  bool InTransaction() const;

  // A stored Connected=true takes effect here, once every other property has been read.
  void Loaded() override;

private:
  void setStoredConnected(bool value) { storedConnected_ = value; }
  IZConnection& requireConnection() const;

  std::string protocol_;
  std::string hostName_;
  int port_ = 0;
  std::string database_;
  std::string user_;
  secret::Secret password_;
  std::string passwordRefusal_;  // empty: the password is used
  std::string libraryLocation_;
  std::string clientCodepage_;
  TZControlsCodePage controlsCodePage_ = TZControlsCodePage::cCP_UTF8;
  classes::TStrings properties_;
  TZTransactIsolationLevel isolationLevel_ = TZTransactIsolationLevel::tiNone;
  bool sqlHourGlass_ = false;
  bool storedConnected_ = false;
  // The process that loads the client and holds the attachment (hostlink/host_slot.h); declared
  // before the connection, which uses it: destroyed after it.
  hostlink::HostSlot host_;
  std::unique_ptr<IZConnection> connection_;
};

const classes::EnumNames<TZTransactIsolationLevel>& TransactIsolationLevelNames();
const classes::EnumNames<TZControlsCodePage>& ControlsCodePageNames();

// Lets stored definitions create TZConnection.
void RegisterClasses();

}  // namespace zeos
