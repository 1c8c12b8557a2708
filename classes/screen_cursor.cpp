#include "classes/screen_cursor.h"

#include <utility>

namespace classes {

namespace {
// The cursor belongs to the GUI thread, like every component.
CursorApplier& applier() {
  static CursorApplier instance;
  return instance;
}
TCursor current = TCursor::crDefault;
}  // namespace

CursorApplier SetCursorApplier(CursorApplier next) { return std::exchange(applier(), std::move(next)); }

void SetScreenCursor(TCursor cursor) {
  current = cursor;
  if (applier()) applier()(cursor);
}

TCursor ScreenCursor() { return current; }

}  // namespace classes
