// The client's providers, started with the load and held until the first attach.
#include "inhost/host_session.h"

namespace inhost {

using Firebird::IStatus;

// The providers that the client's configuration names (the embedded engine among them) start with
// the load, which the program asks for while it builds its window, so that the first attach does
// not wait for a provider's module to load and start. Nothing here attaches. Whatever fails is left
// for the attach to meet and report; a client without the object API is left as it is. They are held until the first
// attach, so that the client does not unload a plugin nobody uses while the user is at the password prompt.
void HostSession::startProviders() noexcept {
  Firebird::IStatus* status = nullptr;
  Firebird::IFirebirdConf* configuration = nullptr;
  Firebird::IPluginSet* providers = nullptr;
  try {
    auto* getMaster = library_->Entry<decltype(Firebird::fb_get_master_interface)>("fb_get_master_interface");
    Firebird::IMaster* master = getMaster();
    if (!master) return;
    status = master->getStatus();
    Firebird::CheckStatusWrapper wrapper(status);
    configuration = master->getConfigManager()->getFirebirdConf();
    const char* names = configuration->asString(configuration->getKey("Providers"));
    pluginManager_ = master->getPluginManager();
    providers = pluginManager_->getPlugins(&wrapper, Firebird::IPluginManager::TYPE_PROVIDER, names, configuration);
    while (providers && (wrapper.getState() & IStatus::STATE_ERRORS) == 0) {
      Firebird::IPluginBase* provider = providers->getPlugin(&wrapper);
      if (!provider || (wrapper.getState() & IStatus::STATE_ERRORS) != 0) break;
      providersStarted_.push_back(provider);
      providers->next(&wrapper);
    }
  } catch (...) {
    // As above: the attach meets it.
  }
  if (providers) providers->release();
  if (configuration) configuration->release();
  if (status) status->dispose();
}

void HostSession::releaseProviders() noexcept {
  for (Firebird::IPluginBase* provider : providersStarted_) pluginManager_->releasePlugin(provider);
  providersStarted_.clear();
}

}  // namespace inhost
