// Either database layer behind the few steps a test of what a server sees takes, so that one
// table of cases runs against both. Each component starts from the main window's stored settings
// and has an owner of its own, whose end (destroy()) ends the component as the end of a form does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "classes/component.h"
#include "support/stored_form.h"
#include "uib/uib_database.h"
#include "zeos/client_setup.h"
#include "zeos/connection.h"

namespace fbcc::test {

struct User {
  std::string name;
  std::string password;
};

// What a layer raised, as its own exception type carries it: the text and the client's code. Only
// that type is turned into this one; anything else a layer throws escapes as it is.
class LayerError : public std::runtime_error {
public:
  LayerError(const std::string& text, std::intptr_t code) : std::runtime_error(text), code_(code) {}
  std::intptr_t code() const { return code_; }

private:
  std::intptr_t code_;
};

class LayerComponent {
public:
  virtual ~LayerComponent() = default;

  virtual void setUser(const User& user) = 0;
  // A plain path, which goes wherever the process's client configuration sends it.
  virtual void setDatabase(const std::filesystem::path& database) = 0;
  // A database of the server listening on 127.0.0.1:port, named as the layer's settings name one.
  virtual void setServer(int port, const std::filesystem::path& database) = 0;
  // The attach bound, as a line of the layer's settings.
  virtual void nameBound(int seconds) = 0;

  // Each raises LayerError for the layer's own exception.
  virtual void connect() = 0;
  virtual void disconnect() = 0;
  virtual bool connected() const = 0;
  // Opens a transaction where the layer has them; false where it has none.
  virtual bool startTransaction() = 0;

  void destroy() { owner_.reset(); }

protected:
  template <class Error, class F>
  static void mapped(F&& call) {
    try {
      call();
    } catch (const Error& e) {
      throw LayerError(e.what(), e.ErrorCode());
    }
  }

  std::unique_ptr<classes::TComponent> owner_ = std::make_unique<classes::TComponent>(nullptr);
};

class UibComponent final : public LayerComponent {
public:
  UibComponent() { ReadStoredSettings(*db_, "UIBDataBase1"); }

  void setUser(const User& user) override {
    db_->SetUserName(user.name);
    db_->SetPassWord(user.password);
  }
  void setDatabase(const std::filesystem::path& database) override { db_->SetDatabaseName(database.string()); }
  void setServer(int port, const std::filesystem::path& database) override {
    db_->SetDatabaseName("127.0.0.1/" + std::to_string(port) + ":" + database.string());
  }
  void nameBound(int seconds) override {
    classes::TStrings params = db_->Params();
    params.push_back("connect_timeout=" + std::to_string(seconds));
    db_->SetParams(std::move(params));
  }
  void connect() override {
    mapped<uib::EUIBError>([&] { db_->SetConnected(true); });
  }
  void disconnect() override {
    mapped<uib::EUIBError>([&] { db_->SetConnected(false); });
  }
  bool connected() const override { return db_->Connected(); }
  bool startTransaction() override { return false; }

private:
  uib::TUIBDataBase* db_ = new uib::TUIBDataBase(owner_.get());
};

class ZeosComponent final : public LayerComponent {
public:
  ZeosComponent() {
    ReadStoredSettings(*connection_, "ZConnection1");
    connection_->SetLibraryLocation(zeos_test::ClientLibraryCopy());
  }

  void setUser(const User& user) override {
    connection_->SetUser(user.name);
    connection_->SetPassword(user.password);
  }
  void setDatabase(const std::filesystem::path& database) override { connection_->SetDatabase(database.string()); }
  void setServer(int port, const std::filesystem::path& database) override {
    connection_->SetHostName("127.0.0.1");
    connection_->SetPort(port);
    connection_->SetDatabase(database.string());
  }
  void nameBound(int seconds) override {
    classes::TStrings properties = connection_->Properties();
    properties.push_back("connect_timeout=" + std::to_string(seconds));
    connection_->SetProperties(std::move(properties));
  }
  void connect() override {
    mapped<zeos::EZSQLException>([&] { connection_->Connect(); });
  }
  void disconnect() override {
    mapped<zeos::EZSQLException>([&] { connection_->Disconnect(); });
  }
  bool connected() const override { return connection_->Connected(); }
  bool startTransaction() override {
    mapped<zeos::EZSQLException>([&] { connection_->StartTransaction(); });
    return true;
  }

private:
  zeos::TZConnection* connection_ = new zeos::TZConnection(owner_.get());
};

struct Layer {
  const char* name;
  std::unique_ptr<LayerComponent> (*make)();
};

inline void PrintTo(const Layer* layer, std::ostream* out) {
  *out << layer->name;
}

inline const Layer kUib{"Uib", []() -> std::unique_ptr<LayerComponent> { return std::make_unique<UibComponent>(); }};
inline const Layer kZeos{"Zeos", []() -> std::unique_ptr<LayerComponent> { return std::make_unique<ZeosComponent>(); }};

}  // namespace fbcc::test
