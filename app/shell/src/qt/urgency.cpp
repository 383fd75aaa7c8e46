// The urgency hint through Xlib (Qt sets only the window manager's state, which needs a window
// manager to take it). Kept apart: Xlib's macros clash with Qt's names.
#include <QApplication>
#include <QGuiApplication>
#include <QWidget>

#include "desktop.hpp"

// After Qt: Xlib's macros clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace shell::desktop {

namespace {

Display* x_display() {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->display() : nullptr;
}

}  // namespace

void set_urgent(QWidget* window, bool on) {
  if (!window) return;
  if (on) QApplication::alert(window);
  Display* display = x_display();
  if (!display || !window->windowHandle()) return;
  const auto id = static_cast<Window>(window->winId());
  XWMHints* hints = XGetWMHints(display, id);
  XWMHints fresh{};
  XWMHints* use = hints ? hints : &fresh;
  const bool was = (use->flags & XUrgencyHint) != 0;
  if (was != on) {
    use->flags = on ? (use->flags | XUrgencyHint) : (use->flags & ~XUrgencyHint);
    XSetWMHints(display, id, use);
    XFlush(display);
  }
  if (hints) XFree(hints);
}

bool is_urgent(QWidget* window) {
  Display* display = x_display();
  if (!window || !display || !window->windowHandle()) return false;
  XWMHints* hints = XGetWMHints(display, static_cast<Window>(window->winId()));
  const bool on = hints && (hints->flags & XUrgencyHint) != 0;
  if (hints) XFree(hints);
  return on;
}

}  // namespace shell::desktop
