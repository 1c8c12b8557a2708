// Inside the client host: one client library, at most one attachment and one transaction on it,
// and the calls the program asks for, one at a time.
#pragma once

#include <firebird/Interface.h>
#include <ibase.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "inhost/client_library.h"
#include "inhost/status_text.h"
#include "secret/secret.h"
#include "wire/protocol.h"

namespace inhost {

using wire::EProtocolError;
using wire::FailureCause;
using wire::MessageReader;
using wire::MessageWriter;

// A request the host carries out but the client, or the host, refuses: the program gets it as a
// Failed answer, and the host serves on.
class ERequestFailed : public std::runtime_error {
public:
  ERequestFailed(FailureCause cause, std::int64_t code, const std::string& text)
      : std::runtime_error(text), cause_(cause), code_(code) {}
  FailureCause Cause() const noexcept { return cause_; }
  std::int64_t Code() const noexcept { return code_; }

private:
  FailureCause cause_;
  std::int64_t code_;
};

class HostSession {
public:
  HostSession() = default;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession() { EndQuietly(); }

  // Carries out one request and returns its answer. Throws EProtocolError for a request that
  // breaks the protocol (one the table of requests does not take as things stand among them); the
  // host then ends.
  MessageWriter Handle(MessageReader& request);

  // Rolls back an open transaction and detaches, telling nobody: the program is gone or ending.
  void EndQuietly() noexcept;

private:
  // What the session holds, which decides the requests it takes: one bit each, so that a request's
  // rule names the states it is taken in as their sum. A host whose load failed takes nothing
  // more: the program ends it, as it ends the host of every failed attempt.
  enum Holding : unsigned {
    kNothing = 1,
    kClient = 2,
    kClassicAttachment = 4,
    kObjectAttachment = 8,
    kTransaction = 16,
    kNoClient = 32,  // the load was asked for and failed
  };
  Holding holding() const;
  struct Rule;
  static const Rule* ruleFor(wire::MessageType type);

  void load(MessageReader& request);
  void startProviders() noexcept;
  void releaseProviders() noexcept;
  void attachClassic(MessageReader& request);
  void attachObject(MessageReader& request);
  // Looks up the object API's entry points and its master, once.
  void startObjectApi();
  // The items of an object attach request, put into the client's builder in their order.
  secret::Secret objectParameterBlock(MessageReader& request);
  void startTransaction(MessageReader& request);
  void commit(MessageReader& request);
  void detach(MessageReader& request);
  void detachNow();
  void detachClassic();
  void detachObject();

  void requireDatabaseName(std::string_view database) const;
  Firebird::CheckStatusWrapper* freshStatus();
  ERequestFailed clientFailure(const std::intptr_t* status) const;
  void checkStatus();

  bool loadAsked_ = false;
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

}  // namespace inhost
