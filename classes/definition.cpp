#include "classes/definition.h"

#include <cerrno>
#include <cstdlib>

#include "classes/glib_ptr.h"

namespace classes {

std::optional<std::string> FindResourceText(std::string_view resourceName) {
  std::string path(kResourceRoot);
  path += resourceName;
  GBytesPtr bytes(g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return std::string(data, size);
}

namespace {

struct GroupHeader {
  std::string name;
  std::string className;
};

class DefinitionReader {
public:
  DefinitionReader(TComponent& root, std::string_view definitionName) : root_(root), definition_(definitionName) {}

  void read(std::string_view text) {
    GKeyFilePtr file(g_key_file_new());
    ErrorSlot error;
    if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, error.out())) {
      fail("", "", "", std::string("cannot be parsed: ") + error.message());
    }
    gsize groupCount = 0;
    GStrvPtr groups(g_key_file_get_groups(file.get(), &groupCount));
    if (groupCount == 0) fail("", "", "", "defines no component");

    const GroupHeader rootHeader = parseHeader(groups.get()[0]);
    if (rootHeader.className != root_.ClassName()) {
      fail(rootHeader.name, "", rootHeader.className,
           "defines class " + rootHeader.className + " but the component is a " + root_.ClassName());
    }
    root_.SetName(rootHeader.name);
    readProperties(file.get(), groups.get()[0], root_, rootHeader.name);

    std::vector<TComponent*> created;
    for (gsize i = 1; i < groupCount; ++i) {
      created.push_back(createOwned(file.get(), groups.get()[i]));
    }
    for (TComponent* component : created) component->Loaded();
    root_.Loaded();
  }

private:
  [[noreturn]] void fail(const std::string& component, const std::string& property, const std::string& value,
                         const std::string& reason) const {
    std::string message = "Definition " + definition_;
    if (!component.empty()) message += ", component " + component;
    if (!property.empty()) message += ", property " + property;
    if (!value.empty() || !property.empty()) message += ", value \"" + value + "\"";
    message += ": " + reason;
    throw EComponentError(message);
  }

  GroupHeader parseHeader(const std::string& group) const {
    const auto colon = group.find(':');
    if (colon == std::string::npos) fail(group, "", "", "the group header must read \"Name: Class\"");
    auto trim = [](std::string s) {
      const auto first = s.find_first_not_of(" \t");
      const auto last = s.find_last_not_of(" \t");
      return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
    };
    GroupHeader header{trim(group.substr(0, colon)), trim(group.substr(colon + 1))};
    if (header.name.empty() || header.className.empty()) {
      fail(group, "", "", "the group header must read \"Name: Class\"");
    }
    return header;
  }

  TComponent* createOwned(GKeyFile* file, const char* group) {
    const GroupHeader header = parseHeader(group);
    const ClassInfo* info = FindClass(header.className);
    if (!info || !info->create) fail(header.name, "", header.className, "unknown class " + header.className);
    if (root_.FindComponent(header.name)) fail(header.name, "", "", "the name is used twice");

    TComponent* component = info->create(&root_);  // owned by root from here on
    component->SetName(header.name);
    if (const auto* field = root_.GetClassInfo().findField(header.name)) {
      if (!(*field)(root_, component)) {
        fail(header.name, "", header.className, "class " + header.className + " does not fit the published field");
      }
    }
    readProperties(file, group, *component, header.name);
    return component;
  }

  void readProperties(GKeyFile* file, const char* group, TComponent& component, const std::string& componentName) {
    gsize keyCount = 0;
    GStrvPtr keys(g_key_file_get_keys(file, group, &keyCount, nullptr));
    for (gsize i = 0; i < keyCount; ++i) {
      const std::string key = keys.get()[i];
      GCharPtr raw(g_key_file_get_value(file, group, key.c_str(), nullptr));
      const std::string rawValue = raw ? raw.get() : "";
      const PropertyInfo* property = component.GetClassInfo().findProperty(key);
      if (!property || key == "Name") {
        fail(componentName, key, rawValue, "class " + component.ClassName() + " has no such property");
      }
      PropertyValue value = convert(file, group, *property, componentName, rawValue);
      try {
        property->set(component, value);
      } catch (const std::exception& e) {
        fail(componentName, key, rawValue, e.what());
      }
    }
  }

  PropertyValue convert(GKeyFile* file, const char* group, const PropertyInfo& property, const std::string& componentName,
                        const std::string& rawValue) {
    const char* key = property.name.c_str();
    ErrorSlot error;
    switch (property.kind) {
      case PropertyKind::Integer: {
        // g_key_file_get_int64 accepts trailing garbage, so parse strictly here.
        errno = 0;
        char* end = nullptr;
        const long long number = std::strtoll(rawValue.c_str(), &end, 10);
        if (rawValue.empty() || *end != '\0' || errno == ERANGE) {
          fail(componentName, property.name, rawValue, "an integer is expected");
        }
        if (number < property.minValue || number > property.maxValue) {
          fail(componentName, property.name, rawValue,
               "out of range " + std::to_string(property.minValue) + ".." + std::to_string(property.maxValue));
        }
        return static_cast<std::int64_t>(number);
      }
      case PropertyKind::Boolean: {
        const gboolean flag = g_key_file_get_boolean(file, group, key, error.out());
        if (error) fail(componentName, property.name, rawValue, "true or false is expected");
        return flag != FALSE;
      }
      case PropertyKind::String: {
        GCharPtr text(g_key_file_get_string(file, group, key, error.out()));
        if (error) fail(componentName, property.name, rawValue, error.message());
        return std::string(text.get());
      }
      case PropertyKind::Strings: {
        gsize count = 0;
        GStrvPtr list(g_key_file_get_string_list(file, group, key, &count, error.out()));
        if (error) fail(componentName, property.name, rawValue, error.message());
        TStrings lines;
        for (gsize i = 0; i < count; ++i) lines.emplace_back(list.get()[i]);
        return lines;
      }
      case PropertyKind::Enumeration: {
        for (const auto& identifier : property.enumValues) {
          if (identifier == rawValue) return rawValue;
        }
        std::string accepted;
        for (const auto& identifier : property.enumValues) accepted += (accepted.empty() ? "" : ", ") + identifier;
        fail(componentName, property.name, rawValue, "one of " + accepted + " is expected");
      }
      case PropertyKind::Event: {
        const auto* method = root_.GetClassInfo().findMethod(rawValue);
        if (!method) {
          fail(componentName, property.name, rawValue, "class " + root_.ClassName() + " has no published method " + rawValue);
        }
        return (*method)(root_);
      }
    }
    fail(componentName, property.name, rawValue, "unsupported property kind");
  }

  TComponent& root_;
  std::string definition_;
};

}  // namespace

void ReadDefinition(TComponent& root, std::string_view text, std::string_view definitionName) {
  DefinitionReader(root, definitionName).read(text);
}

}  // namespace classes
