// The object API's attachment and its transaction: the master and its dispatcher, the parameter
// block built with the client's IXpbBuilder and wiped before it goes.
#include <cstring>
#include <memory>
#include <utility>

#include "inhost/host_session.h"
#include "secret/secret.h"

namespace inhost {

using Firebird::IStatus;
using Firebird::IXpbBuilder;
using wire::ItemKind;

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
    throw ERequestFailed(FailureCause::Load, 0, e.what());
  }
  if (!master_)
    throw ERequestFailed(FailureCause::Load, 0, "The client library " + libraryName_ + " gave no master interface");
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

void HostSession::detachObject() {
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

}  // namespace inhost
