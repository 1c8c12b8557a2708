// Drivers by protocol name: a connection component names its protocol, and the driver of that
// name opens the connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hostlink/host_slot.h"
#include "zeos/zsql_exception.h"

namespace zeos {

enum class TZTransactIsolationLevel { tiNone, tiReadCommitted, tiReadUncommitted, tiRepeatableRead, tiSerializable };

// How text handed to and taken from the program is encoded.
enum class TZControlsCodePage { cCP_UTF8, cCP_UTF16, cGET_ACP };

// What a connection component hands to its driver.
struct TZConnectionSettings {
  std::string hostName;  // empty: attach by path on this machine
  int port = 0;          // 0: the client's default
  std::string database;
  std::string user;
  std::string_view password;  // the component's locked copy, read in place
  std::string libraryLocation;
  std::string clientCodepage;
  TZControlsCodePage controlsCodePage = TZControlsCodePage::cCP_UTF8;
  std::vector<std::string> properties;  // "name=value" lines; each driver knows its own names
  // The process the component owns for its client (hostlink/host_slot.h): a driver that loads a
  // client library attaches there, and the connection keeps using it.
  hostlink::HostSlot* host = nullptr;
};

// One open connection. Destroying it rolls back an open transaction and closes it, quietly.
class IZConnection {
public:
  virtual ~IZConnection() = default;

  virtual void StartTransaction(TZTransactIsolationLevel level) = 0;
  virtual void Commit() = 0;
  virtual bool InTransaction() const = 0;
  // True once the connection is gone without a Close: the process that held it has ended.
  virtual bool IsClosed() const = 0;
  // Rolls back an open transaction and closes the connection; the object is dead afterwards,
  // also when this throws.
  virtual void Close() = 0;
};

class IZDriver {
public:
  virtual ~IZDriver() = default;
  virtual std::unique_ptr<IZConnection> Connect(const TZConnectionSettings& settings) const = 0;
};

// The driver of a protocol: "firebird" is the one there is. Protocol names compare without regard
// to ASCII case. Throws EZSQLException naming the protocol when no driver has that name.
std::shared_ptr<const IZDriver> GetDriver(std::string_view protocol);

}  // namespace zeos
