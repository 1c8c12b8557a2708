// The password both connection components use. None is built in: it comes from Firebird's own
// ISC_PASSWORD variable where that is set, as with Firebird's command-line tools, or else from
// the user through a prompt.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace uib {
class TUIBDataBase;
}
namespace zeos {
class TZConnection;
}

namespace dbcheck {

struct PasswordRequest {
  std::string userName;
  std::string databaseName;
};

// Returns the password typed, or nothing when the user cancels.
using PasswordPrompt = std::function<std::optional<std::string>(const PasswordRequest&)>;

// The text a prompt shows to say whose password is asked for.
std::string PromptText(const PasswordRequest& request);

// Nothing means the user cancelled: the program then attempts nothing.
std::optional<std::string> ObtainPassword(const PasswordRequest& request, const PasswordPrompt& prompt);

// The request that names the user and database of the first component.
PasswordRequest RequestFor(const uib::TUIBDataBase& uibDataBase);

// Gives the password to both components.
void ApplyPassword(uib::TUIBDataBase& uibDataBase, zeos::TZConnection& zConnection, const std::string& password);

}  // namespace dbcheck
