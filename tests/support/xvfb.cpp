/*
 * Starts X servers for tests, and finds, measures, drives and captures the windows on them. The
 * server object runs Xvfb as a child and yields the display name that the helpers take. Some
 * helpers run a command-line tool with DISPLAY set and parse what it prints; close requests,
 * pings, cursor reads and the two map watchers open Xlib connections of their own. Windows are
 * passed as plain ids, so a window may be gone by the time a helper uses it.
 */
#include "support/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fbcc::test {
namespace {

using namespace std::chrono_literals;

std::string windowArg(WindowId window) {
  return std::to_string(window);
}

EnvOverrides displayEnv(const std::string& display) {
  return {{"DISPLAY", display}};
}

// Gives a program 30 seconds and throws unless it succeeds, so callers can parse the output
// without checking the status. The message names the program and its first argument, as in
// "xdotool getwindowname failed".
RunResult runChecked(const std::vector<std::string>& argv, const std::string& display, const std::string& input = {}) {
  RunResult r = run(argv, displayEnv(display), input, 30s);
  if (!r.ok()) throw std::runtime_error(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " failed: " + r.describe());
  return r;
}

}  // namespace

XvfbServer::XvfbServer(int dpi, int width, int height) {
  logDir_ = std::make_unique<TempDir>("fbcc-xvfb-");
  int fds[2];
  // O_CLOEXEC keeps both ends out of other children the test starts; Xvfb gets the write end
  // through passFds, as its fd 3.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  ChildProcess::Options options;
  options.stdoutFile = logDir_->path() / "xvfb.log";
  options.stderrFile = options.stdoutFile;
  options.passFds = {{3, fds[1]}};
  // Xvfb picks the first free display itself and writes its number to fd 3 once it is ready,
  // so two test binaries never race for one display. The parent-death signal ends it even when
  // the test binary crashes.
  try {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "--", "Xvfb", "-displayfd", "3", "-screen", "0",
                                 std::to_string(width) + "x" + std::to_string(height) + "x24", "-dpi",
                                 std::to_string(dpi), "-nolisten", "tcp", "-noreset"},
        options);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    // Neither end has been closed at this point, and the destructor does not run for a constructor
    // that throws.
    throw;
  }
  ::close(fds[1]);

  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // The number may arrive in pieces, so only the newline shows that it is whole. The short poll
  // inside lets the deadline of 15 seconds be noticed.
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    ssize_t k = ::read(fds[0], buf, sizeof buf);
    // End of file means that Xvfb ended without finishing its line. It can be seen only because
    // the parent has closed its own write end; otherwise a failed start would take the full 15
    // seconds.
    if (k <= 0) break;
    number.append(buf, static_cast<std::size_t>(k));
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  // "99" and a newline become "99" and then display ":99". An empty text, after a timeout or an
  // early end, or one with anything but digits counts as a failed start, and the server's log goes
  // into the message.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    process_.reset();
    throw std::runtime_error("Xvfb did not start: " + readFile(logDir_->path() / "xvfb.log"));
  }
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
  // The members are destroyed after this body, so the log directory still exists while Xvfb is
  // being stopped.
  if (process_) process_->stop(5s);
}

// ---------------------------------------------------------------------------------------------
std::vector<WindowId> findWindows(const std::string& display, const WindowQuery& query,
                                  std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = {"xdotool", "search"};
  if (query.onlyVisible) argv.push_back("--onlyvisible");
  // With several criteria xdotool accepts a window that meets any one of them; --all demands both
  // the name and the pid.
  if (query.nameRegex && query.pid) argv.push_back("--all");
  if (query.pid) {
    argv.push_back("--pid");
    argv.push_back(std::to_string(*query.pid));
  }
  if (query.nameRegex) {
    argv.push_back("--name");
    argv.push_back(*query.nameRegex);
  }
  // One whole search. xdotool walks the window tree with one request per window, and a window
  // destroyed in between (a box just dismissed) ends the walk with BadWindow: that search says
  // nothing either way, so it is made again. Exit status 1 with nothing said means "no match";
  // anything else is xdotool failing, which must not read as "no such window".
  const auto search = [&] {
    // The deadline bounds the repeats after BadWindow: a window tree that keeps changing for 10
    // seconds ends in an exception, not in an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      RunResult r = run(argv, displayEnv(display), {}, 10s);
      if (r.ok() || (r.exitCode() == 1 && r.out.empty() && r.err.empty())) return r.out;
      const bool windowVanished = r.exitCode() == 1 && r.err.find("BadWindow") != std::string::npos;
      if (!windowVanished || std::chrono::steady_clock::now() >= deadline)
        throw std::runtime_error("xdotool search failed: " + r.describe());
    }
  };
  std::vector<WindowId> found;
  // The search is repeated every 100 ms until it yields at least one id. `found` stays empty until
  // the round that ends the wait, so no id is collected twice by repeating. A timeout gives an
  // empty list, while a failing xdotool throws out of the wait.
  waitUntil(
      [&] {
        std::istringstream in(search());
        for (std::string line; std::getline(in, line);)
          if (!line.empty()) found.push_back(std::stoul(line));
        return !found.empty();
      },
      timeout, 100ms);
  return found;
}

std::vector<WindowId> findWindows(const std::string& display, const std::string& nameRegex,
                                  std::chrono::milliseconds timeout) {
  WindowQuery q;
  q.nameRegex = nameRegex;
  return findWindows(display, q, timeout);
}

std::vector<WindowId> findWindows(const std::string& display, pid_t pid, std::chrono::milliseconds timeout) {
  WindowQuery q;
  q.pid = pid;
  return findWindows(display, q, timeout);
}

struct WindowMaps::Connection {
  Display* dpy = nullptr;
};

WindowMaps::WindowMaps(const std::string& display) : connection_(std::make_unique<Connection>()) {
  connection_->dpy = XOpenDisplay(display.c_str());
  if (!connection_->dpy) throw std::runtime_error("cannot open display " + display);
  // On the root window this mask reports the mapping of its direct children, the top-level
  // windows. Those mapped earlier are not reported.
  XSelectInput(connection_->dpy, DefaultRootWindow(connection_->dpy), SubstructureNotifyMask);
  // The server has taken in the selection before the constructor returns, so a program started
  // afterwards cannot map a window unseen.
  XSync(connection_->dpy, False);
}

WindowMaps::~WindowMaps() {
  XCloseDisplay(connection_->dpy);
}

std::vector<WindowId> WindowMaps::mapped() {
  // The round trip makes every map the server has made so far arrive here first.
  XSync(connection_->dpy, False);
  // The list grows from call to call and keeps the order of mapping. A window mapped twice is in
  // it twice, and one that has since been destroyed stays.
  while (XPending(connection_->dpy) > 0) {
    XEvent event;
    XNextEvent(connection_->dpy, &event);
    if (event.type == MapNotify) mapped_.push_back(event.xmap.window);
  }
  return mapped_;
}

// Shared by the clock and its reader thread. `lock` guards only `mapped`; the display needs no
// lock because, once the thread runs, nobody else uses it until the thread is joined.
struct MapClock::State {
  Display* dpy = nullptr;
  int stop[2] = {-1, -1};  // a byte written to stop[1] ends the thread
  mutable std::mutex lock;
  std::map<WindowId, std::chrono::steady_clock::time_point> mapped;
  std::thread reader;
};

MapClock::MapClock(const std::string& display) : state_(std::make_unique<State>()) {
  state_->dpy = XOpenDisplay(display.c_str());
  if (!state_->dpy) throw std::runtime_error("cannot open display " + display);
  if (pipe2(state_->stop, O_CLOEXEC) != 0) {
    // The state holds a bare pointer that nothing else would close when the constructor throws.
    XCloseDisplay(state_->dpy);
    throw std::runtime_error("pipe2 failed");
  }
  // Selected and synced before the thread starts, so maps made after construction are seen and the
  // connection is not used from two threads.
  XSelectInput(state_->dpy, DefaultRootWindow(state_->dpy), SubstructureNotifyMask);
  XSync(state_->dpy, False);
  State* state = state_.get();
  state_->reader = std::thread([state] {
    for (;;) {
      // The queue is emptied before each poll: Xlib may already have read events from the socket
      // into its own queue, and poll would not wake for those.
      while (XPending(state->dpy) > 0) {
        XEvent event;
        XNextEvent(state->dpy, &event);
        if (event.type != MapNotify) continue;
        // Read before taking the lock, so that waiting for a caller of mappedAt() does not make
        // the time later.
        const auto now = std::chrono::steady_clock::now();
        const std::lock_guard<std::mutex> guard(state->lock);
        // A window mapped again replaces its earlier time, so the latest mapping is the one
        // reported.
        state->mapped[event.xmap.window] = now;
      }
      pollfd watched[2] = {{ConnectionNumber(state->dpy), POLLIN, 0}, {state->stop[0], POLLIN, 0}};
      // The wait has no timeout: an event or the stop byte ends it. An interrupting signal just
      // leads to another round.
      if (poll(watched, 2, -1) < 0 && errno != EINTR) return;
      if (watched[1].revents != 0) return;
    }
  });
}

MapClock::~MapClock() {
  const char byte = 0;
  [[maybe_unused]] const auto written = write(state_->stop[1], &byte, 1);
  // The byte wakes the reader from its poll. The pipe and the display may be closed only after the
  // join, as the thread uses both until it returns.
  state_->reader.join();
  close(state_->stop[0]);
  close(state_->stop[1]);
  XCloseDisplay(state_->dpy);
}

// Empty for a window that has not been mapped since the clock was made.
std::optional<std::chrono::steady_clock::time_point> MapClock::mappedAt(WindowId window) const {
  const std::lock_guard<std::mutex> guard(state_->lock);
  const auto found = state_->mapped.find(window);
  if (found == state_->mapped.end()) return std::nullopt;
  return found->second;
}

WindowGeometry geometry(const std::string& display, WindowId window) {
  RunResult r = runChecked({"xwininfo", "-id", windowArg(window)}, display);
  WindowGeometry g;
  int seen = 0;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // Reads the number behind a label; stoi skips the spaces between, so "  Width: 320" gives 320.
    // The match is case-sensitive, which keeps the line "Border width:" out.
    auto value = [&](const char* label, int& out) {
      auto pos = line.find(label);
      if (pos == std::string::npos) return;
      out = std::stoi(line.substr(pos + std::char_traits<char>::length(label)));
      ++seen;
    };
    value("Absolute upper-left X:", g.x);
    value("Absolute upper-left Y:", g.y);
    value("Width:", g.width);
    value("Height:", g.height);
  }
  // Each label has to be found once. A missing one would otherwise leave a field unset without
  // notice.
  if (seen != 4) throw std::runtime_error("unexpected xwininfo output: " + r.out);
  return g;
}

std::string windowName(const std::string& display, WindowId window) {
  RunResult r = runChecked({"xdotool", "getwindowname", windowArg(window)}, display);
  // Only the newline that xdotool adds is cut; the name itself is left as it is.
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// Empty when the window lacks the property; a failing xprop throws instead. Without the type the
// line reads NAME = value, and what follows the prefix is returned as xprop prints it, quotes
// around strings included.
std::optional<std::string> windowProperty(const std::string& display, WindowId window, const std::string& property) {
  RunResult r = runChecked({"xprop", "-id", windowArg(window), "-notype", property}, display);
  const std::string prefix = property + " = ";
  if (r.out.rfind(prefix, 0) != 0) return std::nullopt;  // "PROPERTY:  not found."
  std::string value = r.out.substr(prefix.size());
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

std::vector<std::pair<int, int>> iconSizes(const std::string& display, WindowId window) {
  // The large -len raises the limit on how much of the property xprop reads, so that big icons do
  // not cut off the ones after them.
  RunResult r = runChecked({"xprop", "-len", "67108864", "-id", windowArg(window), "_NET_WM_ICON"}, display);
  std::vector<std::pair<int, int>> sizes;
  // Each icon is announced by a heading such as "Icon (2 x 2):", which gives {2, 2}; the drawing
  // beneath it is skipped. The order is that of the property.
  static const std::regex kIcon(R"(Icon \((\d+) x (\d+)\))");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), kIcon), end; it != end; ++it)
    sizes.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
  return sizes;
}

void key(const std::string& display, WindowId window, const std::vector<std::string>& keys) {
  // Both commands go to one xdotool run: --sync waits until the window has the focus, and only
  // then are the keys sent. No window manager would give it the focus otherwise.
  std::vector<std::string> argv = {"xdotool", "windowfocus",      "--sync",  windowArg(window),
                                   "key",     "--clearmodifiers", "--delay", "30"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  runChecked(argv, display);
}

void typeText(const std::string& display, WindowId window, const std::string& text) {
  // The text goes in through standard input, so one that begins with a dash is not taken for an
  // option.
  runChecked({"xdotool", "windowfocus", "--sync", windowArg(window), "type", "--clearmodifiers", "--delay", "20",
              "--file", "-"},
             display, text);
}

namespace {

// An Xlib error handler is a plain function without a context argument, so it leaves the code in a
// variable shared by the whole process.
int lastXError = 0;
int recordXError(Display*, XErrorEvent* e) {
  lastXError = e->error_code;
  return 0;
}

// Sends a WM_PROTOCOLS message to the window, as a window manager does.
void sendProtocolMessage(Display* dpy, WindowId window, Atom protocol, long stamp, long extra = 0) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = static_cast<Window>(window);
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(protocol);
  ev.xclient.data.l[1] = stamp;
  ev.xclient.data.l[2] = extra;
  // With an empty event mask the server delivers the message to the client that created the
  // window, whatever events that client selected.
  XSendEvent(dpy, static_cast<Window>(window), False, NoEventMask, &ev);
}

}  // namespace

bool closeWindow(const std::string& display, WindowId window) {
  // Xvfb has no window manager to turn a close request into WM_DELETE_WINDOW, and xdotool's
  // windowclose destroys the window behind the program's back; so send the message ourselves.
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) throw std::runtime_error("cannot open display " + display);
  const Atom deleteWindow = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  // Xlib's default error handler ends the process, and a window that has just gone away is an
  // ordinary event in a test: collect the error instead.
  XSync(dpy, False);
  lastXError = 0;
  auto previous = XSetErrorHandler(recordXError);
  Atom* list = nullptr;
  int count = 0;
  bool supported = false;
  // Fails when the window has no such property or no longer exists; `supported` then stays false
  // and nothing is sent.
  if (XGetWMProtocols(dpy, static_cast<Window>(window), &list, &count)) {
    for (int i = 0; i < count; ++i) supported = supported || list[i] == deleteWindow;
    XFree(list);
  }
  if (supported) sendProtocolMessage(dpy, window, deleteWindow, CurrentTime);
  // Errors arrive later than the requests that cause them. This round trip brings them in while
  // recordXError is still installed; after the next line they would reach the earlier handler.
  XSync(dpy, False);
  XSetErrorHandler(previous);
  XCloseDisplay(dpy);
  // True says that the request was sent without an error, not that the window has closed: the
  // program may still refuse or ask its user.
  return supported && lastXError == 0;
}

bool answersPing(const std::string& display, WindowId window, std::chrono::milliseconds timeout) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) throw std::runtime_error("cannot open display " + display);
  const Window root = DefaultRootWindow(dpy);
  const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
  // A client answers by sending the message back to the root window, where a window manager
  // listens for substructure events; so does this helper.
  XSelectInput(dpy, root, SubstructureNotifyMask);
  static long serial = 0;
  // Each call in the process has its own stamp, 1001, 1002 and so on, so a late answer to an
  // earlier ping does not count for this one.
  const long stamp = 1000 + ++serial;
  sendProtocolMessage(dpy, window, ping, stamp, static_cast<long>(window));
  // poll looks at the socket only, so the message must leave Xlib's buffer before the wait begins.
  XFlush(dpy);

  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!answered) {
    // Events that Xlib has already queued are read before polling, since the socket would not
    // announce them again. Maps and other root events are passed over.
    while (!answered && XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      answered = event.type == ClientMessage && event.xclient.message_type == protocols &&
                 static_cast<Atom>(event.xclient.data.l[0]) == ping && event.xclient.data.l[1] == stamp;
    }
    // Worked out anew in each round, so unrelated events do not lengthen the wait. Less than a
    // millisecond left is cut to 0 and counts as over.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (answered || left.count() <= 0) break;
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
  XCloseDisplay(dpy);
  return answered;
}

unsigned long cursorOver(const std::string& display, WindowId window) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) throw std::runtime_error("cannot open display " + display);
  int eventBase = 0;
  int errorBase = 0;
  if (!XFixesQueryExtension(dpy, &eventBase, &errorBase)) {
    XCloseDisplay(dpy);
    throw std::runtime_error("the X server has no XFIXES extension");
  }
  // Puts the pointer 20 pixels right of and below the window's upper left corner, wherever it was
  // before, so that the cursor in force at that spot is shown.
  XWarpPointer(dpy, None, static_cast<Window>(window), 0, 0, 0, 0, 20, 20);
  XSync(dpy, False);
  XFixesCursorImage* image = XFixesGetCursorImage(dpy);
  // The serial number tells one cursor from another, so callers can compare two readings without
  // looking at pixels. 0 stands for no image.
  const unsigned long serial = image ? image->cursor_serial : 0;
  if (image) XFree(image);
  XCloseDisplay(dpy);
  return serial;
}

void screenshot(const std::string& display, WindowId window, const std::filesystem::path& png) {
  // The "png:" prefix fixes the format whatever the file's extension.
  runChecked({"import", "-window", windowArg(window), "png:" + png.string()}, display);
}

std::string windowPixels(const std::string& display, WindowId window) {
  // PPM is uncompressed and starts with the size, so two captures can be compared as strings and a
  // resized window differs too.
  return runChecked({"import", "-window", windowArg(window), "ppm:-"}, display).out;
}

}  // namespace fbcc::test
