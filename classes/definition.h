// Stored component definitions: GLib key files compiled into the program as GResources.
//
// A definition names its root component in the first group and one owned component per
// following group, each header being "Name: Class". Keys are published property names, read
// in file order, so a later key may refine an earlier one:
//
//   [Form1: TForm1]
//   Caption=Form1
//   OnShow=FormShow
//
//   [UIBDataBase1: TUIBDataBase]
//   Params=sql_dialect=3;lc_ctype=UTF8;
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "classes/component.h"

namespace classes {

// Where named resources live in the program's GResource bundle.
inline constexpr std::string_view kResourceRoot = "/resources/";

// The text of a compiled-in resource, or nothing when the program has no resource of that name.
std::optional<std::string> FindResourceText(std::string_view resourceName);

// Reads a definition into root: sets root's properties, creates the owned components, binds
// them to root's published fields and binds event properties to root's published methods.
// Any fault throws EComponentError naming the definition, the component and the property; never
// the value, which may be a secret.
void ReadDefinition(TComponent& root, std::string_view text, std::string_view definitionName);

// Sets `component` up as the definition sets up the owned component named componentName: reads
// that group's properties into it (events bind to its own published methods), then Loaded().
// Faults throw as ReadDefinition's do.
void ReadComponentDefinition(TComponent& component, std::string_view text, std::string_view definitionName,
                             std::string_view componentName);

}  // namespace classes
