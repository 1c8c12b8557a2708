// The baselines: the Firebird client's entry points called directly, with nothing of this
// program's layers in between. Everything a loop would not repeat (loading the library, the
// master and util interfaces, the provider, the parameter block) is done once up front, so a
// baseline's figure is the attach and detach alone.
#pragma once

#include <firebird/Interface.h>
#include <ibase.h>

#include <string>
#include <vector>

#include "fbclient/client_library.h"

namespace fbcc::bench {

// The bare name both components' library settings come down to in this suite.
inline constexpr const char* kClientLibrary = "libfbclient.so";

// The file the loader picks for kClientLibrary; TZConnection takes a path, not a name.
std::string ClientLibraryPath();

// isc_attach_database and isc_detach_database.
class BareClassic {
public:
  BareClassic();

  // The block TUIBDataBase sends for the program's Params (sql_dialect=3, lc_ctype=UTF8,
  // user_name) with a password set, in the same order and with the same utf8_filename tag.
  static std::string ParameterBlock(const std::string& user, const std::string& password);

  // Throws std::runtime_error with the client's text.
  isc_db_handle Attach(const std::string& database, const std::string& block) const;
  void Detach(isc_db_handle& handle) const;

private:
  decltype(isc_attach_database)* attach_;
  decltype(isc_detach_database)* detach_;
  decltype(fb_interpret)* interpret_;
};

// IProvider::attachDatabase and IAttachment::detach through fb_get_master_interface.
class BareObjectApi {
public:
  // Through the client the loader finds for kClientLibrary.
  BareObjectApi();
  // Through `client`, loaded as the program loads it: in a namespace of its own when another
  // client came first, and then called on other threads only through client.OnAnyThread.
  explicit BareObjectApi(const fbclient::ClientLibrary& client);
  ~BareObjectApi();
  BareObjectApi(const BareObjectApi&) = delete;
  BareObjectApi& operator=(const BareObjectApi&) = delete;

  // Built with IUtil::getXpbBuilder: the items TZConnection sends for the program's form
  // (utf8_filename, user_name, password, lc_ctype UTF8).
  std::vector<unsigned char> ParameterBlock(const std::string& user, const std::string& password);

  // Throws std::runtime_error with the client's text.
  Firebird::IAttachment* Attach(const std::string& database, const std::vector<unsigned char>& block);
  void Detach(Firebird::IAttachment* attachment);

private:
  void check();

  Firebird::IMaster* master_;
  Firebird::IUtil* util_;
  Firebird::IProvider* provider_;
  Firebird::IStatus* status_;
  Firebird::CheckStatusWrapper wrapper_;
};

}  // namespace fbcc::bench
