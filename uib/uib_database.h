// The UIB-style database component: attaches to one Firebird database through the client's
// classic entry points, with its settings kept as a list of "name=value" parameters.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "classes/component.h"
#include "hostlink/host_slot.h"
#include "secret/secret.h"
#include "uib/character_sets.h"
#include "uib/uib_error.h"

namespace uib {

class TUIBDataBase : public classes::TComponent {
public:
  explicit TUIBDataBase(classes::TComponent* owner);
  // Detaches first when connected; a failure to detach is not reported from here.
  ~TUIBDataBase() override;

  static const classes::ClassInfo& StaticClassInfo();
  const classes::ClassInfo& GetClassInfo() const override { return StaticClassInfo(); }

  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(std::string databaseName) { databaseName_ = std::move(databaseName); }

  // A bare file name is searched on the system loader's path.
  const std::string& LibraryName() const { return libraryName_; }
  void SetLibraryName(std::string libraryName) { libraryName_ = std::move(libraryName); }

  // One "name=value" line per database parameter, the name being Firebird's without its
  // "isc_dpb_" prefix. The whole list is checked when set: an invalid list raises EUIBError
  // and leaves the previous one in place. The password's line is held apart, in locked memory
  // that is wiped when it changes (secret::Secret); Params() puts an ordinary copy of it back in
  // its place for whoever reads the list, which connecting never does.
  classes::TStrings Params() const;
  void SetParams(classes::TStrings params);

  // These four live in Params, as the lines user_name, password, lc_ctype and sql_dialect.
  // Setting one rewrites the value of its line, or appends the line when there is none.
  std::string UserName() const;
  void SetUserName(const std::string& userName);
  // A view of the locked copy, valid until the password or the list changes.
  std::string_view PassWord() const;
  // Copies the value straight into locked memory and wipes the one it replaces; SetPassWord({})
  // leaves "password=".
  void SetPassWord(std::string_view password);
  // Has every attach fail with `reason` before the client is asked, until SetPassWord gives a
  // password again: for a password the caller has but cannot give as text (the reason must not
  // hold it). The password line is wiped meanwhile.
  void RefusePassWord(std::string reason);
  TCharacterSet CharacterSet() const { return characterSet_; }  // csNONE without an lc_ctype line
  void SetCharacterSet(TCharacterSet characterSet);
  int SQLDialect() const { return sqlDialect_; }  // 3 without a sql_dialect line
  void SetSQLDialect(int dialect);

  // True exactly while an attachment is open: false again once its client host has ended (killed,
  // crashed). Setting true attaches (doing nothing when already attached); setting false detaches.
  // Every failure raises EUIBError.
  bool Connected() const;
  void SetConnected(bool connected);
  // Has the process that will hold the attachment load the client library, while the caller goes
  // on: `startedAhead` where the program started one, else a new one. Connects nothing; a load
  // that fails is reported by the next connect.
  void PrepareClient(std::unique_ptr<hostlink::ClientHost> startedAhead = nullptr) {
    host_.Prepare(libraryName_, std::move(startedAhead));
  }

  // A stored definition's Connected=true (a key-file boolean: lowercase) takes effect here, once
  // every property has been read.
  void Loaded() override;

private:
  void attach();
  void detach();
  std::string paramValue(std::string_view name) const;
  void setParamValue(std::string_view name, std::string_view value);
  // Checks the lines and takes them; throws and leaves the list as it was when they are invalid.
  void setLines(classes::TStrings params, secret::Secret passwordLine);

  std::string databaseName_;
  std::string libraryName_ = "libfbclient.so";
  // The password's line, where there is one, reads "password=" here; passwordLine_ holds it whole.
  classes::TStrings params_;
  secret::Secret passwordLine_;
  std::string passwordRefusal_;  // empty: the password line is used
  TCharacterSet characterSet_ = TCharacterSet::csNONE;
  int sqlDialect_ = 3;
  bool connectWhenLoaded_ = false;

  // The process that loads the client and holds the attachment (hostlink/host_slot.h).
  hostlink::HostSlot host_;
};

// Makes TUIBDataBase known to stored definitions.
void RegisterClasses();

}  // namespace uib
