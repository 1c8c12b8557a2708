// The session's table of requests and what serves both APIs: the load, the client's failures, the
// detach and the quiet end. Each API has a file of its own (classic_api.cpp, object_api.cpp), and
// so do the providers started with the load (providers.cpp).
#include "inhost/host_session.h"

#include <string>

namespace inhost {

using wire::MessageType;

// The table of requests: each is taken only in the states its rule names; anything else breaks
// the protocol.
struct HostSession::Rule {
  MessageType type;
  const char* name;
  unsigned takenIn;  // a sum of Holding bits
  void (HostSession::*handle)(MessageReader&);
};

const HostSession::Rule* HostSession::ruleFor(MessageType type) {
  static const Rule kRules[] = {
      {MessageType::Load, "load", kNothing, &HostSession::load},
      {MessageType::AttachClassic, "classic attach", kClient, &HostSession::attachClassic},
      {MessageType::AttachObject, "object attach", kClient, &HostSession::attachObject},
      {MessageType::StartTransaction, "transaction start", kObjectAttachment, &HostSession::startTransaction},
      {MessageType::Commit, "commit", kTransaction, &HostSession::commit},
      {MessageType::Detach, "detach", kClassicAttachment | kObjectAttachment | kTransaction, &HostSession::detach},
  };
  for (const Rule& rule : kRules) {
    if (rule.type == type) return &rule;
  }
  return nullptr;
}

HostSession::Holding HostSession::holding() const {
  if (!library_) return loadAsked_ ? kNoClient : kNothing;
  if (transaction_) return kTransaction;
  if (attachment_) return kObjectAttachment;
  if (classic_ != 0) return kClassicAttachment;
  return kClient;
}

MessageWriter HostSession::Handle(MessageReader& request) {
  const Rule* rule = ruleFor(request.Type());
  if (!rule) {
    throw EProtocolError("The client host has no request of type " +
                         std::to_string(static_cast<std::uint32_t>(request.Type())));
  }
  if ((rule->takenIn & holding()) == 0) {
    throw EProtocolError(std::string("The client host does not take a ") + rule->name + " request as things stand");
  }
  try {
    (this->*rule->handle)(request);
  } catch (const ERequestFailed& failure) {
    return wire::FailedAnswer(failure.Cause(), failure.Code(), failure.what());
  }
  return MessageWriter(MessageType::Done);
}

void HostSession::load(MessageReader& request) {
  const std::string_view fileName = request.Bytes();
  request.ExpectEnd();
  loadAsked_ = true;
  try {
    library_.emplace(ClientLibrary::Load(std::string(fileName)));
    libraryName_ = fileName;
  } catch (const ELoadError& e) {
    throw ERequestFailed(FailureCause::Load, 0, e.what());
  }
  startProviders();
}

ERequestFailed HostSession::clientFailure(const std::intptr_t* status) const {
  const std::int64_t code = status[0] == isc_arg_gds ? status[1] : 0;
  return ERequestFailed(FailureCause::Client, code, StatusText(interpret_, status));
}

void HostSession::requireDatabaseName(std::string_view database) const {
  if (database.empty()) throw ERequestFailed(FailureCause::Request, 0, "No database name is given");
}

void HostSession::detach(MessageReader& request) {
  request.ExpectEnd();
  detachNow();
}

void HostSession::detachNow() {
  if (classic_ != 0) {
    detachClassic();
  } else {
    detachObject();
  }
}

void HostSession::EndQuietly() noexcept {
  releaseProviders();
  try {
    if (classic_ != 0 || attachment_) detachNow();
  } catch (...) {
    // Nobody is left to tell; the client closes what it still holds when it shuts down.
  }
  if (status_) {
    status_->dispose();
    status_ = nullptr;
    wrapper_.reset();
  }
  if (provider_) {
    provider_->release();
    provider_ = nullptr;
  }
}

}  // namespace inhost
