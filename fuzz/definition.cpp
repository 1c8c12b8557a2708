// The stored definition reader: each input is a definition as forms/fm_main.form is one, read
// into a root that publishes what the main window publishes (its window's properties, the two
// connection components' fields, the handler of OnShow) without a window, with the program's
// own component classes; and the two components' own groups read into them as the layers'
// tests read them. A definition that says Connected=true connects at once: here its client host
// cannot be started, so the attempt ends in the layer's error, having read its settings first.
#include "classes/definition.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "classes/published.h"
#include "hostlink/client_host.h"
#include "uib/uib_database.h"
#include "uib/uib_error.h"
#include "zeos/connection.h"
#include "zeos/zsql_exception.h"

namespace {

using namespace classes;

enum class TPosition { poDesigned, poDefault, poScreenCenter, poMainFormCenter };

class TForm1 : public TComponent {
public:
  TForm1() : TComponent(nullptr) {}
  ~TForm1() override { DestroyComponents(); }
  static const ClassInfo& StaticClassInfo() {
    static const EnumNames<TPosition> positions{{"poDesigned", TPosition::poDesigned},
                                                {"poDefault", TPosition::poDefault},
                                                {"poScreenCenter", TPosition::poScreenCenter},
                                                {"poMainFormCenter", TPosition::poMainFormCenter}};
    static const ClassInfo info{
        .name = "TForm1",
        .parent = &TComponent::StaticClassInfo(),
        .create = {},
        .properties = {IntegerProperty<TForm1>("Left", [](TForm1&, int) {}),
                       IntegerProperty<TForm1>("Top", [](TForm1&, int) {}),
                       IntegerProperty<TForm1>(
                           "Width", [](TForm1&, int) {}, 1, 32767),
                       IntegerProperty<TForm1>(
                           "Height", [](TForm1&, int) {}, 1, 32767),
                       StringProperty<TForm1>("Caption", [](TForm1&, const std::string&) {}),
                       EnumProperty<TForm1>("Position", positions, [](TForm1&, TPosition) {}),
                       EventProperty<TForm1>("OnShow", [](TForm1&, const TNotifyEvent&) {})},
        .fields = {PublishedField<TForm1, uib::TUIBDataBase>("UIBDataBase1", &TForm1::UIBDataBase1),
                   PublishedField<TForm1, zeos::TZConnection>("ZConnection1", &TForm1::ZConnection1)},
        .methods = {PublishedMethod<TForm1>("FormShow", &TForm1::FormShow)}};
    return info;
  }
  const ClassInfo& GetClassInfo() const override { return StaticClassInfo(); }
  void FormShow(TComponent*) {}

  uib::TUIBDataBase* UIBDataBase1 = nullptr;
  zeos::TZConnection* ZConnection1 = nullptr;
};

template <class Read>
void readQuietly(Read&& read) {
  try {
    read();
  } catch (const EComponentError&) {
  } catch (const uib::EUIBError&) {
  } catch (const zeos::EZSQLException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  uib::RegisterClasses();
  zeos::RegisterClasses();
  hostlink::SetHostProgram("/nonexistent/fbconncheck-client-host");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  readQuietly([&] {
    TForm1 form;
    ReadDefinition(form, text, "TFORM1");
  });
  readQuietly([&] {
    uib::TUIBDataBase database(nullptr);
    ReadComponentDefinition(database, text, "TFORM1", "UIBDataBase1");
  });
  readQuietly([&] {
    zeos::TZConnection connection(nullptr);
    ReadComponentDefinition(connection, text, "TFORM1", "ZConnection1");
  });
  return 0;
}
