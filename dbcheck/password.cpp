#include "dbcheck/password.h"

#include <glib/gi18n.h>

#include <cstring>
#include <cwchar>

#include "common/glib_ptr.h"
#include "uib/uib_database.h"
#include "zeos/connection.h"

namespace dbcheck {

std::string PromptText(const PasswordRequest& request) {
  /* TRANSLATORS: the password prompt's text. The first %s is the Firebird user name, such as
     sysdba, the second the database (a file path, which may be long and so has a line of its
     own); where the sentence wants them the other way round, write %2$s for the database and
     %1$s for the user. Keep the line break. */
  const common::GCharPtr text(g_strdup_printf(_("Password of user %s for the database\n%s:"), request.userName.c_str(),
                                              request.databaseName.c_str()));
  return text.get();
}

secret::Secret TakePasswordFromEnvironment() {
  return secret::TakeFromEnvironment("ISC_PASSWORD");
}

namespace {
constexpr const char* kUnconvertible =
    "The password from ISC_PASSWORD is not text in the character set of the locale (LC_CTYPE)";
}

// Not g_locale_to_utf8 or iconv: a conversion between two sets other than the C library's own
// wide characters goes through buffers of the converter's in the heap, which keep what passed
// through them. mbrtowc decodes into the caller's variable alone, with the locale's decoder,
// which is also what the client's conversion from the system's character set uses.
std::optional<secret::Secret> LocaleTextToUtf8(const secret::Secret& text) {
  // UTF-8 takes at most 4 bytes per character, and no character comes from fewer than 1 byte.
  secret::Secret utf8 = secret::Secret::OfSize(text.Size() * 4);
  std::size_t written = 0;
  std::mbstate_t state{};
  wchar_t character = 0;
  const char* next = text.CStr();
  std::size_t left = text.Size();
  bool valid = true;
  while (left > 0) {
    const std::size_t used = std::mbrtowc(&character, next, left, &state);
    // Not text in this set, or cut short at its end; a NUL cannot be in the environment.
    if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2) || used == 0 ||
        !g_unichar_validate(static_cast<gunichar>(character))) {
      valid = false;
      break;
    }
    written += static_cast<std::size_t>(g_unichar_to_utf8(static_cast<gunichar>(character), utf8.Data() + written));
    next += used;
    left -= used;
  }
  explicit_bzero(&character, sizeof character);
  explicit_bzero(&state, sizeof state);
  if (!valid) return std::nullopt;
  utf8.Erase(written, utf8.Size() - written);
  return utf8;
}

std::optional<Password> ObtainPassword(secret::Secret fromEnvironment, const PasswordRequest& request,
                                       const PasswordPrompt& prompt) {
  if (!fromEnvironment.Empty()) {
    std::optional<secret::Secret> utf8 = LocaleTextToUtf8(fromEnvironment);
    if (!utf8) return Password{.text = {}, .usable = false};
    return Password{.text = std::move(*utf8)};
  }
  std::optional<secret::Secret> typed = prompt(request);
  if (!typed) return std::nullopt;
  return Password{.text = std::move(*typed)};
}

PasswordRequest RequestFor(const uib::TUIBDataBase& uibDataBase) {
  return {uibDataBase.UserName(), uibDataBase.DatabaseName()};
}

void ApplyPassword(uib::TUIBDataBase& uibDataBase, zeos::TZConnection& zConnection, const secret::Secret& password) {
  uibDataBase.SetPassWord(password.View());
  zConnection.SetPassword(password.View());
}

void ApplyPassword(uib::TUIBDataBase& uibDataBase, zeos::TZConnection& zConnection, const Password& password) {
  if (password.usable) {
    ApplyPassword(uibDataBase, zConnection, password.text);
    return;
  }
  uibDataBase.RefusePassWord(kUnconvertible);
  zConnection.RefusePassword(kUnconvertible);
}

}  // namespace dbcheck
