// The screen cursor as the non-visual layers see it. The GUI layer installs the real screen;
// without one (tests, command-line use) changes are only recorded.
#pragma once

#include <functional>

namespace classes {

enum class TCursor { crDefault, crSQLWait };

using CursorApplier = std::function<void(TCursor)>;

// Installs the function that shows a cursor on screen; returns the previous one.
CursorApplier SetCursorApplier(CursorApplier applier);
void SetScreenCursor(TCursor cursor);
TCursor ScreenCursor();

// Shows a cursor for its lifetime and then restores the one before, also when unwinding.
class TScopedCursor {
public:
  explicit TScopedCursor(TCursor cursor) : previous_(ScreenCursor()) { SetScreenCursor(cursor); }
  ~TScopedCursor() { SetScreenCursor(previous_); }
  TScopedCursor(const TScopedCursor&) = delete;
  TScopedCursor& operator=(const TScopedCursor&) = delete;

private:
  TCursor previous_;
};

}  // namespace classes
