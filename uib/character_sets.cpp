/*
 * Translates Firebird connection character sets between the enumeration, the server's names and
 * the identifiers of stored definitions, all from one constant table. Each lookup walks the table
 * from the top and stops at the first match. The identifier list is derived from the same rows, so
 * a new set needs an enumerator and one row here. The parameter parser uses the name lookup to
 * check lc_ctype, and the database component uses it to turn an accepted value into the
 * enumeration.
 */
#include "uib/character_sets.h"

#include <array>

#include "common/settings_text.h"

namespace uib {

namespace {

struct CharacterSetEntry {
  TCharacterSet charset;
  std::string_view name;
  // The server's other names for it, from RDB$TYPES (field RDB$CHARACTER_SET_NAME).
  std::array<std::string_view, 3> aliases;
};

using enum TCharacterSet;

// Alias slots a row leaves unused are empty views, which FindCharacterSet has to step over. An
// enumerator without a row would have no identifier, and CharacterSetName would answer "NONE" for
// it.
constexpr CharacterSetEntry kCharacterSets[] = {
    {csNONE, "NONE", {}},
    {csASCII, "ASCII", {"ASCII7", "USASCII"}},
    {csUNICODE_FSS, "UNICODE_FSS", {"SQL_TEXT", "UTF_FSS"}},
    {csUTF8, "UTF8", {"UTF-8"}},
    {csSJIS_0208, "SJIS_0208", {"SJIS"}},
    {csEUCJ_0208, "EUCJ_0208", {"EUCJ"}},
    {csDOS737, "DOS737", {"DOS_737"}},
    {csDOS437, "DOS437", {"DOS_437"}},
    {csDOS850, "DOS850", {"DOS_850"}},
    {csDOS865, "DOS865", {"DOS_865"}},
    {csDOS860, "DOS860", {"DOS_860"}},
    {csDOS863, "DOS863", {"DOS_863"}},
    {csDOS775, "DOS775", {"DOS_775"}},
    {csDOS858, "DOS858", {"DOS_858"}},
    {csDOS862, "DOS862", {"DOS_862"}},
    {csDOS864, "DOS864", {"DOS_864"}},
    {csNEXT, "NEXT", {}},
    {csISO8859_1, "ISO8859_1", {"ANSI", "ISO88591", "LATIN1"}},
    {csISO8859_2, "ISO8859_2", {"ISO-8859-2", "ISO88592", "LATIN2"}},
    {csISO8859_3, "ISO8859_3", {"ISO-8859-3", "ISO88593", "LATIN3"}},
    {csISO8859_4, "ISO8859_4", {"ISO-8859-4", "ISO88594", "LATIN4"}},
    {csISO8859_5, "ISO8859_5", {"ISO-8859-5", "ISO88595"}},
    {csISO8859_6, "ISO8859_6", {"ISO-8859-6", "ISO88596"}},
    {csISO8859_7, "ISO8859_7", {"ISO-8859-7", "ISO88597"}},
    {csISO8859_8, "ISO8859_8", {"ISO-8859-8", "ISO88598"}},
    {csISO8859_9, "ISO8859_9", {"ISO-8859-9", "ISO88599", "LATIN5"}},
    {csISO8859_13, "ISO8859_13", {"ISO-8859-13", "ISO885913", "LATIN7"}},
    {csKSC_5601, "KSC_5601", {"DOS_949", "KSC5601", "WIN_949"}},
    {csDOS852, "DOS852", {"DOS_852"}},
    {csDOS857, "DOS857", {"DOS_857"}},
    {csDOS861, "DOS861", {"DOS_861"}},
    {csDOS866, "DOS866", {"DOS_866"}},
    {csDOS869, "DOS869", {"DOS_869"}},
    {csCYRL, "CYRL", {}},
    {csWIN1250, "WIN1250", {"WIN_1250"}},
    {csWIN1251, "WIN1251", {"WIN_1251"}},
    {csWIN1252, "WIN1252", {"WIN_1252"}},
    {csWIN1253, "WIN1253", {"WIN_1253"}},
    {csWIN1254, "WIN1254", {"WIN_1254"}},
    {csBIG_5, "BIG_5", {"BIG5", "DOS_950", "WIN_950"}},
    {csGB_2312, "GB_2312", {"DOS_936", "GB2312", "WIN_936"}},
    {csWIN1255, "WIN1255", {"WIN_1255"}},
    {csWIN1256, "WIN1256", {"WIN_1256"}},
    {csWIN1257, "WIN1257", {"WIN_1257"}},
    {csKOI8R, "KOI8R", {}},
    {csKOI8U, "KOI8U", {}},
    {csWIN1258, "WIN1258", {"WIN_1258"}},
    {csTIS620, "TIS620", {}},
    {csGBK, "GBK", {}},
    {csCP943C, "CP943C", {}},
    {csGB18030, "GB18030", {}},
};

}  // namespace

const classes::EnumNames<TCharacterSet>& CharacterSetIdentifiers() {
  static const classes::EnumNames<TCharacterSet> identifiers = [] {
    classes::EnumNames<TCharacterSet> names;
    // The identifier is the row's name behind "cs", so "UTF8" becomes "csUTF8". Respelling a name
    // in the table therefore also changes what stored definitions must write.
    for (const auto& entry : kCharacterSets) names.emplace_back("cs" + std::string(entry.name), entry.charset);
    return names;
  }();
  return identifiers;
}

std::string_view CharacterSetName(TCharacterSet charset) {
  for (const auto& entry : kCharacterSets) {
    if (entry.charset == charset) return entry.name;
  }
  return "NONE";  // unreachable for values of the enumeration
}

std::optional<TCharacterSet> FindCharacterSet(std::string_view name) {
  for (const auto& entry : kCharacterSets) {
    if (common::EqualIgnoringAsciiCase(entry.name, name)) return entry.charset;
    for (std::string_view alias : entry.aliases) {
      // Without the empty test, an empty name would match the unused first alias slot of NONE and
      // select csNONE; with it, the result is nullopt. As an example of an alias match, "latin1"
      // differs from the name ISO8859_1 but equals that row's third alias.
      if (!alias.empty() && common::EqualIgnoringAsciiCase(alias, name)) return entry.charset;
    }
  }
  return std::nullopt;
}

}  // namespace uib
