#include "zeos/firebird_driver.h"

#include <ibase.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "common/settings_text.h"
#include "common/time_bounds.h"
#include "hostlink/client_host.h"
#include "wire/attach_block.h"

namespace zeos {

namespace {

using hostlink::AttachItem;

// ---- Properties -------------------------------------------------------------------------------

enum class PropertyKind { Codepage, RawStringEncoding, DpbString, DpbInteger };

struct KnownProperty {
  std::string_view name;
  PropertyKind kind;
  unsigned char tag = 0;  // for the Dpb kinds
  int minValue = 0;       // for DpbInteger
  int maxValue = INT_MAX;
};

// A dialect is 1, 2 or 3, as the first layer's Params and Firebird's isql take it: the client
// refuses 4 and above, and reads 0 as no dialect named.
constexpr KnownProperty kKnownProperties[] = {
    {"codepage", PropertyKind::Codepage, isc_dpb_lc_ctype},
    {"RawStringEncoding", PropertyKind::RawStringEncoding},
    {"sql_role_name", PropertyKind::DpbString, isc_dpb_sql_role_name},
    {"sql_dialect", PropertyKind::DpbInteger, isc_dpb_sql_dialect, 1, 3},
    {"connect_timeout", PropertyKind::DpbInteger, isc_dpb_connect_timeout},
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
  for (const auto& known : kKnownProperties) names += (names.empty() ? "" : ", ") + std::string(known.name);
  return names;
}

DriverParameters parseProperties(const std::vector<std::string>& lines) {
  common::SettingsLines<EZSQLException> reader("Properties");
  DriverParameters parameters;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;  // an editor's blank line sets nothing
    const auto line = reader.Split(i, lines[i]);
    const std::string_view name = line.name;  // not a structured binding: the lambda below takes it
    const std::string_view value = line.value;
    const auto known =
        std::find_if(std::begin(kKnownProperties), std::end(kKnownProperties),
                     [&](const KnownProperty& p) { return common::EqualIgnoringAsciiCase(p.name, name); });
    if (known == std::end(kKnownProperties)) {
      reader.Refuse(
          i, "the firebird driver has no parameter \"" + std::string(name) + "\" (it knows " + knownNames() + ")");
    }
    reader.RequireFirst(i, &*known, known->name);
    switch (known->kind) {
      case PropertyKind::Codepage:
        if (value.empty()) reader.Refuse(i, "codepage needs a character set name");
        parameters.codepage = std::string(value);
        break;
      case PropertyKind::RawStringEncoding:
        // Raw strings never leave this layer in anything but UTF-8 or the connection's set,
        // which the codepage line already names; only a misspelling needs catching.
        if (!common::EqualIgnoringAsciiCase(value, "DB_CP") && !common::EqualIgnoringAsciiCase(value, "CP_UTF8")) {
          reader.Refuse(i, "RawStringEncoding must be DB_CP or CP_UTF8");
        }
        break;
      case PropertyKind::DpbString:
        parameters.dpbItems.push_back({known->tag, std::string(value)});
        break;
      case PropertyKind::DpbInteger:
        parameters.dpbItems.push_back({known->tag, static_cast<int>(reader.Number(i, known->name, value, known->minValue, known->maxValue))});
        break;
    }
  }
  return parameters;
}

// ---- The connection, held in the component's client host ---------------------------------------

// The seconds the connect_timeout line names; 0 without one.
std::int64_t namedTimeout(const DriverParameters& parameters) {
  const auto named = std::ranges::find_if(parameters.dpbItems,
                                          [](const DpbItem& item) { return item.tag == isc_dpb_connect_timeout; });
  return named != parameters.dpbItems.end() ? std::get<int>(named->value) : 0;
}

// The items of the attach block, in the order the client's IXpbBuilder is to take them: the host
// builds the block there. Each text is a view of what `settings` and `parameters` hold.
std::vector<AttachItem> attachItems(const TZConnectionSettings& settings, const DriverParameters& parameters,
                                    std::int64_t clientConnectTimeout) {
  std::vector<AttachItem> items;
  if (settings.controlsCodePage == TZControlsCodePage::cCP_UTF8) {
    items.push_back(AttachItem::Flag(wire::kUtf8StringsTag));
  }
  if (!settings.user.empty()) items.push_back(AttachItem::String(isc_dpb_user_name, settings.user));
  const std::string& charset = parameters.codepage ? *parameters.codepage : settings.clientCodepage;
  if (!charset.empty()) items.push_back(AttachItem::String(isc_dpb_lc_ctype, charset));
  items.push_back(AttachItem::Integer(isc_dpb_connect_timeout, clientConnectTimeout));
  for (const DpbItem& item : parameters.dpbItems) {
    if (item.tag == isc_dpb_connect_timeout) continue;  // told above, as the bound says
    if (const auto* text = std::get_if<std::string>(&item.value)) {
      items.push_back(AttachItem::String(item.tag, *text));
    } else {
      items.push_back(AttachItem::Integer(item.tag, std::get<int>(item.value)));
    }
  }
  // Last, so that the builder writes it once, into the buffer the host takes over: an earlier item
  // could make the builder grow its buffer and leave a copy in the one it drops. A view of the
  // component's locked copy, copied from there into the request only, which is locked too.
  if (!settings.password.empty()) items.push_back(AttachItem::Bytes(isc_dpb_password, settings.password));
  return items;
}

class FirebirdConnection final : public IZConnection {
public:
  explicit FirebirdConnection(hostlink::HostSlot& host) : host_(host) {}

  ~FirebirdConnection() override {
    try {
      Close();
    } catch (...) {
      // Close has already given the connection up; there is nobody to tell.
    }
  }

  void Attach(const std::string& libraryLocation, std::string_view target, std::span<const AttachItem> items,
              common::CallDeadline deadline) {
    hostlink::MapHostError<EZSQLException>([&] { host_.AttachObject(libraryLocation, target, items, deadline); });
  }

  // The isolation level a user sets reaches the server through here (the server's tests prove it);
  // the check itself starts no transaction.
  void StartTransaction(TZTransactIsolationLevel level) override {
    if (inTransaction_ && !IsClosed())
      throw EZSQLException(hostlink::FailureKind::RequestRefused, "A transaction is already active on this connection");
    // Firebird has no dirty reads: read uncommitted is served as read committed.
    std::string tpb;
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
    hostlink::MapHostError<EZSQLException>([&] { host_.StartTransaction(tpb); });
    inTransaction_ = true;
  }

  // A failed commit leaves the transaction open (the detach rolls it back), unless the host ended
  // with it.
  void Commit() override {
    requireTransaction();
    try {
      host_.Commit();
    } catch (const hostlink::EHostError& e) {
      if (e.EndedTheHost()) inTransaction_ = false;
      throw EZSQLException(e);
    }
    inTransaction_ = false;
  }

  bool InTransaction() const override { return !IsClosed() && inTransaction_; }

  bool IsClosed() const override { return closed_ || !host_.Attached(); }

  // The host rolls an open transaction back before it detaches.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    inTransaction_ = false;
    hostlink::MapHostError<EZSQLException>([&] { host_.Detach(); });
  }

private:
  void requireTransaction() const {
    if (IsClosed()) throw EZSQLException(hostlink::FailureKind::RequestRefused, "The connection is closed");
    if (!inTransaction_)
      throw EZSQLException(hostlink::FailureKind::RequestRefused, "No transaction is active on this connection");
  }

  hostlink::HostSlot& host_;
  bool closed_ = false;
  bool inTransaction_ = false;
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
    if (!settings.host) throw EZSQLException("The firebird driver needs the connection's client host");
    if (settings.libraryLocation.empty()) throw EZSQLException("No client library file name is given");

    // A port without a host would need a host to attach to; a plain path is opened locally.
    std::string target = settings.database;
    if (!settings.hostName.empty()) {
      target = settings.hostName;
      if (settings.port != 0) target.append("/").append(std::to_string(settings.port));
      target.append(":").append(settings.database);
    }

    const common::AttachTiming timing = common::TimeAttach(started, namedTimeout(parameters));
    const std::vector<AttachItem> items = attachItems(settings, parameters, timing.clientConnectTimeout);
    auto connection = std::make_unique<FirebirdConnection>(*settings.host);
    connection->Attach(settings.libraryLocation, target, items, timing.deadline);
    return connection;
  }
};

}  // namespace

std::shared_ptr<const IZDriver> MakeFirebirdDriver() {
  return std::make_shared<FirebirdDriver>();
}

}  // namespace zeos
