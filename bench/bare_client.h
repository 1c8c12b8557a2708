// The baselines: the Firebird client's entry points called directly, in the benchmark's own
// process and on its main thread, with nothing of this program's layers in between. The client is
// loaded as the client host loads it (inhost::ClientLibrary), and only one client is ever loaded
// into a benchmark process, as into a host. Everything a loop would not repeat (loading the
// library, the master and util interfaces, the provider, the parameter block) is done once up
// front, so a baseline's figure is the attach and detach alone.
#pragma once

#include <firebird/Interface.h>
#include <ibase.h>

#include <string>
#include <vector>

#include "inhost/client_library.h"

namespace fbcc::bench {

// The bare name both components' library settings come down to in this suite.
inline constexpr const char* kClientLibrary = "libfbclient.so";

// kClientLibrary, loaded on first use.
const inhost::ClientLibrary& SystemClient();

// The file the loader picks for kClientLibrary; TZConnection takes a path, not a name. Loads it.
std::string ClientLibraryPath();

// isc_attach_database and isc_detach_database.
class BareClassic {
public:
  explicit BareClassic(const inhost::ClientLibrary& client = SystemClient());

  // The block TUIBDataBase sends for the program's Params (sql_dialect=3, lc_ctype=UTF8,
  // user_name) with a password set, in the same order and with the same connect_timeout and
  // utf8_filename items it adds.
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
  explicit BareObjectApi(const inhost::ClientLibrary& client = SystemClient());
  ~BareObjectApi();
  BareObjectApi(const BareObjectApi&) = delete;
  BareObjectApi& operator=(const BareObjectApi&) = delete;

  // Built with IUtil::getXpbBuilder: the items TZConnection sends for the program's form, in its
  // order (utf8_filename, user_name, lc_ctype UTF8, connect_timeout, password).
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
