#include "hostlink/host_slot.h"

#include <exception>

#include "common/time_bounds.h"

namespace hostlink {

std::unique_ptr<ClientHost> StartHostAhead() noexcept {
  try {
    return std::make_unique<ClientHost>();
  } catch (const std::exception&) {
    return nullptr;  // the slot starts one of its own, and its attach reports what stops it
  }
}

void HostSlot::Prepare(const std::string& library, std::unique_ptr<ClientHost> startedAhead) noexcept {
  try {
    dropIfEnded();
    if (!host_ && startedAhead && !startedAhead->HasEnded()) host_ = std::move(startedAhead);
    startedAhead.reset();
    if (!host_) host_ = std::make_unique<ClientHost>();
    if (host_->LoadedLibrary().empty()) host_->LoadAhead(library);
  } catch (const std::exception&) {
    End();  // the attempt starts a host of its own and reports what stops it
  }
}

void HostSlot::dropIfEnded() {
  if (host_ && host_->HasEnded()) End();
}

ClientHost& HostSlot::withClient(const std::string& library, common::CallDeadline deadline) {
  dropIfEnded();
  // A host that has loaded another client holds no attachment here (the components attach only
  // while unconnected), and ends at once.
  if (host_ && !host_->LoadedLibrary().empty() && host_->LoadedLibrary() != library) End();
  if (!host_) host_ = std::make_unique<ClientHost>();
  if (host_->LoadedLibrary().empty()) host_->Load(library, deadline);
  return *host_;
}

template <class Attach>
void HostSlot::attach(const std::string& library, common::CallDeadline deadline, Attachment api, Attach&& attachIn) {
  RunAttempt([&] {
    ClientHost& host = withClient(library, deadline);
    attachIn(host);
    // A host gone right after its answer took the attachment with it.
    if (host.HasEnded()) throw EHostError(FailureKind::HostLost, "The client host ended as it answered the attach");
    attached_ = api;
  });
}

void HostSlot::AttachClassic(const std::string& library, std::string_view database, std::string_view block,
                             common::CallDeadline deadline) {
  attach(library, deadline, Attachment::Classic,
         [&](ClientHost& host) { host.AttachClassic(database, block, deadline); });
}

void HostSlot::AttachObject(const std::string& library, std::string_view target, std::span<const AttachItem> items,
                            common::CallDeadline deadline) {
  attach(library, deadline, Attachment::Object, [&](ClientHost& host) { host.AttachObject(target, items, deadline); });
}

bool HostSlot::Attached() const {
  return attached_ != Attachment::None && host_ && !host_->HasEnded();
}

template <class Call>
void HostSlot::onAttachment(Call&& call) {
  dropIfEnded();
  if (attached_ == Attachment::None || !host_)
    throw EHostError(FailureKind::RequestRefused, "The connection is closed");
  try {
    call(*host_);
  } catch (const EHostError& e) {
    if (e.EndedTheHost()) End();
    throw;
  }
}

void HostSlot::Detach(common::CallDeadline deadline) {
  dropIfEnded();
  if (attached_ == Attachment::None || !host_) {
    attached_ = Attachment::None;  // the attachment ended with its host
    return;
  }
  try {
    onAttachment([&](ClientHost& host) { host.Detach(deadline); });
  } catch (const EHostError&) {
    if (attached_ == Attachment::Object) attached_ = Attachment::None;
    throw;
  }
  attached_ = Attachment::None;
}

void HostSlot::StartTransaction(std::string_view block) {
  onAttachment([&](ClientHost& host) { host.StartTransaction(block, common::AttachmentCallDeadline()); });
}

void HostSlot::Commit() {
  onAttachment([](ClientHost& host) { host.Commit(common::AttachmentCallDeadline()); });
}

void HostSlot::End() {
  attached_ = Attachment::None;
  if (!host_) return;
  host_->End();
  host_.reset();
}

}  // namespace hostlink
