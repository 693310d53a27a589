// vantrope-clipguard: while the marker file named by VX_GUARD_MARKER exists, clears CLIPBOARD
// and PRIMARY whenever the active window belongs to an office or PDF application, so that what
// is copied from a read-only copy there does not stay to be pasted elsewhere. It ends by itself
// at the first poll after the marker is gone; nothing else stops it.
//
// It writes one line to standard output and then lets go of it: "ready" once it watches the
// display, or why it could not start, so that the desktop can tell the two apart.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

// The process names (/proc/<pid>/comm) of the applications that show read-only copies, compared
// without regard to letter case: LibreOffice for the office kinds, the common PDF readers.
constexpr std::array<std::string_view, 12> kProtectedNames = {
    "soffice", "soffice.bin", "oosplash", "evince", "okular",   "atril",
    "xreader", "qpdfview",    "zathura",  "mupdf",  "mupdf-gl", "mupdf-x11",
};

constexpr std::chrono::milliseconds kPollInterval{150};

// A window gone between two requests is not worth dying for: every X error is dropped.
int ignore_error(Display*, XErrorEvent*) { return 0; }

// The first 32-bit item of a window's property, when it has one of that type.
std::optional<unsigned long> property_item(Display* display, Window window, Atom property,
                                           Atom type) {
  Atom actual_type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, property, 0, 1, False, type, &actual_type,
                                        &format, &items, &after, &data);
  std::optional<unsigned long> value;
  if (status == Success && actual_type == type && format == 32 && items == 1 && data != nullptr)
    value = *reinterpret_cast<unsigned long*>(data);
  if (data != nullptr) XFree(data);
  return value;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The name of process `pid`, or empty text when there is none.
std::string process_name(unsigned long pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

bool is_protected(const std::string& name) {
  const std::string key = lower(name);
  return std::find(kProtectedNames.begin(), kProtectedNames.end(), key) != kProtectedNames.end();
}

struct Atoms {
  Atom active_window;
  Atom wm_pid;
  Atom clipboard;
};

bool active_window_is_protected(Display* display, const Atoms& atoms) {
  const auto active =
      property_item(display, DefaultRootWindow(display), atoms.active_window, XA_WINDOW);
  if (!active || *active == None) return false;
  const auto pid = property_item(display, *active, atoms.wm_pid, XA_CARDINAL);
  return pid && *pid > 0 && is_protected(process_name(*pid));
}

// Takes the selection and drops it at once, as a client that clears it does: its owner lets go
// of the content and nobody holds any afterwards.
void clear_selection(Display* display, Window own, Atom selection) {
  const Window owner = XGetSelectionOwner(display, selection);
  if (owner == None) return;
  XSetSelectionOwner(display, selection, own, CurrentTime);
  XSetSelectionOwner(display, selection, None, CurrentTime);
}

// Requests that reach the guard's window in the instant it owns a selection get nothing.
void refuse_requests(Display* display) {
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != SelectionRequest) continue;
    const XSelectionRequestEvent& request = event.xselectionrequest;
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = None;
    reply.xselection.time = request.time;
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
  }
}

bool exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

// The one line of standard output, which is closed after it.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

}  // namespace

int main() {
  const char* marker = std::getenv("VX_GUARD_MARKER");
  if (marker == nullptr || *marker == '\0') {
    say("VX_GUARD_MARKER is not set");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    say(std::string("cannot open the X display \"") + XDisplayName(nullptr) + "\"");
    return 1;
  }
  XSetErrorHandler(ignore_error);
  const Atoms atoms{XInternAtom(display, "_NET_ACTIVE_WINDOW", False),
                    XInternAtom(display, "_NET_WM_PID", False),
                    XInternAtom(display, "CLIPBOARD", False)};
  // Never mapped: it only stands as the owner in the instant a selection is taken.
  const Window own = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSync(display, False);
  say("ready");

  while (exists(marker)) {
    if (active_window_is_protected(display, atoms)) {
      clear_selection(display, own, atoms.clipboard);
      clear_selection(display, own, XA_PRIMARY);
    }
    XSync(display, False);
    refuse_requests(display);
    std::this_thread::sleep_for(kPollInterval);
  }
  XCloseDisplay(display);
  return 0;
}
