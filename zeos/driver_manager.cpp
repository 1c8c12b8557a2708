#include "zeos/driver_manager.h"

#include <map>
#include <mutex>

#include "classes/settings_text.h"
#include "zeos/firebird_driver.h"

namespace zeos {

namespace {

class DriverRegistry {
public:
  static DriverRegistry& instance() {
    static DriverRegistry registry;
    return registry;
  }

  void add(std::string protocol, std::shared_ptr<const IZDriver> driver) {
    std::lock_guard lock(mutex_);
    drivers_[std::move(protocol)] = std::move(driver);
  }

  std::shared_ptr<const IZDriver> find(std::string_view protocol) {
    std::lock_guard lock(mutex_);
    auto it = drivers_.find(protocol);
    return it == drivers_.end() ? nullptr : it->second;
  }

private:
  // Built in here rather than by a static initializer in the driver's own file: the linker
  // drops object files of a static library that nothing refers to.
  DriverRegistry() { drivers_["firebird"] = MakeFirebirdDriver(); }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const IZDriver>, classes::LessIgnoringAsciiCase> drivers_;
};

}  // namespace

void RegisterDriver(std::string protocol, std::shared_ptr<const IZDriver> driver) {
  if (protocol.empty() || !driver) throw EZSQLException("A driver needs a protocol name and an implementation");
  DriverRegistry::instance().add(std::move(protocol), std::move(driver));
}

std::shared_ptr<const IZDriver> GetDriver(std::string_view protocol) {
  if (protocol.empty()) throw EZSQLException("No protocol is given");
  auto driver = DriverRegistry::instance().find(protocol);
  if (!driver)
    throw EZSQLException("Unknown protocol \"" + std::string(protocol) + "\": no driver is registered under that name");
  return driver;
}

}  // namespace zeos
