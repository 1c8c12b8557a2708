// The connection check that runs when the main window is shown: the UIB-style component first,
// the Zeos-style connection only when the first is left unconnected. Each outcome is reported
// with a fixed text; the client's own error text is never shown.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace hostlink {
class ClientHost;
}
namespace uib {
class TUIBDataBase;
}
namespace zeos {
class TZConnection;
}

namespace dbcheck {

// The check's verdicts, the same in every locale and never marked for translation: people and
// scripts compare them as they stand.
inline constexpr std::string_view kUibFailed = "UIB: Failed to connect to database!";
inline constexpr std::string_view kUibConnected = "UIB: Successful connection to the database.";
inline constexpr std::string_view kZeosFailed = "ZEOS: Failed to connect to database!";
inline constexpr std::string_view kZeosConnected = "ZEOS: Successful connection to the database.";

// Where the check reports. ShowMessage returns once the user has dismissed the message.
class MessageSink {
public:
  virtual ~MessageSink() = default;
  virtual void ShowMessage(std::string_view text) = 0;
  // True once the program is ending (its window closed, or a termination signal): the check
  // then starts no further connection attempt.
  virtual bool StopRequested() const { return false; }
};

enum class CheckOutcome { UibConnected, ZeosConnected, NotConnected };

// A layer's failure, of any kind, is caught at its request and reported only by the layer's fixed
// text. Anything else a request raises (memory running out, a fault of the program's own), and a
// failure of the sink itself, leave the check uncaught: no box stands for them. Each component's
// password is wiped and emptied once its attempt is over, however it ended (the second's also when
// the first connects, and whenever the check ends without its attempt), before any outcome is
// shown: an open connection does not need it again. Between the layers the second component's
// locked copy is the only one left.
CheckOutcome RunConnectionCheck(uib::TUIBDataBase& uibDataBase, zeos::TZConnection& zConnection, MessageSink& sink);

// Has the first layer load its client ahead of the check, in its client host (the one the program
// started ahead, where it did), while the window is being built and shown; nothing connects before
// the check runs.
void PrepareCheck(uib::TUIBDataBase& uibDataBase, std::unique_ptr<hostlink::ClientHost> hostStartedAhead = nullptr);

// What the check does, in one sentence for the command line's --help; it names the first
// component's database and user.
std::string Describe(const uib::TUIBDataBase& uibDataBase);

}  // namespace dbcheck
