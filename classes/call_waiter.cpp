/*
 * Holds the waiter in an unlocked function-local static, empty at first, so both functions belong
 * on one thread.
 */
#include "classes/call_waiter.h"

#include <utility>

namespace classes {

namespace {
CallWaiter& waiter() {
  static CallWaiter instance;
  return instance;
}
}  // namespace

CallWaiter SetCallWaiter(CallWaiter next) {
  return std::exchange(waiter(), std::move(next));
}

const CallWaiter& InstalledCallWaiter() {
  return waiter();
}

}  // namespace classes
