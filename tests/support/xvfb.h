// A private X server (Xvfb) for GUI tests, and helpers that look at and drive its windows with
// the real X tools (xdotool, xwininfo, xprop, ImageMagick's import).
//
// There is no window manager: windows keep the position they ask for, nothing decorates them,
// and focus moves only when a helper sets it (key() and typeText() do).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace fbcc::test {

class XvfbServer {
public:
  // Starts Xvfb on the first free display with one screen of width x height x 24 and the
  // given resolution. Throws std::runtime_error if it does not come up within 15 s.
  explicit XvfbServer(int dpi = 96, int width = 1920, int height = 1080);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N"
  const std::string& display() const { return display_; }
  // DISPLAY for a child process.
  EnvOverrides env() const { return {{"DISPLAY", display_}}; }

private:
  std::unique_ptr<TempDir> logDir_;
  std::unique_ptr<ChildProcess> process_;
  std::string display_;
};

using WindowId = unsigned long;

struct WindowQuery {
  std::optional<std::string> nameRegex;  // matched against the title (xdotool search --name)
  std::optional<pid_t> pid;              // _NET_WM_PID
  bool onlyVisible = true;               // mapped windows only (GTK keeps hidden helper windows)
};

// Polls xdotool search until a window matches every given criterion or `timeout` passes;
// empty on timeout. Throws std::runtime_error when xdotool fails (other than finding nothing).
std::vector<WindowId> findWindows(const std::string& display, const WindowQuery& query,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
std::vector<WindowId> findWindows(const std::string& display, const std::string& nameRegex,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
std::vector<WindowId> findWindows(const std::string& display, pid_t pid,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Every window mapped on the screen's root from its construction on, recorded by the X server
// for this connection as it happens: a window shown and gone again before anyone looked is still
// seen, also after the program that showed it has ended.
class WindowMaps {
public:
  explicit WindowMaps(const std::string& display);
  ~WindowMaps();
  WindowMaps(const WindowMaps&) = delete;
  WindowMaps& operator=(const WindowMaps&) = delete;

  // The windows mapped so far, in order, each as often as it was mapped.
  std::vector<WindowId> mapped();

private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
  std::vector<WindowId> mapped_;
};

// When each window on the screen's root was mapped, as the X server tells it: a thread of its own
// reads each map the moment it arrives, so the time a box appeared does not depend on how often a
// test looks, nor on how long a look takes on a loaded machine.
class MapClock {
public:
  explicit MapClock(const std::string& display);
  ~MapClock();
  MapClock(const MapClock&) = delete;
  MapClock& operator=(const MapClock&) = delete;

  // When `window` was last mapped; nothing if it has not been (or its map has not arrived yet).
  std::optional<std::chrono::steady_clock::time_point> mappedAt(WindowId window) const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

struct WindowGeometry {
  int x = 0;  // absolute upper-left corner on the screen
  int y = 0;
  int width = 0;
  int height = 0;
};
// From xwininfo -id. Throws if the window does not exist.
WindowGeometry geometry(const std::string& display, WindowId window);

// The title (_NET_WM_NAME, else WM_NAME) as UTF-8, from xdotool getwindowname.
std::string windowName(const std::string& display, WindowId window);

// xprop -id W -notype PROPERTY: the text after "PROPERTY = ", or nullopt when it is not set.
std::optional<std::string> windowProperty(const std::string& display, WindowId window, const std::string& property);

// The sizes of the images in _NET_WM_ICON (as listed by xprop), e.g. {{16,16},{48,48}};
// empty when the window has no icon.
std::vector<std::pair<int, int>> iconSizes(const std::string& display, WindowId window);

// Gives the window the input focus and presses the keys with XTEST, xdotool key syntax
// ("Return", "ctrl+a", "Tab"). Throws if xdotool fails.
void key(const std::string& display, WindowId window, const std::vector<std::string>& keys);
// Focuses the window and types the text; the text goes through xdotool's standard input, so it
// never appears in an argv.
void typeText(const std::string& display, WindowId window, const std::string& text);

// Asks the window to close as a window manager would: a WM_DELETE_WINDOW client message, which
// the program may handle or refuse. False if the window does not take part in WM_DELETE_WINDOW.
bool closeWindow(const std::string& display, WindowId window);

// Sends the window a _NET_WM_PING, as a window manager does to see whether a program still
// responds, and waits up to `timeout` for the answer.
bool answersPing(const std::string& display, WindowId window, std::chrono::milliseconds timeout);

// Moves the pointer over the window and returns the serial number of the cursor shown there:
// equal serials mean the same cursor shape.
unsigned long cursorOver(const std::string& display, WindowId window);

// Writes a PNG of the window's contents (import -window). Throws on failure.
void screenshot(const std::string& display, WindowId window, const std::filesystem::path& png);
// The window's pixels alone (binary PPM, no time stamp or other metadata), for telling whether
// two looks at it saw the same picture.
std::string windowPixels(const std::string& display, WindowId window);

}  // namespace fbcc::test
