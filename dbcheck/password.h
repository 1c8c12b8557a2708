// The password both connection components use. None is built in: it comes from Firebird's own
// ISC_PASSWORD variable where that is set and not empty, as with Firebird's command-line tools, or
// else from the user through a prompt. It stays inside the program, and only ever in locked, wiped memory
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

// Returns the password typed (UTF-8, as the toolkit gives text), or nothing when the user cancels.
using PasswordPrompt = std::function<std::optional<secret::Secret>(const PasswordRequest&)>;

// The password as both layers hand it to the client: in UTF-8, which each declares for its
// strings. A password from the environment is in the locale's character set, as Firebird's client
// and tools take it; where its bytes are not text in that set, the client refuses it ("Bad
// international character in tag isc_dpb_password"), and so does each layer: `usable` is false
// and `text` empty.
struct Password {
  secret::Secret text;
  bool usable = true;
};

// The password given in the locale's character set (LC_CTYPE, as set with setlocale), in UTF-8;
// nothing where its bytes are not text in that set. Decoded a character at a time with the
// C library's own decoder, which keeps nothing in the heap, straight into locked memory.
std::optional<secret::Secret> LocaleTextToUtf8(const secret::Secret& text);

// The text a prompt shows to say whose password is asked for.
std::string PromptText(const PasswordRequest& request);

// Takes ISC_PASSWORD out of the environment (empty when it is unset or empty): the variable is
// wiped and removed, so the process keeps no copy of it there. Call it first thing, before any
// other thread may read the environment.
secret::Secret TakePasswordFromEnvironment();

// The password taken from the environment (converted from the locale's character set: call it
// after setlocale), or else the one the prompt returns; nothing means the user cancelled: the
// program then attempts nothing.
std::optional<Password> ObtainPassword(secret::Secret fromEnvironment, const PasswordRequest& request,
                                       const PasswordPrompt& prompt);

// The request that names the user and database of the first component.
PasswordRequest RequestFor(const uib::TUIBDataBase& uibDataBase);

// Gives the password to both components, each copying it into locked memory of its own.
void ApplyPassword(uib::TUIBDataBase& uibDataBase, zeos::TZConnection& zConnection, const secret::Secret& password);
// The same for a password either usable or not; one that is not has each component refuse its
// attempt, with its own error.
void ApplyPassword(uib::TUIBDataBase& uibDataBase, zeos::TZConnection& zConnection, const Password& password);

}  // namespace dbcheck
