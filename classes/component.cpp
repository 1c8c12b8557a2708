/*
 * Looks published members up along the chain of parent classes, keeps the two-way links between
 * owners and owned components, and maps class names to their descriptions. A component joins its
 * owner's list on construction and leaves it on destruction, which keeps owner_ and components_ in
 * step. The registry has its own mutex; the component tree has none, so one thread at a time may
 * change it.
 */
#include "classes/component.h"

#include <algorithm>
#include <mutex>

namespace classes {

// The search starts at the derived class, so a property redeclared there hides its parent's.
const PropertyInfo* ClassInfo::findProperty(std::string_view propertyName) const {
  for (const ClassInfo* info = this; info; info = info->parent) {
    for (const auto& property : info->properties) {
      if (property.name == propertyName) return &property;
    }
  }
  return nullptr;
}

const std::function<bool(TComponent&, TComponent*)>* ClassInfo::findField(std::string_view fieldName) const {
  for (const ClassInfo* info = this; info; info = info->parent) {
    if (auto it = info->fields.find(fieldName); it != info->fields.end()) return &it->second;
  }
  return nullptr;
}

const std::function<TNotifyEvent(TComponent&)>* ClassInfo::findMethod(std::string_view methodName) const {
  for (const ClassInfo* info = this; info; info = info->parent) {
    if (auto it = info->methods.find(methodName); it != info->methods.end()) return &it->second;
  }
  return nullptr;
}

TComponent::TComponent(TComponent* owner) {
  if (owner) owner->insertComponent(this);
}

TComponent::~TComponent() {
  DestroyComponents();
  if (owner_) owner_->removeComponent(this);
}

void TComponent::DestroyComponents() {
  // The back is read afresh each round because every delete shrinks the vector, which would
  // invalidate an iterator.
  while (!components_.empty()) {
    TComponent* last = components_.back();
    delete last;  // its destructor removes it from components_
  }
}

void TComponent::SetName(std::string name) {
  // An empty name skips the check, so several siblings may stay unnamed.
  if (owner_ && !name.empty()) {
    if (TComponent* other = owner_->FindComponent(name); other && other != this) {
      throw EComponentError("A component named " + name + " already exists");
    }
  }
  name_ = std::move(name);
}

TComponent* TComponent::FindComponent(std::string_view name) const {
  auto it = std::find_if(components_.begin(), components_.end(), [&](const TComponent* c) { return c->name_ == name; });
  return it == components_.end() ? nullptr : *it;
}

const ClassInfo& TComponent::StaticClassInfo() {
  static const ClassInfo info{
      .name = "TComponent",
      .parent = nullptr,
      .create = {},
      .properties = {{.name = "Name", .kind = PropertyKind::String, .set = [](TComponent& c, const PropertyValue& v) {
                        c.SetName(std::get<std::string>(v));
                      }}}};
  return info;
}

void TComponent::insertComponent(TComponent* child) {
  child->owner_ = this;
  components_.push_back(child);
}

void TComponent::removeComponent(TComponent* child) {
  std::erase(components_, child);
  child->owner_ = nullptr;
}

namespace {
struct Registry {
  std::mutex mutex;
  std::map<std::string, const ClassInfo*, std::less<>> classes;
};
Registry& registry() {
  static Registry instance;
  return instance;
}
}  // namespace

void RegisterClass(const ClassInfo& info) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Only the address is kept, so the info must outlive the registry's use of it; registering a
  // name again replaces the earlier entry.
  r.classes[info.name] = &info;
}

const ClassInfo* FindClass(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.classes.find(name);
  return it == r.classes.end() ? nullptr : it->second;
}

}  // namespace classes
