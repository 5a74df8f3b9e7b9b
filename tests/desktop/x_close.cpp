// Kept apart from the tests: Xlib's macros (None, Bool, Status) clash with
// GoogleTest's names.
#include "x_close.h"

#include <X11/Xlib.h>

namespace {
// A window that went away meanwhile is the test's finding, not a reason for
// Xlib to end the test program.
int ignore_errors(::Display*, XErrorEvent*) { return 0; }
}  // namespace

bool send_window_close(const std::string& display, unsigned long window) {
  XSetErrorHandler(ignore_errors);
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return true;
}

namespace {
::Display* bystander_display = nullptr;
}

unsigned long take_focus_elsewhere(const std::string& display) {
  if (!bystander_display) bystander_display = XOpenDisplay(display.c_str());
  ::Display* d = bystander_display;
  if (!d) return 0;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
  XMapRaised(d, w);
  XSync(d, False);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  return w;
}

unsigned long focused_window(const std::string& display) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return 0;
  Window w = 0;
  int revert = 0;
  XGetInputFocus(d, &w, &revert);
  XCloseDisplay(d);
  return w;
}
