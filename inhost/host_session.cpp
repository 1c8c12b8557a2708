#include "inhost/host_session.h"

#include <cstring>
#include <memory>
#include <utility>

#include "secret/secret.h"

namespace inhost {

using Firebird::IStatus;
using Firebird::IXpbBuilder;
using wire::ItemKind;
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
    return wire::FailedAnswer(failure.Kind(), failure.Code(), failure.what());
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
    throw ERequestFailed(FailureKind::Load, 0, e.what());
  }
  startProviders();
}

// The providers that the client's configuration names (the embedded engine among them) start with
// the load, which the program asks for while it builds its window, so that the first attach does
// not wait for a provider's module to load and start. Nothing here attaches. Whatever fails is left
// for the attach to meet and report; a client without the object API is left as it is. They are held until the first
// attach, so that the client does not unload a plugin nobody uses while the user is at the password prompt.
void HostSession::startProviders() noexcept {
  Firebird::IStatus* status = nullptr;
  Firebird::IFirebirdConf* configuration = nullptr;
  Firebird::IPluginSet* providers = nullptr;
  try {
    auto* getMaster = library_->Entry<decltype(Firebird::fb_get_master_interface)>("fb_get_master_interface");
    Firebird::IMaster* master = getMaster();
    if (!master) return;
    status = master->getStatus();
    Firebird::CheckStatusWrapper wrapper(status);
    configuration = master->getConfigManager()->getFirebirdConf();
    const char* names = configuration->asString(configuration->getKey("Providers"));
    pluginManager_ = master->getPluginManager();
    providers = pluginManager_->getPlugins(&wrapper, Firebird::IPluginManager::TYPE_PROVIDER, names, configuration);
    while (providers && (wrapper.getState() & IStatus::STATE_ERRORS) == 0) {
      Firebird::IPluginBase* provider = providers->getPlugin(&wrapper);
      if (!provider || (wrapper.getState() & IStatus::STATE_ERRORS) != 0) break;
      providersStarted_.push_back(provider);
      providers->next(&wrapper);
    }
  } catch (...) {
    // As above: the attach meets it.
  }
  if (providers) providers->release();
  if (configuration) configuration->release();
  if (status) status->dispose();
}

void HostSession::releaseProviders() noexcept {
  for (Firebird::IPluginBase* provider : providersStarted_) pluginManager_->releasePlugin(provider);
  providersStarted_.clear();
}

ERequestFailed HostSession::clientFailure(const std::intptr_t* status) const {
  const std::int64_t code = status[0] == isc_arg_gds ? status[1] : 0;
  return ERequestFailed(FailureKind::Client, code, StatusText(interpret_, status));
}

void HostSession::requireDatabaseName(std::string_view database) const {
  if (database.empty()) throw ERequestFailed(FailureKind::Request, 0, "No database name is given");
}

void HostSession::attachClassic(MessageReader& request) {
  const std::string_view database = request.Bytes();
  const std::string_view block = request.Bytes();
  request.ExpectEnd();
  requireDatabaseName(database);
  // The lengths travel as shorts; the program never sends more.
  if (database.size() > wire::kMaxClassicField || block.size() > wire::kMaxClassicField) {
    throw ERequestFailed(FailureKind::Request, 0,
                         "The database name or the parameter block is too long for the classic API");
  }
  decltype(isc_attach_database)* attachDatabase = nullptr;
  try {
    attachDatabase = library_->Entry<decltype(isc_attach_database)>("isc_attach_database");
    library_->Entry<decltype(isc_detach_database)>("isc_detach_database");
    interpret_ = library_->Entry<InterpretFunction>("fb_interpret");
  } catch (const ELoadError& e) {
    throw ERequestFailed(FailureKind::Load, 0, e.what());
  }
  ISC_STATUS_ARRAY status{};
  isc_db_handle handle = 0;
  const ISC_STATUS failed = attachDatabase(status, static_cast<short>(database.size()), database.data(), &handle,
                                           static_cast<short>(block.size()), block.data());
  releaseProviders();
  if (failed != 0) throw clientFailure(status);
  classic_ = handle;
}

Firebird::CheckStatusWrapper* HostSession::freshStatus() {
  wrapper_->clearException();
  return &*wrapper_;
}

void HostSession::checkStatus() {
  if ((wrapper_->getState() & IStatus::STATE_ERRORS) != 0) throw clientFailure(wrapper_->getErrors());
}

namespace {

// The parameter-block builder. Once the password is in, its buffer holds it, and the client frees
// that buffer without wiping it: it is overwritten before the builder goes, however the attach
// ends.
class WipedBuilder {
public:
  WipedBuilder(IXpbBuilder* builder, Firebird::IMaster* master) : builder_(builder), master_(master) {}
  WipedBuilder(const WipedBuilder&) = delete;
  WipedBuilder& operator=(const WipedBuilder&) = delete;
  ~WipedBuilder() { reset(); }

  IXpbBuilder* operator->() const { return builder_; }
  void reset() noexcept {
    if (!builder_) return;
    IStatus* status = master_->getStatus();
    {
      Firebird::CheckStatusWrapper wrapper(status);
      const unsigned length = builder_->getBufferLength(&wrapper);
      const unsigned char* buffer = builder_->getBuffer(&wrapper);
      if ((wrapper.getState() & IStatus::STATE_ERRORS) == 0 && buffer && length > 0)
        explicit_bzero(const_cast<unsigned char*>(buffer), length);
    }
    status->dispose();
    std::exchange(builder_, nullptr)->dispose();
  }

private:
  IXpbBuilder* builder_;
  Firebird::IMaster* master_;
};

}  // namespace

void HostSession::startObjectApi() {
  if (master_) return;
  try {
    auto* getMaster = library_->Entry<decltype(Firebird::fb_get_master_interface)>("fb_get_master_interface");
    interpret_ = library_->Entry<InterpretFunction>("fb_interpret");
    master_ = getMaster();
  } catch (const ELoadError& e) {
    throw ERequestFailed(FailureKind::Load, 0, e.what());
  }
  if (!master_)
    throw ERequestFailed(FailureKind::Load, 0, "The client library " + libraryName_ + " gave no master interface");
  status_ = master_->getStatus();
  wrapper_.emplace(status_);
  provider_ = master_->getDispatcher();
}

secret::Secret HostSession::objectParameterBlock(MessageReader& request) {
  IXpbBuilder* builder = master_->getUtilInterface()->getXpbBuilder(freshStatus(), IXpbBuilder::DPB, nullptr, 0);
  checkStatus();
  WipedBuilder dpb(builder, master_);
  while (!request.AtEnd()) {
    const wire::AttachItem item = request.Item();
    switch (item.kind) {
      case ItemKind::Tag:
        dpb->insertTag(freshStatus(), item.tag);
        break;
      case ItemKind::String: {
        // insertString takes a C string; a String item's text is no secret.
        const std::string text(item.text);
        dpb->insertString(freshStatus(), item.tag, text.c_str());
        break;
      }
      case ItemKind::Integer:
        if (item.number < INT32_MIN || item.number > INT32_MAX)
          throw EProtocolError("A parameter's number is out of range");
        dpb->insertInt(freshStatus(), item.tag, static_cast<int>(item.number));
        break;
      case ItemKind::Bytes:
        dpb->insertBytes(freshStatus(), item.tag, item.text.data(), static_cast<unsigned>(item.text.size()));
        break;
    }
    checkStatus();
  }
  const unsigned length = dpb->getBufferLength(freshStatus());
  checkStatus();
  const unsigned char* buffer = dpb->getBuffer(freshStatus());
  checkStatus();
  // The block moves into locked memory; the builder's own buffer is overwritten as it goes.
  return secret::Secret::Take(const_cast<unsigned char*>(buffer), length);
}

void HostSession::attachObject(MessageReader& request) {
  const std::string target(request.Bytes());
  requireDatabaseName(target);
  startObjectApi();
  const secret::Secret block = objectParameterBlock(request);
  Firebird::IAttachment* attachment =
      provider_->attachDatabase(freshStatus(), target.c_str(), static_cast<unsigned>(block.Size()),
                                reinterpret_cast<const unsigned char*>(block.View().data()));
  releaseProviders();
  checkStatus();
  attachment_ = attachment;
}

// Firebird releases a transaction on a successful commit or rollback, and an attachment on a
// successful detach; only a failed call leaves the reference ours, to release. A Firebird 4 client
// keeps these calls at the same places of its interfaces (renamed deprecated*, same behaviour).

void HostSession::startTransaction(MessageReader& request) {
  const std::string_view block = request.Bytes();
  request.ExpectEnd();
  Firebird::ITransaction* transaction =
      attachment_->startTransaction(freshStatus(), static_cast<unsigned>(block.size()),
                                    block.empty() ? nullptr : reinterpret_cast<const unsigned char*>(block.data()));
  checkStatus();
  transaction_ = transaction;
}

// A failed commit leaves the transaction open; the detach rolls it back.
void HostSession::commit(MessageReader& request) {
  request.ExpectEnd();
  transaction_->commit(freshStatus());
  checkStatus();
  transaction_ = nullptr;
}

void HostSession::detach(MessageReader& request) {
  request.ExpectEnd();
  detachNow();
}

void HostSession::detachNow() {
  if (classic_ != 0) {
    auto* detachDatabase = library_->Entry<decltype(isc_detach_database)>("isc_detach_database");
    ISC_STATUS_ARRAY status{};
    // The client keeps the handle open when it fails to detach, and so does the host.
    if (detachDatabase(status, &classic_) != 0) throw clientFailure(status);
    classic_ = 0;
    return;
  }
  std::optional<ERequestFailed> firstFailure;
  if (transaction_) {
    transaction_->rollback(freshStatus());
    if ((wrapper_->getState() & IStatus::STATE_ERRORS) != 0) {
      firstFailure = clientFailure(wrapper_->getErrors());
      transaction_->release();
    }
    transaction_ = nullptr;
  }
  attachment_->detach(freshStatus());
  if ((wrapper_->getState() & IStatus::STATE_ERRORS) != 0) {
    if (!firstFailure) firstFailure = clientFailure(wrapper_->getErrors());
    // The program counts the connection as closed either way: the reference goes.
    attachment_->release();
  }
  attachment_ = nullptr;
  if (firstFailure) throw *firstFailure;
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
