// A client library for the host's session under fuzzing: it has the entry points the session
// looks up, connects nowhere, and answers at once.
//
// The classic API attaches only the database named kStubDatabase (so that a detach, a second
// attach and the session's end run with an attachment held) and refuses every other name. The
// object API's master is the real client's, but for its dispatcher, which refuses every attach:
// the items of a request go through the real client's IXpbBuilder, as they do in the host.
#include "fuzz/stub_client.h"

#include <dlfcn.h>
#include <firebird/Interface.h>
#include <ibase.h>

#include <cstdio>

namespace {

using Firebird::CheckStatusWrapper;

// The real client, opened apart (RTLD_LOCAL) so that the session sees no fb_shutdown here and
// takes this file for what it is: a client without a shutdown of its own.
Firebird::IMaster* realMaster() {
  static Firebird::IMaster* master = []() -> Firebird::IMaster* {
    void* client = dlopen("libfbclient.so.2", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!client) return nullptr;
    auto* get =
        reinterpret_cast<decltype(Firebird::fb_get_master_interface)*>(dlsym(client, "fb_get_master_interface"));
    return get ? get() : nullptr;
  }();
  return master;
}

void refuse(CheckStatusWrapper* status) {
  const ISC_STATUS vector[] = {isc_arg_gds, isc_unavailable, isc_arg_end};
  status->setErrors(vector);
}

class StubProvider final : public Firebird::IProviderImpl<StubProvider, CheckStatusWrapper> {
public:
  void addRef() override {}
  int release() override { return 1; }
  void setOwner(Firebird::IReferenceCounted*) override {}
  Firebird::IReferenceCounted* getOwner() override { return nullptr; }
  Firebird::IAttachment* attachDatabase(CheckStatusWrapper* status, const char*, unsigned,
                                        const unsigned char*) override {
    refuse(status);
    return nullptr;
  }
  Firebird::IAttachment* createDatabase(CheckStatusWrapper* status, const char*, unsigned,
                                        const unsigned char*) override {
    refuse(status);
    return nullptr;
  }
  Firebird::IService* attachServiceManager(CheckStatusWrapper* status, const char*, unsigned,
                                           const unsigned char*) override {
    refuse(status);
    return nullptr;
  }
  void shutdown(CheckStatusWrapper*, unsigned, const int) override {}
  void setDbCryptCallback(CheckStatusWrapper*, Firebird::ICryptKeyCallback*) override {}
};

class StubMaster final : public Firebird::IMasterImpl<StubMaster, CheckStatusWrapper> {
public:
  explicit StubMaster(Firebird::IMaster* real) : real_(real) {}
  Firebird::IStatus* getStatus() override { return real_->getStatus(); }
  Firebird::IProvider* getDispatcher() override { return &provider_; }
  Firebird::IPluginManager* getPluginManager() override { return real_->getPluginManager(); }
  Firebird::ITimerControl* getTimerControl() override { return real_->getTimerControl(); }
  Firebird::IDtc* getDtc() override { return real_->getDtc(); }
  Firebird::IAttachment* registerAttachment(Firebird::IProvider*, Firebird::IAttachment* attachment) override {
    return attachment;
  }
  Firebird::ITransaction* registerTransaction(Firebird::IAttachment*, Firebird::ITransaction* transaction) override {
    return transaction;
  }
  Firebird::IMetadataBuilder* getMetadataBuilder(CheckStatusWrapper* status, unsigned) override {
    refuse(status);
    return nullptr;
  }
  int serverMode(int mode) override { return real_->serverMode(mode); }
  Firebird::IUtil* getUtilInterface() override { return real_->getUtilInterface(); }
  Firebird::IConfigManager* getConfigManager() override { return real_->getConfigManager(); }
  FB_BOOLEAN getProcessExiting() override { return real_->getProcessExiting(); }

private:
  Firebird::IMaster* real_;
  StubProvider provider_;
};

}  // namespace

extern "C" {

Firebird::IMaster* fb_get_master_interface() {
  static StubMaster* master = realMaster() ? new StubMaster(realMaster()) : nullptr;
  return master;
}

ISC_STATUS isc_attach_database(ISC_STATUS* status, short nameLength, const ISC_SCHAR* name, isc_db_handle* handle,
                               short, const ISC_SCHAR*) {
  const std::string_view database(name, static_cast<std::size_t>(nameLength));
  if (database == fbcc::fuzz::kStubDatabase) {
    *handle = 1;
    status[0] = isc_arg_gds;
    status[1] = 0;
    status[2] = isc_arg_end;
    return 0;
  }
  status[0] = isc_arg_gds;
  status[1] = isc_io_error;
  status[2] = isc_arg_end;
  return status[1];
}

ISC_STATUS isc_detach_database(ISC_STATUS* status, isc_db_handle* handle) {
  *handle = 0;
  status[0] = isc_arg_gds;
  status[1] = 0;
  status[2] = isc_arg_end;
  return 0;
}

ISC_LONG fb_interpret(ISC_SCHAR* buffer, unsigned size, const ISC_STATUS** cursor) {
  if ((*cursor)[0] != isc_arg_gds) return 0;
  const int length =
      std::snprintf(buffer, size, "The stub client refuses the call (%ld)", static_cast<long>((*cursor)[1]));
  *cursor += 2;
  return length;
}

}  // extern "C"
