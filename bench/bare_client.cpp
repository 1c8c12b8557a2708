/*
 * Calls the Firebird client directly, through its classic C entry points and through its object
 * interface, so that an attach and detach can be timed with little else around them. A loaded
 * client library supplies the entry points. A parameter block is built once and passed to Attach,
 * and what Attach returns goes back to Detach. Both classes look at the status a call leaves
 * behind and turn an error into std::runtime_error.
 */
#include "bare_client.h"

#include <dlfcn.h>

#include <stdexcept>

#include "common/time_bounds.h"

namespace fbcc::bench {

namespace {

// The bound both components put in their blocks when the settings name none; on a remote attach
// the client applies it.
constexpr int kConnectTimeoutSeconds = static_cast<int>(common::kAttachBound.count());

// One item is a tag byte, a length byte and the data, so the data can be at most 255 bytes long.
// "UTF8" becomes the tag, 4 and its four letters; empty data leaves just the tag and a 0.
void appendItem(std::string& block, int tag, const std::string& data) {
  block.push_back(static_cast<char>(tag));
  block.push_back(static_cast<char>(data.size()));
  block += data;
}

// Lowest byte first, whatever the machine's own order: 300, which is 0x12c, gives the bytes 2c 01
// 00 00.
std::string littleEndian32(int value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((static_cast<unsigned>(value) >> (8 * i)) & 0xff);
  return bytes;
}

}  // namespace

const inhost::ClientLibrary& SystemClient() {
  // The static stays unset when its initialiser throws, so the next call tries to load again.
  static const inhost::ClientLibrary client = [] {
    try {
      return inhost::ClientLibrary::Load(kClientLibrary);
    } catch (const inhost::ELoadError& e) {
      throw std::runtime_error(e.what());
    }
  }();
  return client;
}

std::string ClientLibraryPath() {
  Dl_info info{};
  // dladdr tells which loaded file holds an address, here that of a function looked up in the
  // client.
  if (dladdr(SystemClient().Symbol("isc_attach_database"), &info) == 0 || !info.dli_fname) {
    throw std::runtime_error(std::string("cannot tell which file ") + kClientLibrary + " is");
  }
  return info.dli_fname;
}

// Keeps the three addresses but not the ClientLibrary, so the library has to stay loaded while
// this object is used.
BareClassic::BareClassic(const inhost::ClientLibrary& client)
    : attach_(client.Entry<decltype(isc_attach_database)>("isc_attach_database")),
      detach_(client.Entry<decltype(isc_detach_database)>("isc_detach_database")),
      interpret_(client.Entry<decltype(fb_interpret)>("fb_interpret")) {}

std::string BareClassic::ParameterBlock(const std::string& user, const std::string& password) {
  std::string block(1, static_cast<char>(isc_dpb_version1));
  appendItem(block, isc_dpb_sql_dialect, std::string("\x03\x00\x00\x00", 4));
  appendItem(block, isc_dpb_lc_ctype, "UTF8");
  appendItem(block, isc_dpb_user_name, user);
  appendItem(block, isc_dpb_password, password);
  appendItem(block, isc_dpb_connect_timeout, littleEndian32(kConnectTimeoutSeconds));
  appendItem(block, isc_dpb_utf8_filename, {});
  return block;
}

// Both lengths travel as a short, so the path and the block must each stay within 32767 bytes.
isc_db_handle BareClassic::Attach(const std::string& database, const std::string& block) const {
  ISC_STATUS_ARRAY status{};
  isc_db_handle handle = 0;
  if (attach_(status, static_cast<short>(database.size()), database.data(), &handle, static_cast<short>(block.size()),
              block.data()) != 0) {
    char text[1024];
    const ISC_STATUS* cursor = status;
    // Each fb_interpret call writes one message and moves the cursor on, until it returns 0; the
    // messages are joined with "; ".
    std::string message;
    while (interpret_(text, sizeof text, &cursor) > 0) message += std::string(message.empty() ? "" : "; ") + text;
    throw std::runtime_error("isc_attach_database: " + message);
  }
  return handle;
}

void BareClassic::Detach(isc_db_handle& handle) const {
  ISC_STATUS_ARRAY status{};
  if (detach_(status, &handle) != 0) throw std::runtime_error("isc_detach_database failed");
}

// Members are initialised in the order they are declared, which matters here: the next three come
// from master_, and wrapper_ wraps status_.
BareObjectApi::BareObjectApi(const inhost::ClientLibrary& client)
    : master_(client.Entry<decltype(Firebird::fb_get_master_interface)>("fb_get_master_interface")()),
      util_(master_->getUtilInterface()),
      provider_(master_->getDispatcher()),
      status_(master_->getStatus()),
      wrapper_(status_) {}

BareObjectApi::~BareObjectApi() {
  provider_->release();
  status_->dispose();
}

// The wrapper records an error instead of throwing it. The text is formatted before init clears
// the status, and clearing it before the throw lets the object be used again after a failed
// attach.
void BareObjectApi::check() {
  if (!(wrapper_.getState() & Firebird::IStatus::STATE_ERRORS)) return;
  char text[1024];
  util_->formatStatus(text, sizeof text, &wrapper_);
  wrapper_.init();
  throw std::runtime_error(text);
}

std::vector<unsigned char> BareObjectApi::ParameterBlock(const std::string& user, const std::string& password) {
  Firebird::IXpbBuilder* builder = util_->getXpbBuilder(&wrapper_, Firebird::IXpbBuilder::DPB, nullptr, 0);
  check();
  builder->insertTag(&wrapper_, isc_dpb_utf8_filename);
  builder->insertString(&wrapper_, isc_dpb_user_name, user.c_str());
  builder->insertString(&wrapper_, isc_dpb_lc_ctype, "UTF8");
  builder->insertInt(&wrapper_, isc_dpb_connect_timeout, kConnectTimeoutSeconds);
  builder->insertBytes(&wrapper_, isc_dpb_password, password.data(), static_cast<unsigned>(password.size()));
  const unsigned char* buffer = builder->getBuffer(&wrapper_);
  // The buffer belongs to the builder, so its bytes are copied before dispose.
  std::vector<unsigned char> block(buffer, buffer + builder->getBufferLength(&wrapper_));
  builder->dispose();
  check();
  return block;
}

Firebird::IAttachment* BareObjectApi::Attach(const std::string& database, const std::vector<unsigned char>& block) {
  Firebird::IAttachment* attachment =
      provider_->attachDatabase(&wrapper_, database.c_str(), static_cast<unsigned>(block.size()), block.data());
  check();
  return attachment;
}

void BareObjectApi::Detach(Firebird::IAttachment* attachment) {
  // A successful detach releases the interface (Firebird 3).
  attachment->detach(&wrapper_);
  check();
}

}  // namespace fbcc::bench
