// Start-up as a person sees it: the program's sign-in screen against a bare web view of the same
// engine showing a static page, started in turns from this process and timed from the exec to the
// screen settled, by grabbing the screen (the X server's pixels of the window, every few
// milliseconds) and never by asking the process. A start is settled at its last change after
// which the window stays the same for 2 s; a change of a few pixels' width (a text caret's blink)
// is no change. Each start says when its window mapped, when it first showed more than one colour
// (its first paint), when it settled and whether it changed after that first paint; then, idle,
// the memory of its process tree: its own pages (private, in no other process) and its PSS. The
// window is then closed as a person closes it (WM_DELETE_WINDOW).
//
//   zolt_start_bench OUT_DIR PROGRAM BARE_VIEW [RUNS]   (through run-smoke.sh, on a virtual display)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../tests/process_tree.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kQuiet = std::chrono::seconds(2);       // unchanged this long: settled
constexpr auto kLimit = std::chrono::seconds(60);      // a start that never settles fails
constexpr auto kEvery = std::chrono::milliseconds(8);  // between two grabs
constexpr auto kIdle = std::chrono::seconds(2);        // after settling, before the memory is read
constexpr int kCaretWidth = 3;                         // a change this narrow is a caret's blink

double ms_since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - t0).count();
}

struct Start {
  double mapped = 0, first_paint = 0, settled = 0;
  int changes_after_paint = 0;  // changes of the picture after its first paint
  double own_mib = 0, pss_mib = 0;
};

// The largest mapped window on the screen at least `min` pixels wide and high (no window manager:
// the program's top-level window).
std::optional<std::pair<Window, XWindowAttributes>> largest_window(Display* d, int min) {
  Window root_back = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_back, &parent, &children, &n)) return std::nullopt;
  std::optional<std::pair<Window, XWindowAttributes>> best;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable || a.width < min ||
        a.height < min)
      continue;
    if (!best || long(a.width) * a.height > long(best->second.width) * best->second.height)
      best.emplace(children[i], a);
  }
  if (children) XFree(children);
  return best;
}

// The window's pixels as the screen shows them (the root window's, where the window lies).
std::vector<std::uint32_t> grab(Display* d, const XWindowAttributes& a) {
  std::vector<std::uint32_t> px;
  XImage* img =
      XGetImage(d, DefaultRootWindow(d), a.x, a.y, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (!img) return px;
  px.resize(std::size_t(a.width) * std::size_t(a.height));
  if (img->bits_per_pixel == 32) {
    for (int y = 0; y < a.height; ++y)
      std::memcpy(&px[std::size_t(y) * std::size_t(a.width)],
                  img->data + std::size_t(y) * std::size_t(img->bytes_per_line), std::size_t(a.width) * 4);
    for (auto& p : px) p &= 0xffffff;
  } else {
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x)
        px[std::size_t(y) * std::size_t(a.width) + std::size_t(x)] =
            std::uint32_t(XGetPixel(img, x, y)) & 0xffffff;
  }
  XDestroyImage(img);
  return px;
}

// Whether `b` differs from `a` by more than a caret's blink.
bool changed(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, int width) {
  if (a.size() != b.size()) return true;
  int x0 = width, x1 = -1;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) {
      const int x = int(i % std::size_t(width));
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      if (x1 - x0 + 1 > kCaretWidth) return true;
    }
  return false;
}

bool one_colour(const std::vector<std::uint32_t>& px) {
  return std::all_of(px.begin(), px.end(), [&](std::uint32_t p) { return p == px.front(); });
}

// WM_DELETE_WINDOW to the window, as a window manager sends it when the person closes it.
void ask_to_close(Display* d, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
}

std::optional<Start> run(Display* d, const std::vector<std::string>& command, std::string& why) {
  std::vector<char*> argv;
  std::vector<std::string> args = command;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const auto t0 = Clock::now();
  const int rc = posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    why = "could not start " + command[0] + ": " + std::strerror(rc);
    return std::nullopt;
  }
  auto end_it = [&] {
    if (auto w = largest_window(d, 0)) ask_to_close(d, w->first);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        ::kill(-pid, SIGKILL);  // what of its tree is left
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  };
  Start s;
  std::optional<XWindowAttributes> at;
  std::vector<std::uint32_t> last;
  Clock::time_point last_change{};
  bool painted = false;
  while (Clock::now() - t0 < kLimit) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      why = command[0] + " ended before its window settled";
      return std::nullopt;
    }
    if (!at) {
      if (auto w = largest_window(d, 200)) {
        at = w->second;
        s.mapped = ms_since(t0, Clock::now());
      }
    }
    if (at) {
      auto now_px = grab(d, *at);
      const auto t = Clock::now();
      if (!now_px.empty() && (last.empty() || changed(last, now_px, at->width))) {
        if (painted) ++s.changes_after_paint;
        if (!painted && !one_colour(now_px)) {
          painted = true;
          s.first_paint = ms_since(t0, t);
        }
        last = std::move(now_px);
        last_change = t;
        s.settled = ms_since(t0, t);
      } else if (painted && t - last_change >= kQuiet) {
        std::this_thread::sleep_for(kIdle);
        s.own_mib = double(shell_test::tree_own_kib(pid)) / 1024.0;
        s.pss_mib = double(shell_test::tree_pss_kib(pid)) / 1024.0;
        end_it();
        return s;
      }
    }
    std::this_thread::sleep_for(kEvery);
  }
  end_it();
  why = command[0] + " did not settle within " + std::to_string(kLimit.count()) + " s";
  return std::nullopt;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[(v.size() - 1) / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: zolt_start_bench OUT_DIR PROGRAM BARE_VIEW [RUNS]\n");
    return 2;
  }
  const std::string program = argv[2], bare = argv[3];
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 10;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "bench: no X display\n");
    return 1;
  }
  // A window of the start before may close between the listing and the look at it: that window is
  // skipped (its call fails), not the run ended as Xlib's own handler would.
  XSetErrorHandler([](Display*, XErrorEvent* e) {
    if (e->error_code == BadWindow || e->error_code == BadMatch || e->error_code == BadDrawable) return 0;
    std::fprintf(stderr, "bench: X error %d\n", int(e->error_code));
    std::exit(1);
  });
  // The program starts signed out in a data folder of its own, the same folder every start.
  const std::vector<std::string> zolt = {program};
  const std::vector<std::string> anchor = {bare, "--stay"};
  std::vector<Start> ours, theirs;
  std::string why;
  // One start of each first, not counted: the files they read are then in the page cache for both.
  for (int i = -1; i < runs; ++i) {
    auto b = run(d, anchor, why);
    if (!b) break;
    auto z = run(d, zolt, why);
    if (!z) break;
    if (i < 0) continue;
    std::printf(
        "start %d: the program %.0f ms (mapped %.0f, first paint %.0f, %d change(s) after it, own pages "
        "%.1f MiB, PSS %.1f MiB); the bare view %.0f ms (mapped %.0f, first paint %.0f, %d change(s) after "
        "it, own pages %.1f MiB, PSS %.1f MiB)\n",
        i + 1, z->settled, z->mapped, z->first_paint, z->changes_after_paint, z->own_mib, z->pss_mib,
        b->settled, b->mapped, b->first_paint, b->changes_after_paint, b->own_mib, b->pss_mib);
    std::fflush(stdout);
    ours.push_back(*z);
    theirs.push_back(*b);
  }
  XCloseDisplay(d);
  if (int(ours.size()) != runs) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    return 1;
  }
  auto of = [](const std::vector<Start>& v, double Start::*f) {
    std::vector<double> out;
    for (const auto& s : v) out.push_back(s.*f);
    return median(out);
  };
  const double z = of(ours, &Start::settled), b = of(theirs, &Start::settled);
  const int shifted =
      int(std::count_if(ours.begin(), ours.end(), [](const Start& s) { return s.changes_after_paint > 0; }));
  const int bare_shifted = int(
      std::count_if(theirs.begin(), theirs.end(), [](const Start& s) { return s.changes_after_paint > 0; }));
  std::printf(
      "timing: settled sign-in screen median %.0f ms, bare view median %.0f ms, over %d interleaved starts\n",
      z, b, runs);
  std::printf("timing: the sign-in screen against the bare view x%.2f\n", b > 0 ? z / b : 0.0);
  std::printf("timing: mapped median %.0f ms against %.0f ms; first paint median %.0f ms against %.0f ms\n",
              of(ours, &Start::mapped), of(theirs, &Start::mapped), of(ours, &Start::first_paint),
              of(theirs, &Start::first_paint));
  std::printf("layout: starts whose screen changed after its first paint: %d of %d (the bare view: %d)\n",
              shifted, runs, bare_shifted);
  std::printf(
      "memory: idle sign-in screen, process tree's own pages median %.1f MiB (PSS %.1f MiB); bare view %.1f "
      "MiB (PSS %.1f MiB); difference +%.1f MiB own pages, +%.1f MiB PSS\n",
      of(ours, &Start::own_mib), of(ours, &Start::pss_mib), of(theirs, &Start::own_mib),
      of(theirs, &Start::pss_mib), of(ours, &Start::own_mib) - of(theirs, &Start::own_mib),
      of(ours, &Start::pss_mib) - of(theirs, &Start::pss_mib));
  return 0;
}
