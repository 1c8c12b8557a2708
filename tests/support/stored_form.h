// Components set up as the program's main window sets up its own: the stored definition
// (forms/fm_main.form) is compiled into the test or benchmark as it is into the program.
#pragma once

#include <string_view>

#include "classes/component.h"

namespace fbcc::test {

// Reads the stored settings of the main window's component named `name` ("UIBDataBase1",
// "ZConnection1") into `component`; a test then changes what must differ (database, client, password).
void ReadStoredSettings(classes::TComponent& component, std::string_view name);

}  // namespace fbcc::test
