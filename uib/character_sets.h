// Firebird connection character sets, as the "lc_ctype" parameter names them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "classes/published.h"

namespace uib {

// Only sets a connection may use: OCTETS is refused by the server as an attachment character
// set. Each value is the character set's id in the server's RDB$CHARACTER_SETS (and so in
// MON$ATTACHMENTS.MON$CHARACTER_SET_ID), which keeps what a caller set comparable with what the
// server reports.
enum class TCharacterSet : int {
  csNONE = 0,
  csASCII = 2,
  csUNICODE_FSS = 3,
  csUTF8 = 4,
  csSJIS_0208 = 5,
  csEUCJ_0208 = 6,
  csDOS737 = 9,
  csDOS437 = 10,
  csDOS850 = 11,
  csDOS865 = 12,
  csDOS860 = 13,
  csDOS863 = 14,
  csDOS775 = 15,
  csDOS858 = 16,
  csDOS862 = 17,
  csDOS864 = 18,
  csNEXT = 19,
  csISO8859_1 = 21,
  csISO8859_2 = 22,
  csISO8859_3 = 23,
  csISO8859_4 = 34,
  csISO8859_5 = 35,
  csISO8859_6 = 36,
  csISO8859_7 = 37,
  csISO8859_8 = 38,
  csISO8859_9 = 39,
  csISO8859_13 = 40,
  csKSC_5601 = 44,
  csDOS852 = 45,
  csDOS857 = 46,
  csDOS861 = 47,
  csDOS866 = 48,
  csDOS869 = 49,
  csCYRL = 50,
  csWIN1250 = 51,
  csWIN1251 = 52,
  csWIN1252 = 53,
  csWIN1253 = 54,
  csWIN1254 = 55,
  csBIG_5 = 56,
  csGB_2312 = 57,
  csWIN1255 = 58,
  csWIN1256 = 59,
  csWIN1257 = 60,
  csKOI8R = 63,
  csKOI8U = 64,
  csWIN1258 = 65,
  csTIS620 = 66,
  csGBK = 67,
  csCP943C = 68,
  csGB18030 = 69,
};

// Identifiers as a stored definition writes them: "csUTF8", "csISO8859_1", ...
const classes::EnumNames<TCharacterSet>& CharacterSetIdentifiers();

// The server's own name of the character set: csUTF8 -> "UTF8".
std::string_view CharacterSetName(TCharacterSet charset);

// The character set an "lc_ctype" value selects. Like the server, it ignores case and knows the
// server's aliases ("UTF-8", "LATIN1", "WIN_1252", ...).
std::optional<TCharacterSet> FindCharacterSet(std::string_view name);

}  // namespace uib
