// Helpers that describe published properties of a component class with their setters.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "classes/component.h"

namespace classes {

namespace detail {
// The checked downcast behind the setters and bindings below: a component of another class throws
// EComponentError with its name and the expected class, before any setter has run.
template <class T>
T& as(TComponent& component) {
  auto* typed = dynamic_cast<T*>(&component);
  if (!typed) throw EComponentError(component.Name() + " is not a " + T::StaticClassInfo().name);
  return *typed;
}
}  // namespace detail

template <class T>
std::function<TComponent*(TComponent*)> Creator() {
  return [](TComponent* owner) -> TComponent* { return new T(owner); };
}

// The bounds are carried as data and the lambda does not test them, so a value has to be checked
// against them before it is set. The default range is that of a 32-bit integer, which the cast to
// int below keeps unchanged.
template <class T, class Setter>
PropertyInfo IntegerProperty(std::string name, Setter setter, std::int64_t minValue = INT32_MIN,
                             std::int64_t maxValue = INT32_MAX) {
  return {.name = std::move(name),
          .kind = PropertyKind::Integer,
          .minValue = minValue,
          .maxValue = maxValue,
          .set = [setter](TComponent& c, const PropertyValue& v) {
            // std::get throws std::bad_variant_access when the value holds another alternative.
            // std::invoke lets the setter be a member function pointer or a callable that takes
            // the component first.
            std::invoke(setter, detail::as<T>(c), static_cast<int>(std::get<std::int64_t>(v)));
          }};
}

template <class T, class Setter>
PropertyInfo StringProperty(std::string name, Setter setter) {
  return {
      .name = std::move(name), .kind = PropertyKind::String, .set = [setter](TComponent& c, const PropertyValue& v) {
        std::invoke(setter, detail::as<T>(c), std::get<std::string>(v));
      }};
}

template <class T, class Setter>
PropertyInfo BooleanProperty(std::string name, Setter setter) {
  return {
      .name = std::move(name), .kind = PropertyKind::Boolean, .set = [setter](TComponent& c, const PropertyValue& v) {
        std::invoke(setter, detail::as<T>(c), std::get<bool>(v));
      }};
}

template <class T, class Setter>
PropertyInfo StringsProperty(std::string name, Setter setter) {
  return {
      .name = std::move(name), .kind = PropertyKind::Strings, .set = [setter](TComponent& c, const PropertyValue& v) {
        std::invoke(setter, detail::as<T>(c), std::get<TStrings>(v));
      }};
}

template <class T, class Setter>
PropertyInfo EventProperty(std::string name, Setter setter) {
  return {.name = std::move(name), .kind = PropertyKind::Event, .set = [setter](TComponent& c, const PropertyValue& v) {
            std::invoke(setter, detail::as<T>(c), std::get<TNotifyEvent>(v));
          }};
}

// An enumeration stored by identifier, such as poScreenCenter.
template <class E>
using EnumNames = std::vector<std::pair<std::string, E>>;

// The identifiers are copied for enumValues in the order of the list, and the lambda keeps its own
// copy of the pairs, so the caller's list need not outlive the description.
template <class T, class E, class Setter>
PropertyInfo EnumProperty(std::string name, const EnumNames<E>& names, Setter setter) {
  std::vector<std::string> identifiers;
  for (const auto& entry : names) identifiers.push_back(entry.first);
  return {.name = std::move(name),
          .kind = PropertyKind::Enumeration,
          .enumValues = std::move(identifiers),
          .set = [setter, names](TComponent& c, const PropertyValue& v) {
            // An enumeration value arrives as its identifier, not as a number. The match is exact,
            // case included, and the first matching pair wins; an identifier not in the list
            // throws and leaves the setter uncalled.
            const auto& identifier = std::get<std::string>(v);
            for (const auto& [id, value] : names) {
              if (id == identifier) {
                std::invoke(setter, detail::as<T>(c), value);
                return;
              }
            }
            throw EComponentError("unknown identifier " + identifier);
          }};
}

// Binds a published field of a form to the component of the same name.
template <class Owner, class Field>
std::pair<const std::string, std::function<bool(TComponent&, TComponent*)>> PublishedField(std::string name,
                                                                                           Field* Owner::*field) {
  return {std::move(name), [field](TComponent& self, TComponent* value) {
            // The cast gives null both for a null value and for a component of another class;
            // either way the field keeps what it had and the caller gets false.
            auto* typed = dynamic_cast<Field*>(value);
            if (!typed) return false;
            detail::as<Owner>(self).*field = typed;
            return true;
          }};
}

template <class Owner>
std::pair<const std::string, std::function<TNotifyEvent(TComponent&)>> PublishedMethod(
    std::string name, void (Owner::*method)(TComponent*)) {
  return {std::move(name), [method](TComponent& self) -> TNotifyEvent {
            // The class is checked once, when the method is bound. The handler then keeps a plain
            // pointer to the owner, so it must not be called after the owner is destroyed.
            Owner* owner = &detail::as<Owner>(self);
            return [owner, method](TComponent* sender) { (owner->*method)(sender); };
          }};
}

}  // namespace classes
