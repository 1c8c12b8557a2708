/*
 * Fills a component from the compiled-in definition of TFORM1, registering that resource just once
 * per process, ahead of the first lookup.
 */
#include "support/stored_form.h"

#include "classes/definition.h"

extern "C" void fbcc_stored_form_register_resource(void);

namespace fbcc::test {

void ReadStoredSettings(classes::TComponent& component, std::string_view name) {
  static const bool registered = [] {
    fbcc_stored_form_register_resource();
    return true;
  }();
  (void)registered;
  classes::ReadComponentDefinition(component, classes::FindResourceText("TFORM1").value(), "TFORM1", name);
}

}  // namespace fbcc::test
