#include "dbcheck/password.h"

#include <glib/gi18n.h>

#include "classes/glib_ptr.h"
#include "uib/uib_database.h"
#include "zeos/connection.h"

namespace dbcheck {

std::string PromptText(const PasswordRequest& request) {
  /* TRANSLATORS: the password prompt's text. The first %s is the Firebird user name, such as
     sysdba, the second the database (a file path, which may be long and so has a line of its
     own); where the sentence wants them the other way round, write %2$s for the database and
     %1$s for the user. Keep the line break. */
  const classes::GCharPtr text(g_strdup_printf(_("Password of user %s for the database\n%s:"), request.userName.c_str(),
                                               request.databaseName.c_str()));
  return text.get();
}

secret::Secret TakePasswordFromEnvironment() {
  return secret::TakeFromEnvironment("ISC_PASSWORD");
}

std::optional<secret::Secret> ObtainPassword(secret::Secret fromEnvironment, const PasswordRequest& request,
                                             const PasswordPrompt& prompt) {
  if (!fromEnvironment.Empty()) return fromEnvironment;
  return prompt(request);
}

PasswordRequest RequestFor(const uib::TUIBDataBase& uibDataBase) {
  return {uibDataBase.UserName(), uibDataBase.DatabaseName()};
}

void ApplyPassword(uib::TUIBDataBase& uibDataBase, zeos::TZConnection& zConnection, const secret::Secret& password) {
  uibDataBase.SetPassWord(password.View());
  zConnection.SetPassword(password.View());
}

}  // namespace dbcheck
