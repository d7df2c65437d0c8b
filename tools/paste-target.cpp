// paste-target: a small X client to paste into. It opens a window, takes the input
// focus, prints "ready" and, on Ctrl+V, fetches the CLIPBOARD as UTF8_STRING, prints
// the text on a line of its own and exits. Exits with status 1 when no paste comes
// within the given number of seconds (default 10).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "paste-target: cannot open the display\n");
    return 1;
  }
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0xffffff);
  XSelectInput(d, w, KeyPressMask | StructureNotifyMask);
  XMapRaised(d, w);
  XEvent event;
  do XWindowEvent(d, w, StructureNotifyMask, &event);
  while (event.type != MapNotify);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);

  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom property = XInternAtom(d, "PASTE_TARGET", False);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!XPending(d)) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, 100);
      continue;
    }
    XNextEvent(d, &event);
    if (event.type == KeyPress && (event.xkey.state & ControlMask) && XLookupKeysym(&event.xkey, 0) == XK_v) {
      XConvertSelection(d, clipboard, utf8, property, w, event.xkey.time);
    } else if (event.type == SelectionNotify) {
      if (event.xselection.property == None) continue;
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(d, w, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count, &after, &data);
      std::printf("%s\n", data ? std::string(reinterpret_cast<char*>(data), count).c_str() : "");
      if (data) XFree(data);
      XCloseDisplay(d);
      return 0;
    }
  }
  XCloseDisplay(d);
  return 1;
}
