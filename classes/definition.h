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
// Any fault throws EComponentError naming the definition, the component, the property and the value.
void ReadDefinition(TComponent& root, std::string_view text, std::string_view definitionName);

}  // namespace classes
