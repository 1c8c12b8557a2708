/*
 * Compiles a locale with localedef when it is first asked for and returns the environment that
 * selects it. The calls share one temporary folder and a record of finished locales, both guarded
 * by a mutex.
 */
#include "support/locales.h"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace fbcc::test {

EnvOverrides localeEnv(const std::string& locale) {
  static std::mutex mutex;
  static std::unique_ptr<TempDir> folder;
  static std::map<std::string, bool> made;
  std::lock_guard lock(mutex);
  if (!folder) folder = std::make_unique<TempDir>("fbcc-locales-");
  // Only a finished build sets the entry to true, so a failed one is tried again on the next call.
  if (!made[locale]) {
    const auto dot = locale.find('.');
    if (dot == std::string::npos) throw std::runtime_error("no character set in the locale " + locale);
    const RunResult r = run(
        {"localedef", "-i", locale.substr(0, dot), "-f", locale.substr(dot + 1), (folder->path() / locale).string()},
        {}, {}, std::chrono::seconds(60));
    // localedef exits 1 for warnings about the source it still compiled.
    if (r.timedOut || r.exitCode() > 1 || !std::filesystem::exists(folder->path() / locale / "LC_MESSAGES"))
      throw std::runtime_error("localedef could not make " + locale + ": " + r.describe());
    made[locale] = true;
  }
  return {{"LOCPATH", folder->path().string()}, {"LC_ALL", locale}, {"LANG", std::nullopt}, {"LANGUAGE", std::nullopt}};
}

}  // namespace fbcc::test
