/*
 * Turns "name=value" lines into typed parameters, and those into the byte block an attach request
 * carries. One table gives each known name its tag, kind and number range; parsing looks a line's
 * name up there, checks the value by kind and keeps a pointer to the row. Building writes a
 * version byte, then tag, length and data for each parameter in list order. The caller may add or
 * change parameters between the two steps, as TUIBDataBase::attach does with the connect timeout.
 * Parameters hold views, so the lines must stay unchanged until the block is built.
 */
#include "uib/parameter_block.h"

#include <glib.h>
#include <ibase.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "common/settings_text.h"
#include "uib/character_sets.h"
#include "uib/uib_error.h"
#include "wire/attach_block.h"

namespace uib {

namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

ParameterInfo text(std::string_view name, int tag) {
  return {name, static_cast<unsigned char>(tag), ParameterKind::String};
}
// Without explicit limits a number may run from 0 to 2147483647, so the parser refuses negative
// values.
ParameterInfo number(std::string_view name, int tag, std::int64_t minValue = 0, std::int64_t maxValue = kInt32Max) {
  return {name, static_cast<unsigned char>(tag), ParameterKind::Number, minValue, maxValue};
}
ParameterInfo flag(std::string_view name, int tag) {
  return {name, static_cast<unsigned char>(tag), ParameterKind::Flag};
}

// The engine skips tags it does not know without a word, so this table is the only place a
// misspelt name can be caught. It lists what a client may sensibly send on attach; the
// engine reads every number as a signed 32-bit value.
const std::vector<ParameterInfo>& parameterTable() {
  // Built on the first call and not changed afterwards, so pointers to its rows stay valid while
  // the program runs and can identify a parameter.
  static const std::vector<ParameterInfo> table = {
      text("user_name", isc_dpb_user_name),
      text("password", isc_dpb_password),
      text("password_enc", isc_dpb_password_enc),
      text("sql_role_name", isc_dpb_sql_role_name),
      text("lc_ctype", isc_dpb_lc_ctype),
      text("lc_messages", isc_dpb_lc_messages),
      text("working_directory", isc_dpb_working_directory),
      text("set_db_charset", isc_dpb_set_db_charset),
      text("process_name", isc_dpb_process_name),
      text("auth_plugin_list", isc_dpb_auth_plugin_list),
      text("config", isc_dpb_config),
      number("sql_dialect", isc_dpb_sql_dialect, 1, 3),
      number("set_db_sql_dialect", isc_dpb_set_db_sql_dialect, 1, 3),
      number("page_size", isc_dpb_page_size),
      number("num_buffers", isc_dpb_num_buffers),
      number("set_page_buffers", isc_dpb_set_page_buffers),
      number("sweep_interval", isc_dpb_sweep_interval),
      number("connect_timeout", isc_dpb_connect_timeout),
      number("dummy_packet_interval", isc_dpb_dummy_packet_interval),
      number("process_id", isc_dpb_process_id),
      number("ext_call_depth", isc_dpb_ext_call_depth),
      number("force_write", isc_dpb_force_write, 0, 1),
      number("no_reserve", isc_dpb_no_reserve, 0, 1),
      number("set_db_readonly", isc_dpb_set_db_readonly, 0, 1),
      number("no_db_triggers", isc_dpb_no_db_triggers, 0, 1),
      number("dbkey_scope", isc_dpb_dbkey_scope, 0, 1),
      flag("no_garbage_collect", isc_dpb_no_garbage_collect),
      flag("activate_shadow", isc_dpb_activate_shadow),
      flag("delete_shadow", isc_dpb_delete_shadow),
      flag("trusted_auth", isc_dpb_trusted_auth),
      flag("trusted_role", isc_dpb_trusted_role),
      flag("utf8_filename", isc_dpb_utf8_filename),
      flag("nolinger", isc_dpb_nolinger),
      flag("reset_icu", isc_dpb_reset_icu),
  };
  return table;
}

// Writes the length lowest byte first: 300 (0x12C) gives 2C 01 00 00 when wide. The one-byte form
// keeps only the low eight bits, so data over 255 bytes needs wide.
void appendLength(secret::Secret& block, std::size_t length, bool wide) {
  char bytes[4];
  const int count = wide ? 4 : 1;
  for (int i = 0; i < count; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  block.Append(std::string_view(bytes, static_cast<std::size_t>(count)));
}

void appendItem(secret::Secret& block, unsigned char tag, std::string_view data, bool wide) {
  const char tagByte = static_cast<char>(tag);
  block.Append(std::string_view(&tagByte, 1));
  appendLength(block, data.size(), wide);
  block.Append(data);
}

// The result is four bytes even for small values: 3 becomes 03 00 00 00. That fixed size is why a
// number cannot force the block to version 2.
std::string littleEndian32(std::int64_t value) {
  std::string bytes;
  const auto bits = static_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((bits >> shift) & 0xFF));
  return bytes;
}

}  // namespace

const ParameterInfo* FindParameter(std::string_view name) {
  const auto& table = parameterTable();
  // The comparison is exact, so "User_Name" is not found, unlike character set names, whose case
  // is ignored.
  auto it = std::ranges::find(table, name, &ParameterInfo::name);
  return it == table.end() ? nullptr : &*it;
}

std::string_view ParamsLineName(std::string_view line) {
  // Without a "=", find returns npos and substr takes the whole line. Only the first "="
  // separates: "config=a=b" has the name "config".
  return line.substr(0, line.find('='));
}

std::vector<Parameter> ParseParams(std::span<const std::string_view> lines) {
  common::SettingsLines<EUIBError> reader("Params");
  std::vector<Parameter> parameters;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = reader.Split(i, lines[i]);
    const std::string_view name = line.name;
    const std::string_view value = line.value;
    const ParameterInfo* info = FindParameter(name);
    if (!info) {
      // Refuse has to throw here, because the code below dereferences info.
      reader.Refuse(i, "unknown parameter \"" + std::string(name) +
                           "\"; names are Firebird's isc_dpb_ names without the prefix, such as user_name or lc_ctype");
    }
    // The row's address stands for the name, so a second line with the same name shows up as the
    // same pointer.
    reader.RequireFirst(i, info, info->name);
    Parameter parameter{info, value};
    switch (info->kind) {
      case ParameterKind::Number:
        parameter.number = reader.Number(i, info->name, value, info->minValue, info->maxValue);
        break;
      case ParameterKind::Flag:
        if (!value.empty())
          reader.Refuse(i, std::string(info->name) + " takes no value; write \"" + std::string(info->name) + "=\"");
        break;
      case ParameterKind::String:
        // The block declares its strings as UTF-8, and a NUL would cut them short on the server.
        if (!g_utf8_validate_len(value.data(), value.size(), nullptr)) {
          reader.Refuse(i, "the value of " + std::string(info->name) + " is not UTF-8 text without NUL characters");
        }
        // TUIBDataBase::setLines dereferences the result of the same lookup without testing it and
        // relies on this refusal.
        if (info->tag == isc_dpb_lc_ctype && !FindCharacterSet(value)) {
          reader.Refuse(i, "lc_ctype names no character set a connection can use");
        }
        break;
    }
    parameters.push_back(std::move(parameter));
  }
  return parameters;
}

secret::Secret BuildParameterBlock(const std::vector<Parameter>& parameters) {
  // One long string changes the length format of the whole block: a value of 255 bytes still fits
  // version 1, one of 256 does not. Only strings are measured, since numbers take four bytes and
  // flags none.
  const bool wide = std::ranges::any_of(parameters, [](const Parameter& p) {
    return p.info->kind == ParameterKind::String && p.value.size() > std::numeric_limits<unsigned char>::max();
  });
  // The version byte comes first because it tells the server how wide the lengths after it are;
  // for the same reason all items below get the same wide.
  const char version = static_cast<char>(wide ? isc_dpb_version2 : isc_dpb_version1);
  secret::Secret block(std::string_view(&version, 1));
  bool utf8Declared = false;
  for (const Parameter& parameter : parameters) {
    switch (parameter.info->kind) {
      case ParameterKind::String:
        appendItem(block, parameter.info->tag, parameter.value, wide);
        break;
      case ParameterKind::Number:
        appendItem(block, parameter.info->tag, littleEndian32(parameter.number), wide);
        break;
      case ParameterKind::Flag:
        appendItem(block, parameter.info->tag, {}, wide);
        utf8Declared = utf8Declared || parameter.info->tag == wire::kUtf8StringsTag;
        break;
    }
  }
  // Added only when no flag in the list carried this tag already, so it is not sent twice. With
  // "user_name=bob" alone the block takes 8 bytes: version, tag, length 3, "bob", then this tag
  // and a zero length.
  if (!utf8Declared) appendItem(block, wire::kUtf8StringsTag, {}, wide);
  // The limit applies to the finished block, including version byte, tags and lengths, so several
  // values that are short enough one by one can still exceed it together.
  if (block.Size() > kMaxParameterBlockLength) {
    throw EUIBError("The parameters take " + std::to_string(block.Size()) + " bytes, more than the " +
                    std::to_string(kMaxParameterBlockLength) + " bytes an attach request can carry");
  }
  return block;
}

}  // namespace uib
