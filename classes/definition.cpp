/*
 * Turns key-file text into configured components. Both entry points use a short-lived
 * DefinitionReader: read fills the root from the first group and creates an owned component for
 * each later one, while readOwned applies a single later group to a component that already exists.
 * Either way a group's header is split and its class checked, then readProperties converts each
 * value by the property's kind and hands it to the setter. Loaded comes after the properties, and
 * faults in the definition end in fail, which throws.
 */
#include "classes/definition.h"

#include "common/glib_ptr.h"
#include "common/settings_text.h"

namespace classes {

std::optional<std::string> FindResourceText(std::string_view resourceName) {
  std::string path(kResourceRoot);
  path += resourceName;
  common::GBytesPtr bytes(g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  // Built from the size because resource data may contain zero bytes; the copy stays valid after
  // the GBytes reference is dropped on return.
  return std::string(data, size);
}

namespace {

// GLib's own text for a value it cannot read quotes the value.
constexpr const char* kNotText = "UTF-8 text is expected, with a backslash only in \\s, \\n, \\t, \\r, \\\\ or \\;";

struct GroupHeader {
  std::string name;
  std::string className;
};

class DefinitionReader {
public:
  DefinitionReader(TComponent& root, std::string_view definitionName) : root_(root), definition_(definitionName) {}

  void read(std::string_view text) {
    const common::GKeyFilePtr file = load(text);
    gsize groupCount = 0;
    common::GStrvPtr groups(g_key_file_get_groups(file.get(), &groupCount));
    if (groupCount == 0) fail("", "", "defines no component");

    const GroupHeader rootHeader = parseHeader(groups.get()[0]);
    requireClass(rootHeader, root_);
    root_.SetName(rootHeader.name);
    // The root's properties are set before any owned component exists, so a root setter cannot
    // rely on finding its children; work that needs them belongs in Loaded.
    readProperties(file.get(), groups.get()[0], root_, rootHeader.name);

    std::vector<TComponent*> created;
    for (gsize i = 1; i < groupCount; ++i) {
      created.push_back(createOwned(file.get(), groups.get()[i]));
    }
    // Held back until every group is read, so a Loaded override sees its siblings created and the
    // fields bound, whatever their order in the file. The root comes last and finds its children
    // already loaded.
    for (TComponent* component : created) component->Loaded();
    root_.Loaded();
  }

  // Here the root is the component itself, which need not belong to the definition's root.
  void readOwned(std::string_view text, std::string_view componentName) {
    const common::GKeyFilePtr file = load(text);
    gsize groupCount = 0;
    common::GStrvPtr groups(g_key_file_get_groups(file.get(), &groupCount));
    // Group 0 describes the definition's root and is passed over. Headers ahead of the match are
    // still parsed, so a malformed one fails the read before the wanted group is reached.
    for (gsize i = 1; i < groupCount; ++i) {
      const GroupHeader header = parseHeader(groups.get()[i]);
      if (header.name != componentName) continue;
      requireClass(header, root_);
      // The component keeps whatever name it already has; the header's name serves only for
      // matching and for messages.
      readProperties(file.get(), groups.get()[i], root_, header.name);
      root_.Loaded();
      return;
    }
    fail(std::string(componentName), "", "defines no such component");
  }

private:
  // A value is never quoted: a definition may hold a password, and a mistyped key or line may be one.
  [[noreturn]] void fail(const std::string& component, const std::string& property, const std::string& reason) const {
    // Empty parts are left out: with definition Form1 and no component or property, the text is
    // "Definition Form1: defines no component".
    std::string message = "Definition " + definition_;
    if (!component.empty()) message += ", component " + component;
    if (!property.empty()) message += ", property " + property;
    message += ": " + reason;
    throw EComponentError(message);
  }

  common::GKeyFilePtr load(std::string_view text) const {
    common::GKeyFilePtr file(g_key_file_new());
    // Not GLib's own text, which quotes the faulty line.
    if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
      fail("", "", "cannot be parsed: each line must be a [Name: Class] header, a key=value line or a comment");
    }
    return file;
  }

  void requireClass(const GroupHeader& header, const TComponent& component) const {
    // The names must be equal, so a subclass that reports its own class info is refused too.
    if (header.className != component.ClassName()) {
      fail(header.name, "", "defines class " + header.className + " but the component is a " + component.ClassName());
    }
  }

  // Splits at the first colon. For "Form1: TForm1" the colon is at index 5, which gives "Form1"
  // and " TForm1", the latter trimmed to "TForm1"; a second colon would stay in the class name.
  GroupHeader parseHeader(const std::string& group) const {
    const auto colon = group.find(':');
    if (colon == std::string::npos) fail(group, "", "the group header must read \"Name: Class\"");
    auto trim = [](std::string s) {
      const auto first = s.find_first_not_of(" \t");
      const auto last = s.find_last_not_of(" \t");
      return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
    };
    GroupHeader header{trim(group.substr(0, colon)), trim(group.substr(colon + 1))};
    if (header.name.empty() || header.className.empty()) {
      fail(group, "", "the group header must read \"Name: Class\"");
    }
    return header;
  }

  TComponent* createOwned(GKeyFile* file, const char* group) {
    const GroupHeader header = parseHeader(group);
    const ClassInfo* info = FindClass(header.className);
    if (!info || !info->create) fail(header.name, "", "unknown class " + header.className);
    // GLib merges groups with identical headers, so this catches one name under differing headers,
    // such as two classes. SetName would refuse it as well, but only after creation and without
    // naming the definition.
    if (root_.FindComponent(header.name)) fail(header.name, "", "the name is used twice");

    TComponent* component = info->create(&root_);  // owned by root from here on
    component->SetName(header.name);
    // A component without a matching field is accepted and can still be reached through
    // FindComponent. Binding precedes the properties, so a setter that goes through the root's
    // field already finds the component there.
    if (const auto* field = root_.GetClassInfo().findField(header.name)) {
      if (!(*field)(root_, component)) {
        fail(header.name, "", "class " + header.className + " does not fit the published field");
      }
    }
    readProperties(file, group, *component, header.name);
    return component;
  }

  void readProperties(GKeyFile* file, const char* group, TComponent& component, const std::string& componentName) {
    gsize keyCount = 0;
    common::GStrvPtr keys(g_key_file_get_keys(file, group, &keyCount, nullptr));
    for (gsize i = 0; i < keyCount; ++i) {
      const std::string key = keys.get()[i];
      common::GCharPtr raw(g_key_file_get_value(file, group, key.c_str(), nullptr));
      const std::string rawValue = raw ? raw.get() : "";
      const PropertyInfo* property = component.GetClassInfo().findProperty(key);
      // Name is a published property, but it comes from the header alone: a key could otherwise
      // rename the component after its field was bound and its name checked for duplicates.
      if (!property || key == "Name") {
        fail(componentName, key, "class " + component.ClassName() + " has no such property");
      }
      // Conversion stays outside the try block, since its failures already carry the full context
      // and would otherwise be wrapped twice.
      PropertyValue value = convert(file, group, *property, componentName, rawValue);
      try {
        property->set(component, value);
      } catch (const std::exception& e) {
        // The setter's text is passed on as it is, so setters must not quote the value in what
        // they throw.
        fail(componentName, key, e.what());
      }
    }
  }

  PropertyValue convert(GKeyFile* file, const char* group, const PropertyInfo& property,
                        const std::string& componentName, const std::string& rawValue) {
    const char* key = property.name.c_str();
    common::ErrorSlot error;
    switch (property.kind) {
      case PropertyKind::Integer: {
        // Not g_key_file_get_int64, which takes trailing text: the same rule as every layer's.
        const auto number = common::ParseInteger(rawValue, property.minValue, property.maxValue);
        if (!number) {
          fail(componentName, property.name,
               "a whole number from " + std::to_string(property.minValue) + " to " + std::to_string(property.maxValue) +
                   " is expected");
        }
        return *number;
      }
      case PropertyKind::Boolean: {
        // The returned flag is FALSE on failure as well, so only the error slot tells a bad value
        // from a real false.
        const gboolean flag = g_key_file_get_boolean(file, group, key, error.out());
        if (error) fail(componentName, property.name, "true or false is expected");
        return flag != FALSE;
      }
      case PropertyKind::String: {
        common::GCharPtr text(g_key_file_get_string(file, group, key, error.out()));
        if (error) fail(componentName, property.name, kNotText);
        return std::string(text.get());
      }
      case PropertyKind::Strings: {
        gsize count = 0;
        // The key ends at the first equals sign and the list splits at semicolons:
        // "Params=sql_dialect=3;lc_ctype=UTF8;" gives the two entries "sql_dialect=3" and
        // "lc_ctype=UTF8".
        common::GStrvPtr list(g_key_file_get_string_list(file, group, key, &count, error.out()));
        if (error) fail(componentName, property.name, kNotText);
        TStrings lines;
        for (gsize i = 0; i < count; ++i) lines.emplace_back(list.get()[i]);
        return lines;
      }
      case PropertyKind::Enumeration: {
        for (const auto& identifier : property.enumValues) {
          // Compared with case, on the raw text; the setter receives the identifier as a string,
          // not an index.
          if (identifier == rawValue) return rawValue;
        }
        std::string accepted;
        for (const auto& identifier : property.enumValues) accepted += (accepted.empty() ? "" : ", ") + identifier;
        fail(componentName, property.name, "one of " + accepted + " is expected");
      }
      case PropertyKind::Event: {
        // Looked up on the root, not on the component that has the event: an owned component's
        // handler is a method of the form around it.
        const auto* method = root_.GetClassInfo().findMethod(rawValue);
        if (!method) {
          fail(componentName, property.name, "class " + root_.ClassName() + " has no such published method");
        }
        return (*method)(root_);
      }
    }
    // Reached only by a kind outside the cases above; fail does not return, so no value is needed
    // here.
    fail(componentName, property.name, "unsupported property kind");
  }

  // The component being set up itself when readOwned runs, which is why events then bind to its
  // own methods.
  TComponent& root_;
  std::string definition_;
};

}  // namespace

// Nothing is rolled back on a throw: root keeps the properties already set and still owns the
// components created before the fault.
void ReadDefinition(TComponent& root, std::string_view text, std::string_view definitionName) {
  DefinitionReader(root, definitionName).read(text);
}

void ReadComponentDefinition(TComponent& component, std::string_view text, std::string_view definitionName,
                             std::string_view componentName) {
  DefinitionReader(component, definitionName).readOwned(text, componentName);
}

}  // namespace classes
