// The classic API's attachment (isc_attach_database, isc_detach_database).
#include "inhost/host_session.h"

namespace inhost {

void HostSession::attachClassic(MessageReader& request) {
  const std::string_view database = request.Bytes();
  const std::string_view block = request.Bytes();
  request.ExpectEnd();
  requireDatabaseName(database);
  // The lengths travel as shorts; the program never sends more.
  if (database.size() > wire::kMaxClassicField || block.size() > wire::kMaxClassicField) {
    throw ERequestFailed(FailureCause::Request, 0,
                         "The database name or the parameter block is too long for the classic API");
  }
  decltype(isc_attach_database)* attachDatabase = nullptr;
  try {
    attachDatabase = library_->Entry<decltype(isc_attach_database)>("isc_attach_database");
    library_->Entry<decltype(isc_detach_database)>("isc_detach_database");
    interpret_ = library_->Entry<InterpretFunction>("fb_interpret");
  } catch (const ELoadError& e) {
    throw ERequestFailed(FailureCause::Load, 0, e.what());
  }
  ISC_STATUS_ARRAY status{};
  isc_db_handle handle = 0;
  const ISC_STATUS failed = attachDatabase(status, static_cast<short>(database.size()), database.data(), &handle,
                                           static_cast<short>(block.size()), block.data());
  releaseProviders();
  if (failed != 0) throw clientFailure(status);
  classic_ = handle;
}

void HostSession::detachClassic() {
  auto* detachDatabase = library_->Entry<decltype(isc_detach_database)>("isc_detach_database");
  ISC_STATUS_ARRAY status{};
  // The client keeps the handle open when it fails to detach, and so does the host.
  if (detachDatabase(status, &classic_) != 0) throw clientFailure(status);
  classic_ = 0;
}

}  // namespace inhost
