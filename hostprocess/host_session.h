// Inside the client host: one client library, at most one attachment and one transaction on it,
// and the calls the program asks for, one at a time.
#pragma once

#include <firebird/Interface.h>
#include <ibase.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostprocess/client_library.h"
#include "hostprocess/status_text.h"
#include "hostprotocol/protocol.h"

namespace hostprocess {

using hostprotocol::EProtocolError;
using hostprotocol::FailureKind;
using hostprotocol::MessageReader;
using hostprotocol::MessageWriter;

class HostSession {
public:
  HostSession() = default;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession() { EndQuietly(); }

  // Carries out one request and returns its answer. Throws EProtocolError for a request that
  // breaks the protocol; the host then ends.
  MessageWriter Handle(MessageReader& request);

  // Rolls back an open transaction and detaches, telling nobody: the program is gone or ending.
  void EndQuietly() noexcept;

private:
  struct Failure {
    FailureKind kind;
    std::int64_t code;
    std::string text;
  };

  void load(std::string_view fileName);
  void startProviders() noexcept;
  void releaseProviders() noexcept;
  void attachClassic(std::string_view database, std::string_view block);
  void attachObject(MessageReader& request);
  void startTransaction(std::string_view block);
  void endTransaction(bool commit);
  void detach();

  void requireLoaded() const;
  void requireDatabaseName(std::string_view database) const;
  void requireNoAttachment() const;
  void requireObjectAttachment() const;
  Firebird::CheckStatusWrapper* freshStatus();
  Failure clientFailure(const std::intptr_t* status) const;
  void checkStatus();

  std::optional<ClientLibrary> library_;
  std::string libraryName_;
  InterpretFunction* interpret_ = nullptr;

  // The providers started with the load, held until the first attach.
  Firebird::IPluginManager* pluginManager_ = nullptr;
  std::vector<Firebird::IPluginBase*> providersStarted_;

  // The classic API's attachment.
  isc_db_handle classic_ = 0;

  // The object API's: the master and its dispatcher, the status all calls share (one call at a
  // time), the attachment and its transaction.
  Firebird::IMaster* master_ = nullptr;
  Firebird::IProvider* provider_ = nullptr;
  Firebird::IStatus* status_ = nullptr;
  std::optional<Firebird::CheckStatusWrapper> wrapper_;
  Firebird::IAttachment* attachment_ = nullptr;
  Firebird::ITransaction* transaction_ = nullptr;
};

}  // namespace hostprocess
