#include "dbcheck/password.h"

#include <cstdlib>

#include "uib/uib_database.h"
#include "zeos/connection.h"

namespace dbcheck {

std::string PromptText(const PasswordRequest& request) {
  return "Password of user " + request.userName + " for the database\n" + request.databaseName + ":";
}

std::optional<std::string> ObtainPassword(const PasswordRequest& request, const PasswordPrompt& prompt) {
  if (const char* fromEnvironment = std::getenv("ISC_PASSWORD"); fromEnvironment && *fromEnvironment) {
    return std::string(fromEnvironment);
  }
  return prompt(request);
}

PasswordRequest RequestFor(const uib::TUIBDataBase& uibDataBase) {
  return {uibDataBase.UserName(), uibDataBase.DatabaseName()};
}

void ApplyPassword(uib::TUIBDataBase& uibDataBase, zeos::TZConnection& zConnection, const std::string& password) {
  uibDataBase.SetPassWord(password);
  zConnection.SetPassword(password);
}

}  // namespace dbcheck
