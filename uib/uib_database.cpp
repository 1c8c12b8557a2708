/*
 * Keeps a database connection's settings as "name=value" lines and attaches or detaches through
 * host_. User name, password, character set and dialect all live in those lines: their setters
 * edit a copy and pass it to setLines, which parses the whole list before storing it and then
 * refreshes the cached character set and dialect. The password is held apart in a Secret, while
 * the stored list keeps only "password=" in its place; lineViews joins the two for the parser.
 * Attaching parses the lines again, settles the timeout and hands over the finished block.
 */
#include "uib/uib_database.h"

#include <glib.h>
#include <ibase.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "classes/published.h"
#include "common/time_bounds.h"
#include "uib/parameter_block.h"

namespace uib {

namespace {

constexpr std::string_view kUserName = "user_name";
constexpr std::string_view kPassword = "password";
constexpr std::string_view kCharacterSet = "lc_ctype";
constexpr std::string_view kDialect = "sql_dialect";

}  // namespace

TUIBDataBase::TUIBDataBase(classes::TComponent* owner) : classes::TComponent(owner) {}

TUIBDataBase::~TUIBDataBase() {
  if (!Connected()) return;
  // Destructors are noexcept, so an exception leaving detach() here would terminate the program.
  try {
    detach();
  } catch (...) {
    // The client keeps the handle and closes it when it shuts down at exit.
  }
}

namespace {

// The lines as the parser reads them: the password's line ("password=" here) is read where it is
// held.
std::vector<std::string_view> lineViews(const classes::TStrings& params, const secret::Secret& passwordLine) {
  std::vector<std::string_view> lines;
  lines.reserve(params.size());
  for (const std::string& line : params) {
    // The size test tells "password=" (9 characters) from a bare "password" (8). The bare word is
    // passed on unchanged so that the parser can refuse it for its missing "=".
    const bool heldApart = ParamsLineName(line) == kPassword && line.size() > kPassword.size();
    lines.push_back(heldApart ? passwordLine.View() : std::string_view(line));
  }
  return lines;
}

}  // namespace

// Everything that can be refused is parsed before a member is assigned, so lines that are refused
// leave the previous settings in force. Callers must already have cut the password out of params
// and put the full "password=..." line in passwordLine.
void TUIBDataBase::setLines(classes::TStrings params, secret::Secret passwordLine) {
  const std::vector<Parameter> parameters = ParseParams(lineViews(params, passwordLine));
  TCharacterSet characterSet = TCharacterSet::csNONE;
  // Without a sql_dialect line the cached dialect is 3, and without lc_ctype the character set is
  // csNONE; no line is added for either default.
  int dialect = 3;
  for (const Parameter& parameter : parameters) {
    // The lookup has a value here because ParseParams throws for an lc_ctype it cannot find.
    if (parameter.info->name == kCharacterSet) characterSet = *FindCharacterSet(parameter.value);
    if (parameter.info->name == kDialect) dialect = static_cast<int>(parameter.number);
  }
  params_ = std::move(params);
  passwordLine_ = std::move(passwordLine);
  characterSet_ = characterSet;
  sqlDialect_ = dialect;
}

void TUIBDataBase::SetParams(classes::TStrings params) {
  // A password among these lines comes as the caller's ordinary text (a stored definition, a
  // test); the program gives its own through SetPassWord, from locked memory to locked memory.
  secret::Secret passwordLine;
  for (std::string& line : params) {
    if (ParamsLineName(line) != kPassword) continue;
    // "password" alone has no value to take over: the parser refuses the line as it stands.
    if (line.size() <= kPassword.size()) continue;
    // The copy must be taken before the text is wiped. For "password=abc" all 12 characters go
    // into the Secret, then the 3 from offset 9 are zeroed and the line is cut to "password=". If
    // a second password line follows, both stay in the list and the parser refuses the repeated
    // name.
    passwordLine = secret::Secret(line);
    // Shortening a string leaves the characters cut off in its buffer.
    explicit_bzero(line.data() + kPassword.size() + 1, line.size() - kPassword.size() - 1);
    line.resize(kPassword.size() + 1);
  }
  setLines(std::move(params), std::move(passwordLine));
}

classes::TStrings TUIBDataBase::Params() const {
  classes::TStrings params = params_;
  for (std::string& line : params) {
    // The stored line is only "password=", so the full text is put back into the returned copy.
    if (ParamsLineName(line) == kPassword) line = passwordLine_.View();
  }
  return params;
}

std::string TUIBDataBase::paramValue(std::string_view name) const {
  for (const std::string& line : params_) {
    if (ParamsLineName(line) == name) return line.substr(name.size() + 1);  // every line has its "="
  }
  return {};
}

void TUIBDataBase::setParamValue(std::string_view name, std::string_view value) {
  // Works on a copy so that a refused value leaves params_ as it was. An existing line is replaced
  // in place, which keeps the order of the list; an empty value leaves "name=" rather than
  // removing the line.
  classes::TStrings params = params_;
  std::string line = std::string(name) + "=" + std::string(value);
  const auto existing = std::ranges::find(params, name, ParamsLineName);
  if (existing != params.end()) {
    *existing = std::move(line);
  } else {
    params.push_back(std::move(line));
  }
  // setLines takes ownership of the password line, so it gets a duplicate; moving passwordLine_
  // itself would lose the password if the new lines were refused.
  setLines(std::move(params), secret::Secret(passwordLine_.View()));
}

std::string TUIBDataBase::UserName() const {
  return paramValue(kUserName);
}
void TUIBDataBase::SetUserName(const std::string& userName) {
  setParamValue(kUserName, userName);
}
std::string_view TUIBDataBase::PassWord() const {
  const std::string_view line = passwordLine_.View();
  // Skips the 9 characters of "password=". The view points into passwordLine_, so it must not be
  // kept across a call that sets parameters. Without a password line the result is empty.
  return line.empty() ? line : line.substr(kPassword.size() + 1);
}
void TUIBDataBase::SetPassWord(std::string_view password) {
  secret::Secret line(kPassword);
  line.Append("=");
  line.Append(password);
  classes::TStrings params = params_;
  // lineViews substitutes the held password only where the list has a password line, so without
  // this placeholder the parser would never see it.
  if (std::ranges::find(params, kPassword, ParamsLineName) == params.end())
    params.push_back(std::string(kPassword) + "=");
  setLines(std::move(params), std::move(line));
  // Cleared only after the new password has been accepted; if setLines throws, an earlier refusal
  // still stands.
  passwordRefusal_.clear();
}
void TUIBDataBase::RefusePassWord(std::string reason) {
  // Must come before the reason is stored, because SetPassWord clears passwordRefusal_. From then
  // on attach() throws the reason until SetPassWord succeeds again.
  SetPassWord({});
  passwordRefusal_ = std::move(reason);
}

void TUIBDataBase::SetCharacterSet(TCharacterSet characterSet) {
  setParamValue(kCharacterSet, std::string(CharacterSetName(characterSet)));
}

void TUIBDataBase::SetSQLDialect(int dialect) {
  // The parser has the same range for sql_dialect, but checking here reports the error in terms of
  // the property instead of a Params line.
  if (dialect < 1 || dialect > 3) throw EUIBError("SQLDialect must be 1, 2 or 3, not " + std::to_string(dialect));
  setParamValue(kDialect, std::to_string(dialect));
}

void TUIBDataBase::SetConnected(bool connected) {
  // Setting the current state again does nothing, so a second true does not attach twice.
  if (connected == Connected()) return;
  if (connected) {
    attach();
  } else {
    detach();
  }
}

void TUIBDataBase::Loaded() {
  classes::TComponent::Loaded();
  if (connectWhenLoaded_) {
    // Reset before connecting, so a failed attach is not repeated by a later Loaded().
    connectWhenLoaded_ = false;
    SetConnected(true);
  }
}

bool TUIBDataBase::Connected() const {
  return host_.Attached();
}

void TUIBDataBase::attach() {
  host_.RunAttempt([&] {
    // Taken before the checks, so the time they use counts as part of the attempt.
    const auto started = std::chrono::steady_clock::now();
    // Everything this layer can refuse is refused before the client is loaded or asked.
    if (databaseName_.empty()) throw EUIBError("No database name is given");
    if (!passwordRefusal_.empty()) throw EUIBError(passwordRefusal_);
    if (!g_utf8_validate_len(databaseName_.data(), databaseName_.size(), nullptr)) {
      throw EUIBError("The database name is not UTF-8 text without NUL characters");
    }
    if (databaseName_.size() > wire::kMaxClassicField) {
      throw EUIBError("The database name is " + std::to_string(databaseName_.size()) + " bytes long, more than the " +
                      std::to_string(wire::kMaxClassicField) + " an attach request can carry");
    }
    // The parameters view params_ and passwordLine_ directly, so neither may change before the
    // block is built.
    std::vector<Parameter> parameters = ParseParams(lineViews(params_, passwordLine_));
    auto named =
        std::ranges::find_if(parameters, [](const Parameter& p) { return p.info->tag == isc_dpb_connect_timeout; });
    if (named == parameters.end()) {
      // The timeout is added to this local list only, so Params() does not show it. push_back may
      // reallocate and invalidate named, which is why it is fetched again afterwards.
      parameters.push_back({FindParameter("connect_timeout"), {}, 0});
      named = std::prev(parameters.end());
    }
    const common::AttachTiming timing = common::TimeAttach(started, named->number);
    // The block carries the timeout that TimeAttach worked out, not the one written in the lines,
    // while the matching deadline goes to AttachClassic.
    named->number = timing.clientConnectTimeout;
    // Built in locked memory, and copied from there into the request only, which is locked too.
    const secret::Secret block = BuildParameterBlock(parameters);
    hostlink::MapHostError<EUIBError>(
        [&] { host_.AttachClassic(libraryName_, databaseName_, block.View(), timing.deadline); });
  });
}

void TUIBDataBase::detach() {
  hostlink::MapHostError<EUIBError>([&] { host_.Detach(); });
}

const classes::ClassInfo& TUIBDataBase::StaticClassInfo() {
  using classes::EnumProperty;
  using classes::StringProperty;
  using classes::StringsProperty;
  // The Params setter replaces the whole list, so in a definition that sets UserName, PassWord,
  // CharacterSet or SQLDialect before Params, those values survive only if Params repeats them.
  static const classes::ClassInfo info{
      .name = "TUIBDataBase",
      .parent = &classes::TComponent::StaticClassInfo(),
      .create = classes::Creator<TUIBDataBase>(),
      .properties =
          {
              StringProperty<TUIBDataBase>("DatabaseName", &TUIBDataBase::SetDatabaseName),
              StringProperty<TUIBDataBase>("LibraryName", &TUIBDataBase::SetLibraryName),
              StringsProperty<TUIBDataBase>("Params", &TUIBDataBase::SetParams),
              EnumProperty<TUIBDataBase>("CharacterSet", CharacterSetIdentifiers(), &TUIBDataBase::SetCharacterSet),
              StringProperty<TUIBDataBase>("UserName", &TUIBDataBase::SetUserName),
              StringProperty<TUIBDataBase>("PassWord", &TUIBDataBase::SetPassWord),
              classes::IntegerProperty<TUIBDataBase>("SQLDialect", &TUIBDataBase::SetSQLDialect, 1, 3),
              // Only the definition reader sets published properties, and it calls Loaded()
              // afterwards: connecting waits until every other setting has been read.
              classes::BooleanProperty<TUIBDataBase>(
                  "Connected", [](TUIBDataBase& self, bool connected) { self.connectWhenLoaded_ = connected; }),
          },
  };
  return info;
}

void RegisterClasses() {
  classes::RegisterClass(TUIBDataBase::StaticClassInfo());
}

}  // namespace uib
