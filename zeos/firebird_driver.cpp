#include "zeos/firebird_driver.h"

#include <firebird/Interface.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "classes/blocking_call.h"
#include "classes/settings_text.h"
#include "classes/time_bounds.h"
#include "fbclient/attach_block.h"
#include "fbclient/client_library.h"
#include "fbclient/status_text.h"
#include "secret/secret.h"

namespace zeos {

namespace {

using Firebird::CheckStatusWrapper;
using Firebird::IAttachment;
using Firebird::IMaster;
using Firebird::IProvider;
using Firebird::IStatus;
using Firebird::ITransaction;
using Firebird::IUtil;
using Firebird::IXpbBuilder;

// ---- Properties -------------------------------------------------------------------------------

enum class ParameterKind { Codepage, RawStringEncoding, DpbString, DpbInteger };

struct KnownParameter {
  std::string_view name;
  ParameterKind kind;
  unsigned char tag;  // for the Dpb kinds
};

constexpr KnownParameter kKnownParameters[] = {
    {"codepage", ParameterKind::Codepage, isc_dpb_lc_ctype},
    {"RawStringEncoding", ParameterKind::RawStringEncoding, 0},
    {"sql_role_name", ParameterKind::DpbString, isc_dpb_sql_role_name},
    {"sql_dialect", ParameterKind::DpbInteger, isc_dpb_sql_dialect},
    {"connect_timeout", ParameterKind::DpbInteger, isc_dpb_connect_timeout},
};

struct DpbItem {
  unsigned char tag;
  std::variant<std::string, int> value;
};

struct DriverParameters {
  std::optional<std::string> codepage;
  std::vector<DpbItem> dpbItems;
};

std::string knownNames() {
  std::string names;
  for (const auto& known : kKnownParameters) names += (names.empty() ? "" : ", ") + std::string(known.name);
  return names;
}

// Neither a line nor a value is quoted: a mistyped line may well be a password. The line's number
// and a known parameter's name say where the fault is.
[[noreturn]] void refuse(std::size_t lineIndex, const std::string& reason) {
  throw EZSQLException("Properties line " + std::to_string(lineIndex + 1) + ": " + reason);
}

DriverParameters parseProperties(const std::vector<std::string>& lines) {
  DriverParameters parameters;
  std::vector<const KnownParameter*> seen;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) continue;  // an editor's blank line sets nothing
    const auto equals = line.find('=');
    if (equals == std::string::npos) refuse(i, "it has no \"=\"; each line must read name=value");
    const std::string_view name = std::string_view(line).substr(0, equals);
    const std::string value = line.substr(equals + 1);
    const auto known =
        std::find_if(std::begin(kKnownParameters), std::end(kKnownParameters),
                     [&](const KnownParameter& p) { return classes::EqualIgnoringAsciiCase(p.name, name); });
    if (known == std::end(kKnownParameters)) {
      refuse(i, "the firebird driver has no parameter \"" + std::string(name) + "\" (it knows " + knownNames() + ")");
    }
    if (std::find(seen.begin(), seen.end(), &*known) != seen.end()) {
      refuse(i, std::string(known->name) + " is given twice");
    }
    seen.push_back(&*known);

    switch (known->kind) {
      case ParameterKind::Codepage:
        if (value.empty()) refuse(i, "codepage needs a character set name");
        parameters.codepage = value;
        break;
      case ParameterKind::RawStringEncoding:
        // Raw strings never leave this layer in anything but UTF-8 or the connection's set,
        // which the codepage line already names; only a misspelling needs catching.
        if (!classes::EqualIgnoringAsciiCase(value, "DB_CP") && !classes::EqualIgnoringAsciiCase(value, "CP_UTF8")) {
          refuse(i, "RawStringEncoding must be DB_CP or CP_UTF8");
        }
        break;
      case ParameterKind::DpbString:
        parameters.dpbItems.push_back({known->tag, value});
        break;
      case ParameterKind::DpbInteger: {
        const auto number = classes::ParseInteger(value, 0, INT_MAX);
        if (!number)
          refuse(i, std::string(known->name) + " must be a whole number from 0 to " + std::to_string(INT_MAX));
        parameters.dpbItems.push_back({known->tag, static_cast<int>(*number)});
        break;
      }
    }
  }
  return parameters;
}

// ---- Owning wrappers for the client's interfaces ----------------------------------------------

// A status of the client's own, wrapped for checking after each call.
class Status {
public:
  Status(IMaster* master, fbclient::InterpretFunction* interpret)
      : raw_(master->getStatus()), wrapper_(raw_), interpret_(interpret) {}
  ~Status() { raw_->dispose(); }
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  CheckStatusWrapper* get() { return &wrapper_; }
  bool failed() const { return (wrapper_.getState() & IStatus::STATE_ERRORS) != 0; }

  EZSQLException error() {
    const intptr_t* vector = wrapper_.getErrors();
    const std::intptr_t code = vector[0] == isc_arg_gds ? vector[1] : 0;
    return EZSQLException(fbclient::StatusText(interpret_, vector), code);
  }

  void check() {
    if (failed()) throw error();
  }

private:
  IStatus* raw_;
  CheckStatusWrapper wrapper_;
  fbclient::InterpretFunction* interpret_;
};

struct BuilderDisposer {
  void operator()(IXpbBuilder* builder) const { builder->dispose(); }
};
using BuilderPtr = std::unique_ptr<IXpbBuilder, BuilderDisposer>;

struct ProviderReleaser {
  void operator()(IProvider* provider) const { provider->release(); }
};

// Runs a call into `client` that may wait for a server; the waiting thread may give up on it (see
// classes/blocking_call.h), in which case `discard` undoes what it achieved.
void runClientCall(const fbclient::ClientLibrary& client, std::function<void()> run,
                   std::function<void()> discard = {}, classes::CallDeadline deadline = {}) {
  try {
    classes::RunBlockingCall({.run = client.OnAnyThread(std::move(run)),
                              .discard = client.OnAnyThread(std::move(discard)),
                              .deadline = deadline});
  } catch (const classes::EComponentError& e) {
    throw EZSQLException(e.what());
  }
}

// Detaches, releasing the interface only when the detach failed (see below).
void detachAttachment(IAttachment* attachment, Status& status) {
  attachment->detach(status.get());
  if (status.failed()) attachment->release();
}

// Rolls back a transaction that nobody waits for any more, releasing it when that fails.
void rollBackQuietly(ITransaction* transaction, IMaster* master, fbclient::InterpretFunction* interpret) {
  Status status(master, interpret);
  transaction->rollback(status.get());
  if (status.failed()) transaction->release();
}

// Firebird 3 releases an attachment on a successful detach and a transaction on a successful
// commit or rollback; the interface must then not be touched again. Only a failed call leaves
// the reference with us, to release. A Firebird 4 client keeps these calls at the same places
// of its interfaces (renamed deprecated*, same behaviour), so the rule holds for either client.

class FirebirdConnection final : public IZConnection {
public:
  FirebirdConnection(fbclient::ClientLibrary library, IMaster* master, fbclient::InterpretFunction* interpret)
      : library_(std::move(library)), master_(master), util_(master->getUtilInterface()), interpret_(interpret) {}

  ~FirebirdConnection() override {
    try {
      Close();
    } catch (...) {
      // Close has already given up every reference; there is nobody to tell.
    }
  }

  void Attach(const std::string& target, const TZConnectionSettings& settings, const DriverParameters& parameters,
              std::chrono::steady_clock::time_point started) {
    Status status(master_, interpret_);
    BuilderPtr dpb(util_->getXpbBuilder(status.get(), IXpbBuilder::DPB, nullptr, 0));
    status.check();
    if (settings.controlsCodePage == TZControlsCodePage::cCP_UTF8) {
      dpb->insertTag(status.get(), fbclient::kUtf8StringsTag);
      status.check();
    }
    auto insertString = [&](unsigned char tag, const std::string& value) {
      dpb->insertString(status.get(), tag, value.c_str());
      status.check();
    };
    if (!settings.user.empty()) insertString(isc_dpb_user_name, settings.user);
    const std::string& charset = parameters.codepage ? *parameters.codepage : settings.clientCodepage;
    if (!charset.empty()) insertString(isc_dpb_lc_ctype, charset);
    const auto namedBound = std::ranges::find_if(
        parameters.dpbItems, [](const DpbItem& item) { return item.tag == isc_dpb_connect_timeout; });
    const int boundSeconds = namedBound != parameters.dpbItems.end() ? std::get<int>(namedBound->value) : 0;
    if (namedBound == parameters.dpbItems.end()) {
      dpb->insertInt(status.get(), isc_dpb_connect_timeout, static_cast<int>(classes::kAttachBound.count()));
      status.check();
    }
    for (const DpbItem& item : parameters.dpbItems) {
      if (const auto* text = std::get_if<std::string>(&item.value)) {
        insertString(item.tag, *text);
      } else {
        dpb->insertInt(status.get(), item.tag, std::get<int>(item.value));
        status.check();
      }
    }
    // Last, so that the builder writes it once, into the buffer it hands out below: an earlier
    // item could make the builder grow its buffer and leave a copy in the one it drops. Taken
    // from the component's locked copy as bytes: no terminated string is made of it.
    if (!settings.password.empty()) {
      dpb->insertBytes(status.get(), isc_dpb_password, settings.password.data(),
                       static_cast<unsigned>(settings.password.size()));
      status.check();
    }
    const unsigned length = dpb->getBufferLength(status.get());
    status.check();
    const unsigned char* buffer = dpb->getBuffer(status.get());
    status.check();
    // The builder frees its buffer into the client's heap without wiping it: the block is moved
    // into locked memory, and this, the builder's own buffer, overwritten before it is disposed
    // of. The call thread shares the one block; nothing copies it.
    const auto block =
        std::make_shared<const secret::Secret>(secret::Secret::Take(const_cast<unsigned char*>(buffer), length));

    // Everything the attach touches is its own: the caller may stop waiting for it.
    struct PendingAttach {
      PendingAttach(IMaster* master, fbclient::InterpretFunction* interpret)
          : provider(master->getDispatcher(), ProviderReleaser()), status(master, interpret) {}
      std::shared_ptr<IProvider> provider;
      Status status;
      IAttachment* attachment = nullptr;
    };
    auto pending = std::make_shared<PendingAttach>(master_, interpret_);
    runClientCall(
        library_,
        [pending, target, block] {
          pending->attachment = pending->provider->attachDatabase(
              pending->status.get(), target.c_str(), static_cast<unsigned>(block->Size()),
              reinterpret_cast<const unsigned char*>(block->View().data()));
        },
        [pending, master = master_, interpret = interpret_] {
          if (!pending->attachment || pending->status.failed()) return;
          Status detachStatus(master, interpret);
          detachAttachment(pending->attachment, detachStatus);
        },
        classes::AttachDeadline(started, boundSeconds));
    if (pending->status.failed()) throw pending->status.error();
    provider_ = pending->provider;
    attachment_ = pending->attachment;
  }

  void StartTransaction(TZTransactIsolationLevel level) override {
    requireAttachment();
    if (transaction_) throw EZSQLException("A transaction is already active on this connection");
    // Firebird has no dirty reads: read uncommitted is served as read committed.
    std::vector<unsigned char> tpb;
    switch (level) {
      case TZTransactIsolationLevel::tiNone:
        break;  // an empty block: the server's default
      case TZTransactIsolationLevel::tiReadCommitted:
      case TZTransactIsolationLevel::tiReadUncommitted:
        tpb = {isc_tpb_version3, isc_tpb_write, isc_tpb_wait, isc_tpb_read_committed, isc_tpb_rec_version};
        break;
      case TZTransactIsolationLevel::tiRepeatableRead:
        tpb = {isc_tpb_version3, isc_tpb_write, isc_tpb_wait, isc_tpb_concurrency};
        break;
      case TZTransactIsolationLevel::tiSerializable:
        tpb = {isc_tpb_version3, isc_tpb_write, isc_tpb_wait, isc_tpb_consistency};
        break;
    }
    struct PendingStart {
      PendingStart(IMaster* master, fbclient::InterpretFunction* interpret) : status(master, interpret) {}
      Status status;
      ITransaction* transaction = nullptr;
    };
    auto pending = std::make_shared<PendingStart>(master_, interpret_);
    runOnAttachment(
        [pending, attachment = attachment_, tpb] {
          pending->transaction = attachment->startTransaction(pending->status.get(), static_cast<unsigned>(tpb.size()),
                                                              tpb.empty() ? nullptr : tpb.data());
        },
        [pending, master = master_, interpret = interpret_] {
          if (pending->transaction && !pending->status.failed()) rollBackQuietly(pending->transaction, master, interpret);
        });
    pending->status.check();
    transaction_ = pending->transaction;
  }

  void Commit() override { endTransaction(true); }
  void Rollback() override { endTransaction(false); }

  bool InTransaction() const override { return transaction_ != nullptr; }

  void Close() override {
    std::optional<EZSQLException> firstError;
    if (transaction_) {
      auto status = std::make_shared<Status>(master_, interpret_);
      ITransaction* transaction = std::exchange(transaction_, nullptr);
      try {
        runOnAttachment([status, transaction] {
          transaction->rollback(status->get());
          if (status->failed()) transaction->release();
        });
        if (status->failed()) firstError = status->error();
      } catch (const EZSQLException& e) {
        firstError = e;
      }
    }
    if (attachment_) {
      auto status = std::make_shared<Status>(master_, interpret_);
      IAttachment* attachment = std::exchange(attachment_, nullptr);
      try {
        runOnAttachment([status, attachment] { detachAttachment(attachment, *status); });
        if (status->failed() && !firstError) firstError = status->error();
      } catch (const EZSQLException& e) {
        if (!firstError) firstError = e;
      }
    }
    provider_.reset();
    if (firstError) throw *firstError;
  }

private:
  // Every call on the open attachment waits for the server as the attach does, so it runs on a
  // call thread of its own with a bound (see classes/blocking_call.h). Given up, it finishes
  // there, `discard` after it; the provider stays alive until then.
  void runOnAttachment(std::function<void()> run, std::function<void()> discard = {}) {
    runClientCall(library_, [run = std::move(run), provider = provider_] { run(); }, std::move(discard),
                  classes::DetachDeadline());
  }

  // Firebird releases the transaction when the commit or rollback succeeds; a failed one leaves
  // it open and ours, for a rollback. Given up, the call goes on without us, and the transaction
  // is no longer ours to touch.
  void endTransaction(bool commit) {
    requireTransaction();
    auto status = std::make_shared<Status>(master_, interpret_);
    ITransaction* transaction = transaction_;
    try {
      runOnAttachment(
          [status, transaction, commit] {
            if (commit) {
              transaction->commit(status->get());
            } else {
              transaction->rollback(status->get());
            }
          },
          [status, transaction, master = master_, interpret = interpret_] {
            if (status->failed()) rollBackQuietly(transaction, master, interpret);
          });
    } catch (const EZSQLException&) {
      transaction_ = nullptr;
      throw;
    }
    status->check();
    transaction_ = nullptr;
  }

  void requireAttachment() const {
    if (!attachment_) throw EZSQLException("The connection is closed");
  }
  void requireTransaction() const {
    requireAttachment();
    if (!transaction_) throw EZSQLException("No transaction is active on this connection");
  }

  fbclient::ClientLibrary library_;  // a reference that keeps the client mapped
  IMaster* master_;
  IUtil* util_;
  fbclient::InterpretFunction* interpret_;
  std::shared_ptr<IProvider> provider_;  // shared with a call still running on another thread
  IAttachment* attachment_ = nullptr;
  ITransaction* transaction_ = nullptr;
};

class FirebirdDriver final : public IZDriver {
public:
  std::unique_ptr<IZConnection> Connect(const TZConnectionSettings& settings) const override {
    const auto started = std::chrono::steady_clock::now();
    const DriverParameters parameters = parseProperties(settings.properties);
    if (settings.controlsCodePage == TZControlsCodePage::cCP_UTF16) {
      throw EZSQLException(
          "ControlsCodePage cCP_UTF16 is not supported: this program hands text over as UTF-8 "
          "(cCP_UTF8) or in the locale's character set (cGET_ACP)");
    }

    std::optional<fbclient::ClientLibrary> library;
    IMaster* master = nullptr;
    fbclient::InterpretFunction* interpret = nullptr;
    try {
      library.emplace(fbclient::ClientLibrary::Load(settings.libraryLocation));
      auto* getMaster = library->Entry<decltype(Firebird::fb_get_master_interface)>("fb_get_master_interface");
      interpret = library->Entry<fbclient::InterpretFunction>("fb_interpret");
      master = getMaster();
    } catch (const fbclient::ELoadError& e) {
      throw EZSQLException(e.what());
    }
    if (!master) throw EZSQLException("The client library " + settings.libraryLocation + " gave no master interface");

    // A port without a host would need a host to attach to; a plain path is opened locally.
    std::string target = settings.database;
    if (!settings.hostName.empty()) {
      target = settings.hostName;
      if (settings.port != 0) target.append("/").append(std::to_string(settings.port));
      target.append(":").append(settings.database);
    }

    auto connection = std::make_unique<FirebirdConnection>(std::move(*library), master, interpret);
    connection->Attach(target, settings, parameters, started);
    return connection;
  }
};

}  // namespace

std::shared_ptr<const IZDriver> MakeFirebirdDriver() {
  return std::make_shared<FirebirdDriver>();
}

}  // namespace zeos
