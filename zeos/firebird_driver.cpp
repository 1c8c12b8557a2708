#include "zeos/firebird_driver.h"

#include <firebird/Interface.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "classes/blocking_call.h"
#include "fbclient/client_library.h"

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

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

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

DriverParameters parseProperties(const std::vector<std::string>& lines) {
  DriverParameters parameters;
  std::vector<const KnownParameter*> seen;
  for (const std::string& line : lines) {
    if (line.empty()) continue;  // an editor's blank line sets nothing
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
      throw EZSQLException("Properties line \"" + line + "\" has no \"=\": each line must read name=value");
    }
    const std::string_view name = std::string_view(line).substr(0, equals);
    const std::string value = line.substr(equals + 1);
    const auto known = std::find_if(std::begin(kKnownParameters), std::end(kKnownParameters),
                                    [&](const KnownParameter& p) { return equalsIgnoringCase(p.name, name); });
    if (known == std::end(kKnownParameters)) {
      throw EZSQLException("Properties line \"" + line + "\": the firebird driver has no parameter \"" +
                           std::string(name) + "\" (it knows " + knownNames() + ")");
    }
    if (std::find(seen.begin(), seen.end(), &*known) != seen.end()) {
      throw EZSQLException("Properties line \"" + line + "\": " + std::string(known->name) + " is given twice");
    }
    seen.push_back(&*known);

    switch (known->kind) {
      case ParameterKind::Codepage:
        if (value.empty()) throw EZSQLException("Properties line \"" + line + "\": a character set name is expected");
        parameters.codepage = value;
        break;
      case ParameterKind::RawStringEncoding:
        // Raw strings never leave this layer in anything but UTF-8 or the connection's set,
        // which the codepage line already names; only a misspelling needs catching.
        if (!equalsIgnoringCase(value, "DB_CP") && !equalsIgnoringCase(value, "CP_UTF8")) {
          throw EZSQLException("Properties line \"" + line + "\": DB_CP or CP_UTF8 is expected");
        }
        break;
      case ParameterKind::DpbString:
        parameters.dpbItems.push_back({known->tag, value});
        break;
      case ParameterKind::DpbInteger: {
        errno = 0;
        char* end = nullptr;
        const long number = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno == ERANGE || number < 0 || number > INT_MAX) {
          throw EZSQLException("Properties line \"" + line + "\": a non-negative integer is expected");
        }
        parameters.dpbItems.push_back({known->tag, static_cast<int>(number)});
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
  Status(IMaster* master, IUtil* util) : raw_(master->getStatus()), wrapper_(raw_), util_(util) {}
  ~Status() { raw_->dispose(); }
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  CheckStatusWrapper* get() { return &wrapper_; }
  bool failed() const { return (wrapper_.getState() & IStatus::STATE_ERRORS) != 0; }

  EZSQLException error() {
    char text[4096];
    const unsigned length = util_->formatStatus(text, sizeof text, &wrapper_);
    const intptr_t* vector = wrapper_.getErrors();
    const std::intptr_t code = vector[0] == isc_arg_gds ? vector[1] : 0;
    return EZSQLException(std::string(text, std::min<unsigned>(length, sizeof text)), code);
  }

  void check() {
    if (failed()) throw error();
  }

private:
  IStatus* raw_;
  CheckStatusWrapper wrapper_;
  IUtil* util_;
};

struct BuilderDisposer {
  void operator()(IXpbBuilder* builder) const { builder->dispose(); }
};
using BuilderPtr = std::unique_ptr<IXpbBuilder, BuilderDisposer>;

struct ProviderReleaser {
  void operator()(IProvider* provider) const { provider->release(); }
};

// Runs a call that may wait for a server; the waiting thread may give up on it (see
// classes/blocking_call.h), in which case `discard` undoes what it achieved.
void runClientCall(std::function<void()> run, std::function<void()> discard = {}, classes::CallDeadline deadline = {}) {
  try {
    classes::RunBlockingCall({.run = std::move(run), .discard = std::move(discard), .deadline = deadline});
  } catch (const classes::EComponentError& e) {
    throw EZSQLException(e.what());
  }
}

// Detaches, releasing the interface only when the detach failed (see below).
void detachAttachment(IAttachment* attachment, Status& status) {
  attachment->detach(status.get());
  if (status.failed()) attachment->release();
}

// Firebird 3 releases an attachment on a successful detach and a transaction on a successful
// commit or rollback; the interface must then not be touched again. Only a failed call leaves
// the reference with us, to release. A Firebird 4 client keeps these calls at the same places
// of its interfaces (renamed deprecated*, same behaviour), so the rule holds for either client.

class FirebirdConnection final : public IZConnection {
public:
  FirebirdConnection(fbclient::ClientLibrary library, IMaster* master)
      : library_(std::move(library)), master_(master), util_(master->getUtilInterface()) {}

  ~FirebirdConnection() override {
    try {
      Close();
    } catch (...) {
      // Close has already given up every reference; there is nobody to tell.
    }
  }

  void Attach(const std::string& target, const TZConnectionSettings& settings, const DriverParameters& parameters,
              std::chrono::steady_clock::time_point started) {
    Status status(master_, util_);
    BuilderPtr dpb(util_->getXpbBuilder(status.get(), IXpbBuilder::DPB, nullptr, 0));
    status.check();
    // Strings of the program are UTF-8; without this tag the client would convert them from
    // the process locale, which in the C locale refuses every non-ASCII byte.
    if (settings.controlsCodePage == TZControlsCodePage::cCP_UTF8) {
      dpb->insertTag(status.get(), isc_dpb_utf8_filename);
      status.check();
    }
    auto insertString = [&](unsigned char tag, const std::string& value) {
      dpb->insertString(status.get(), tag, value.c_str());
      status.check();
    };
    if (!settings.user.empty()) insertString(isc_dpb_user_name, settings.user);
    const std::string& charset = parameters.codepage ? *parameters.codepage : settings.clientCodepage;
    if (!charset.empty()) insertString(isc_dpb_lc_ctype, charset);
    // A server that does not answer must not hold the attempt for the client's three minutes.
    const auto namedBound = std::ranges::find_if(
        parameters.dpbItems, [](const DpbItem& item) { return item.tag == isc_dpb_connect_timeout; });
    const int boundSeconds = namedBound != parameters.dpbItems.end() ? std::get<int>(namedBound->value) : 0;
    if (namedBound == parameters.dpbItems.end()) {
      dpb->insertInt(status.get(), isc_dpb_connect_timeout, fbclient::kConnectTimeoutSeconds);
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
    // item could make the builder grow its buffer and leave a copy in the one it drops.
    if (!settings.password.empty()) insertString(isc_dpb_password, settings.password);
    const unsigned length = dpb->getBufferLength(status.get());
    status.check();
    const unsigned char* buffer = dpb->getBuffer(status.get());
    status.check();
    std::vector<unsigned char> block(buffer, buffer + length);
    // The builder frees its buffer into the client's heap without wiping it; this is the
    // builder's own buffer, not a copy, and nothing reads it after this.
    explicit_bzero(const_cast<unsigned char*>(buffer), length);

    // Everything the attach touches is its own: the caller may stop waiting for it.
    struct PendingAttach {
      PendingAttach(IMaster* master, IUtil* util)
          : provider(master->getDispatcher(), ProviderReleaser()), status(master, util) {}
      std::shared_ptr<IProvider> provider;
      Status status;
      IAttachment* attachment = nullptr;
    };
    auto pending = std::make_shared<PendingAttach>(master_, util_);
    runClientCall(
        [pending, target, block = std::move(block)] {
          pending->attachment = pending->provider->attachDatabase(pending->status.get(), target.c_str(),
                                                                  static_cast<unsigned>(block.size()), block.data());
        },
        [pending, master = master_, util = util_] {
          if (!pending->attachment || pending->status.failed()) return;
          Status detachStatus(master, util);
          detachAttachment(pending->attachment, detachStatus);
        },
        fbclient::VerdictDeadline(started, boundSeconds));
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
    Status status(master_, util_);
    ITransaction* transaction = attachment_->startTransaction(status.get(), static_cast<unsigned>(tpb.size()),
                                                              tpb.empty() ? nullptr : tpb.data());
    status.check();
    transaction_ = transaction;
  }

  void Commit() override {
    requireTransaction();
    Status status(master_, util_);
    transaction_->commit(status.get());
    status.check();  // a failed commit leaves the transaction open, for a rollback
    transaction_ = nullptr;
  }

  void Rollback() override {
    requireTransaction();
    Status status(master_, util_);
    transaction_->rollback(status.get());
    status.check();
    transaction_ = nullptr;
  }

  bool InTransaction() const override { return transaction_ != nullptr; }

  void Close() override {
    std::optional<EZSQLException> firstError;
    if (transaction_) {
      Status status(master_, util_);
      transaction_->rollback(status.get());
      if (status.failed()) {
        firstError = status.error();
        transaction_->release();
      }
      transaction_ = nullptr;
    }
    if (attachment_) {
      // The detach, too, waits for the server; given up, it finishes on its own.
      auto status = std::make_shared<Status>(master_, util_);
      IAttachment* attachment = std::exchange(attachment_, nullptr);
      try {
        runClientCall([status, attachment, provider = provider_] { detachAttachment(attachment, *status); }, {},
                      fbclient::VerdictDeadline(std::chrono::steady_clock::now()));
        if (status->failed() && !firstError) firstError = status->error();
      } catch (const EZSQLException& e) {
        if (!firstError) firstError = e;
      }
    }
    provider_.reset();
    if (firstError) throw *firstError;
  }

private:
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
    try {
      library.emplace(fbclient::ClientLibrary::Load(settings.libraryLocation));
      auto* getMaster = library->Entry<decltype(Firebird::fb_get_master_interface)>("fb_get_master_interface");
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

    auto connection = std::make_unique<FirebirdConnection>(std::move(*library), master);
    connection->Attach(target, settings, parameters, started);
    return connection;
  }
};

}  // namespace

std::shared_ptr<const IZDriver> MakeFirebirdDriver() {
  return std::make_shared<FirebirdDriver>();
}

}  // namespace zeos
