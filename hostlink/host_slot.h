// The client host of one connection component, and the one place that decides its life: when a
// host starts (or is taken over from the program's start), when it ends (any failed attempt, a
// failure that ended it, the component's end), whether it holds an attachment, and its reaping.
// The components ask; they never end a host themselves.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/call_waiter.h"
#include "common/time_bounds.h"
#include "hostlink/client_host.h"

namespace hostlink {

// Starts a host before any component asks for one: the program starts it first thing, so that the
// host's own start (the process, its libraries) runs beside the toolkit's, and hands it to the
// first layer's slot (Prepare). Null where no host can be started: the slot then starts its own,
// and the attach reports what stops it.
std::unique_ptr<ClientHost> StartHostAhead() noexcept;

class HostSlot {
public:
  // Has a host load `library` while the caller goes on, so that the next attach finds it ready:
  // `startedAhead` where it runs, else the slot's own, else a new one. A load that fails is
  // reported by the next attach.
  void Prepare(const std::string& library, std::unique_ptr<ClientHost> startedAhead = nullptr) noexcept;

  // Runs one connect attempt: `attempt` checks what its layer checks and attaches through this
  // slot. However it fails, before the host is asked or after, the host ends with it (the one
  // prepared for it included): only the host of an open attachment runs on, and what its client
  // copied for the attempt (the password among it) goes with the process.
  template <class Attempt>
  void RunAttempt(Attempt&& attempt) {
    try {
      attempt();
    } catch (...) {
      End();
      throw;
    }
  }

  // Each attaches in a host that has loaded `library` (a host that has loaded another ends first:
  // a host loads one client only). Throws EHostError. An attach is an attempt of its own: on any
  // failure the host ends, as RunAttempt ends it.
  void AttachClassic(const std::string& library, std::string_view database, std::string_view block,
                     common::CallDeadline deadline);
  // The items go into the client's IXpbBuilder in their order.
  void AttachObject(const std::string& library, std::string_view target, std::span<const AttachItem> items,
                    common::CallDeadline deadline);

  // True while an attachment is open: false before the first attach, after a detach, and once its
  // host has ended (killed, crashed). Looks without waiting, and changes nothing: a host found
  // ended is reaped by the slot's next call, or at the end.
  bool Attached() const;
  // The host's process while the slot holds one; 0 otherwise.
  int ProcessId() const { return host_ ? host_->ProcessId() : 0; }

  // Detaches an open attachment by `deadline`; does nothing where none is open (the attachment
  // ended with its host). Throws EHostError. Where the client refused, the slot counts the
  // attachment as the host does: the classic API's stays open, as that client keeps it; the object
  // API's reference is released all the same. Where the host ended, it is gone.
  void Detach(common::CallDeadline deadline = common::AttachmentCallDeadline());
  // Transactions on the object API's attachment, each within common::kAttachmentCallBound. Throws
  // EHostError (RequestRefused where no attachment is open).
  void StartTransaction(std::string_view block);
  void Commit();

  // Ends the host, if there is one, and reaps it.
  void End();

private:
  // Ends and drops a host that has ended, so that the next connect starts a new one.
  void dropIfEnded();
  ClientHost& withClient(const std::string& library, common::CallDeadline deadline);
  // Runs `call` on the host of the open attachment; a failure that ended the host drops it.
  template <class Call>
  void onAttachment(Call&& call);
  enum class Attachment { None, Classic, Object };
  template <class Attach>
  void attach(const std::string& library, common::CallDeadline deadline, Attachment api, Attach&& attachIn);

  std::unique_ptr<ClientHost> host_;
  Attachment attached_ = Attachment::None;  // set by an attach, until a detach or the host's end
};

}  // namespace hostlink
