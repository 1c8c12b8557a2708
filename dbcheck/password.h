// The password both connection components use. None is built in: it comes from Firebird's own
// ISC_PASSWORD variable where that is set, as with Firebird's command-line tools, or else from
// the user through a prompt. It stays inside the program, and only ever in locked, wiped memory
// (secret::Secret): the prompt's buffer, each component's copy, each layer's parameter block.
// Each component's copy is wiped once its attempt is over (see connection_check.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "secret/secret.h"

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
using PasswordPrompt = std::function<std::optional<secret::Secret>(const PasswordRequest&)>;

// The text a prompt shows to say whose password is asked for.
std::string PromptText(const PasswordRequest& request);

// Takes ISC_PASSWORD out of the environment (empty when it is unset or empty): the variable is
// wiped and removed, so the process keeps no copy of it there. Call it first thing, before any
// other thread may read the environment.
secret::Secret TakePasswordFromEnvironment();

// The password taken from the environment, or else the one the prompt returns; nothing means the
// user cancelled: the program then attempts nothing.
std::optional<secret::Secret> ObtainPassword(secret::Secret fromEnvironment, const PasswordRequest& request,
                                             const PasswordPrompt& prompt);

// The request that names the user and database of the first component.
PasswordRequest RequestFor(const uib::TUIBDataBase& uibDataBase);

// Gives the password to both components, each copying it into locked memory of its own.
void ApplyPassword(uib::TUIBDataBase& uibDataBase, zeos::TZConnection& zConnection, const secret::Secret& password);

}  // namespace dbcheck
