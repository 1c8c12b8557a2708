// Locales for tests that run the program in a user's language. Each is made with localedef, on
// first use, into a folder of the test process's own that LOCPATH names: a test runs in a
// language whatever locales the machine has generated, and nothing of the machine changes.
#pragma once

#include <string>

#include "support/process.h"

namespace fbcc::test {

// The environment of a user whose locale is `locale` ("ru_RU.UTF-8": language_TERRITORY.UTF-8),
// with nothing else choosing a language. Throws std::runtime_error if localedef fails.
EnvOverrides localeEnv(const std::string& locale);

}  // namespace fbcc::test
