// The first layer's parameter lines (TUIBDataBase::Params): one line of the list per line of the
// input, taken as a stored definition or the program hands them to the component, read back
// through the four properties that live in them, and built into the attach block.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/framing.h"
#include "uib/parameter_block.h"
#include "uib/uib_database.h"
#include "uib/uib_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> lines =
      fbcc::fuzz::SplitLines(std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    const secret::Secret block = uib::BuildParameterBlock(uib::ParseParams(lines));
    if (block.Size() > uib::kMaxParameterBlockLength) __builtin_trap();
  } catch (const uib::EUIBError&) {
  }

  const classes::TStrings given(lines.begin(), lines.end());
  uib::TUIBDataBase database(nullptr);
  try {
    database.SetParams(given);
  } catch (const uib::EUIBError&) {
    // Refused lists leave the empty one in place.
    if (!database.Params().empty()) __builtin_trap();
    return 0;
  }
  // A list taken is given back as it was, the password's line included.
  if (database.Params() != given) __builtin_trap();
  (void)database.UserName();
  (void)database.PassWord();
  // Each property rewrites its own line and keeps the list valid.
  try {
    database.SetUserName("SYSDBA");
    database.SetPassWord("masterkey");
    database.SetCharacterSet(uib::TCharacterSet::csUTF8);
    database.SetSQLDialect(3);
  } catch (const uib::EUIBError&) {
  }
  return 0;
}
