// The lines of TUIBDataBase::Params and the database parameter block built from them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "secret/secret.h"
#include "wire/protocol.h"

namespace uib {

enum class ParameterKind { String, Number, Flag };

struct ParameterInfo {
  std::string_view name;  // the Firebird name without its "isc_dpb_" prefix
  unsigned char tag;
  ParameterKind kind;
  std::int64_t minValue = 0;  // numbers only
  std::int64_t maxValue = 0;
};

// The parameter a Params name stands for, or nullptr for a name this layer does not know.
const ParameterInfo* FindParameter(std::string_view name);

// A view into the line it was read from: the password's line is never copied out of the locked
// memory that holds it.
struct Parameter {
  const ParameterInfo* info;
  std::string_view value;   // as written after "="
  std::int64_t number = 0;  // the value of a Number parameter
};

// The text before the first "=" of a Params line (the whole line when it has none).
std::string_view ParamsLineName(std::string_view line);

// Checks every line and returns them as parameters, in order. Throws EUIBError naming the line
// for a line without "=", an unknown name, a name given twice, a number that is not one or is out
// of range, a flag with a value, an unknown character set, or text that is not UTF-8.
std::vector<Parameter> ParseParams(std::span<const std::string_view> lines);

// The block for isc_attach_database. It always declares its strings (and the database name) as
// UTF-8. Version 1 keeps the widest compatibility with servers; a value longer than its one-byte
// length can say moves the whole block to version 2, whose lengths are four bytes. Throws
// EUIBError when the block is longer than the client's 16-bit length argument allows. The block
// carries the password, so it is built in locked memory.
secret::Secret BuildParameterBlock(const std::vector<Parameter>& parameters);

// The most a block may take: isc_attach_database receives its length as a short.
inline constexpr std::size_t kMaxParameterBlockLength = wire::kMaxClassicField;

}  // namespace uib
