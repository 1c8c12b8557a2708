// Component model shared by every layer: ownership, published properties and a class registry.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace classes {

// The one exception type of this layer: bad component definitions, unknown classes, bad values.
class EComponentError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TComponent;
struct ClassInfo;

using TNotifyEvent = std::function<void(TComponent* sender)>;
using TStrings = std::vector<std::string>;

enum class PropertyKind { Integer, String, Boolean, Enumeration, Strings, Event };

using PropertyValue = std::variant<std::int64_t, std::string, bool, TStrings, TNotifyEvent>;

struct PropertyInfo {
  std::string name;
  PropertyKind kind;
  // Accepted identifiers of an enumeration property.
  std::vector<std::string> enumValues;
  std::int64_t minValue = INT32_MIN;
  std::int64_t maxValue = INT32_MAX;
  // May throw to refuse a value; the reader adds which component and property it was.
  std::function<void(TComponent&, const PropertyValue&)> set;
};

// Published members of a class. Fields and methods are what a stored definition may bind to
// by name, as a form binds its child components and its event handlers.
struct ClassInfo {
  std::string name;
  const ClassInfo* parent = nullptr;
  std::function<TComponent*(TComponent* owner)> create;  // empty for classes not created by name
  std::vector<PropertyInfo> properties;
  // Returns false when the component has the wrong class for the field.
  std::map<std::string, std::function<bool(TComponent& self, TComponent* value)>, std::less<>> fields;
  std::map<std::string, std::function<TNotifyEvent(TComponent& self)>, std::less<>> methods;

  const PropertyInfo* findProperty(std::string_view propertyName) const;
  const std::function<bool(TComponent&, TComponent*)>* findField(std::string_view fieldName) const;
  const std::function<TNotifyEvent(TComponent&)>* findMethod(std::string_view methodName) const;
};

// An owner destroys the components it owns, the most recently created first.
class TComponent {
public:
  explicit TComponent(TComponent* owner);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  const std::string& Name() const { return name_; }
  void SetName(std::string name);
  TComponent* Owner() const { return owner_; }
  const std::vector<TComponent*>& Components() const { return components_; }
  TComponent* FindComponent(std::string_view name) const;

  static const ClassInfo& StaticClassInfo();
  virtual const ClassInfo& GetClassInfo() const { return StaticClassInfo(); }
  const std::string& ClassName() const { return GetClassInfo().name; }

  // Called once all properties of a stored definition have been read.
  virtual void Loaded() {}

protected:
  // Destroys the owned components now, the most recently created first. An owner whose own
  // state its components still use while they are destroyed calls this from its destructor.
  void DestroyComponents();

private:
  void insertComponent(TComponent* child);
  void removeComponent(TComponent* child);

  TComponent* owner_ = nullptr;
  std::string name_;
  std::vector<TComponent*> components_;
};

// Classes that a stored definition may name.
void RegisterClass(const ClassInfo& info);
const ClassInfo* FindClass(std::string_view name);

}  // namespace classes
