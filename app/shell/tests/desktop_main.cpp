// The window as a program of the desktop, in the real window over the loopback test server,
// headless: its icon on the X window; the title counting bob's unread texts and clearing when the
// chat is read; the urgency hint set by a text that arrives while another window has the focus
// (and not by one while the window has it), cleared when it has it again; the file dialog opening
// in the person's Downloads folder (user-dirs.dirs), then in the folder of the file last chosen;
// and the window's size and place, moved and resized, closed and reopened, back in place, a place
// off every screen brought back onto one, and a maximised window maximised again. Each reopening
// is a new process of this test (the engine starts once a process), in the same data folder.
//
//   zolt_shell_desktop OUT_DIR ZOLT_PROGRAM   (run by run-smoke.sh on a virtual display)
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "desktop.hpp"
#include "driving.hpp"
#include "shell.hpp"
#include "shell_probe.hpp"
#include "shell_server.hpp"

// After Qt: Xlib's macros clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace {

using shell_test::check;
namespace fs = std::filesystem;

constexpr auto kWait = std::chrono::seconds(60);
std::string out_dir;
std::string phase;
const QRect kPlaced(100, 80, 700, 860);

fs::path home() {
  return fs::path(std::getenv("HOME"));
}

/* ---------- the UI thread and the page, from the driving thread ---------- */

template <class F>
auto on_ui(F work) -> decltype(work()) {
  using R = decltype(work());
  auto done = std::make_shared<std::promise<R>>();
  auto value = done->get_future();
  QMetaObject::invokeMethod(
      qApp, [done, work] { done->set_value(work()); }, Qt::QueuedConnection);
  if (value.wait_for(kWait) != std::future_status::ready)
    throw std::runtime_error("the UI thread did not answer");
  return value.get();
}

QString js(QWebEngineView* view, const QString& script) {
  return shell_test::run_script(view, script, kWait);
}

// Waits (generously) until `ready` holds; false when it never did.
bool until(const std::function<bool()>& ready) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

/* ---------- the X window as the desktop sees it ---------- */

struct XView {
  Display* display = XOpenDisplay(nullptr);
  ~XView() {
    if (display) XCloseDisplay(display);
  }
  std::string name(unsigned long window) {
    if (!display) return "(no display)";
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &n, &after,
                           &data) == Success &&
        data) {
      out.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    return out;
  }
  // The number of 32-bit items of the window's _NET_WM_ICON (the icon a task bar draws).
  unsigned long icon_items(unsigned long window) {
    if (!display) return 0;
    const Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, icon, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &n, &after,
                           &data) != Success)
      return 0;
    if (data) XFree(data);
    return n;
  }
};

/* ---------- bob, a device of this process ---------- */

using Bob = shell_test::ClientDevice;

std::atomic<int> notified{0};

/* ---------- the file dialog ---------- */

// The window's file dialog once it is open.
QFileDialog* open_dialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible() && d->objectName() == "zolt-file-dialog")
      return d;
  return nullptr;
}

// Asks the page for a file; checks the folder the dialog opens in, then picks `pick` (or cancels).
void pick_file(QWebEngineView* view, const fs::path& expected, const std::string& what,
               const std::optional<fs::path>& pick) {
  js(view,
     QStringLiteral(
         "window.__pick = null; zoltTest.invoke('attachment_pick').then("
         "(v) => { window.__pick = JSON.stringify(v); }, (e) => { window.__pick = 'error ' + e; }); ''"));
  QString folder;
  const bool opened = until([&] {
    folder = on_ui([] {
      QFileDialog* d = open_dialog();
      return d ? d->directory().absolutePath() : QString();
    });
    return !folder.isEmpty();
  });
  check(opened, "the file dialog opened (" + what + ")");
  check(folder.toStdString() == expected.string(), "the file dialog opens in " + what + ": " +
                                                       folder.toStdString() + " (expected " +
                                                       expected.string() + ")");
  on_ui([pick] {
    if (QFileDialog* d = open_dialog()) {
      if (pick) {
        // The dialog fills its name field from selectFile only while the field has no focus.
        if (QWidget* typing = d->focusWidget()) typing->clearFocus();
        d->selectFile(QString::fromStdString(pick->string()));
        static_cast<QDialog*>(d)->accept();  // the dialog's own accept (Open)
      } else {
        d->reject();
      }
    }
    return 0;
  });
  check(until([] { return on_ui([] { return open_dialog() == nullptr; }); }), "the file dialog closed");
  QString answer;
  until([&] { return !(answer = js(view, QStringLiteral("window.__pick || ''"))).isEmpty(); });
  check(pick ? answer.contains(QString::fromStdString(pick->filename().string())) : answer == "null",
        "the page has the dialog's answer: " + answer.toStdString());
}

/* ---------- the reactions drawn by this engine ---------- */

double luminance(QRgb p) {
  auto ch = [](int v) {
    const double c = v / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * ch(qRed(p)) + 0.7152 * ch(qGreen(p)) + 0.0722 * ch(qBlue(p));
}

// The quick reactions of a bubble's menu, each seen on the menu's black in the window's own
// picture: enough of its pixels stand out from the button's corner by 3:1 at least.
void check_reactions(QWebEngineView* view) {
  until([&] {
    return js(view, "document.querySelectorAll('#msgs li[data-id]').length >= 3 ? 'ok' : ''") == "ok";
  });
  const QString rects =
      js(view, QStringLiteral("(() => { const li = [...document.querySelectorAll('#msgs "
                              "li[data-id]')].at(-1); if (!li) return '';"
                              " const r = li.getBoundingClientRect();"
                              " li.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: "
                              "true, clientX: r.left + 20,"
                              " clientY: r.top + r.height / 2, button: 2 })); return 'asked'; })()"));
  check(rects == "asked", "a bubble's menu asked for");
  QString got;
  until([&] {
    got = js(view,
             QStringLiteral(
                 "(() => { const q = [...document.querySelectorAll('#ctx .quick .q')].slice(0, 6);"
                 " return q.length === 6 ? JSON.stringify(q.map((b) => { const r = b.getBoundingClientRect();"
                 " return [b.textContent, r.left, r.top, r.width, r.height]; })) : ''; })()"));
    return !got.isEmpty();
  });
  check(!got.isEmpty(), "the menu's quick reactions are drawn");
  if (got.isEmpty()) return;
  const auto buttons = nlohmann::json::parse(got.toStdString());
  // How many pixels of each button stand out in a picture of the window.
  QImage img;
  std::vector<int> seen;
  const auto look = [&] {
    img = on_ui([view] { return view->grab().toImage().convertToFormat(QImage::Format_RGB32); });
    const double scale = img.width() / double(on_ui([view] { return view->width(); }));
    seen.clear();
    for (const auto& b : buttons) {
      const QRect r(int(b[1].get<double>() * scale), int(b[2].get<double>() * scale),
                    int(b[3].get<double>() * scale), int(b[4].get<double>() * scale));
      const double ground = luminance(img.pixel(r.topLeft()));
      int n = 0;
      for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
          const double l = luminance(img.pixel(x, y));
          if ((std::max(l, ground) + 0.05) / (std::min(l, ground) + 0.05) >= 3) ++n;
        }
      seen.push_back(n);
    }
    return std::all_of(seen.begin(), seen.end(), [](int n) { return n >= 20; });
  };
  // The menu is in the page before the engine has painted its glyphs: a busy machine paints later.
  until(look);
  for (std::size_t i = 0; i < buttons.size(); ++i)
    check(seen[i] >= 20, buttons[i][0].get<std::string>() +
                             " of the quick reactions is seen on its ground (" + std::to_string(seen[i]) +
                             " pixels stand out)");
  img.save(QString::fromStdString(out_dir + "/reactions.png"));
  js(view, QStringLiteral("zoltTest.closeContext(); ''"));
}

/* ---------- the phases ---------- */

void sign_in_form(QWebEngineView* view) {
  until([&] { return js(view, "document.getElementById('si-user') ? 'ok' : ''") == "ok"; });
  js(view,
     "zoltTest.$('si-user').value = 'alice'; zoltTest.$('si-pass').value = 'alice-password';"
     " zoltTest.$('si-go').click(); ''");
  check(
      until([&] { return js(view, "zoltTest.$('main').classList.contains('hidden') ? '' : 'ok'") == "ok"; }),
      "alice signed in");
}

bool active(QWebEngineView* view) {
  return on_ui([view] { return view->isActiveWindow(); });
}

// The first run: icon, title, urgency, dialogs; then the window moved, resized and closed.
void first_run(QWebEngineView* view) {
  XView x;
  const unsigned long win = on_ui([view] { return static_cast<unsigned long>(view->winId()); });
  check(on_ui([view] { return !view->windowIcon().availableSizes().isEmpty(); }),
        "the window has the program's icon");
  // 48x48: 2 + 48 * 48 items at least.
  check(x.icon_items(win) >= 2 + 48 * 48,
        "the X window carries the icon (_NET_WM_ICON, " + std::to_string(x.icon_items(win)) + " items)");
  check(x.name(win) == "ZOLT", "the window's title is \"ZOLT\": " + x.name(win));

  sign_in_form(view);
  Bob bob(fs::path(out_dir) / "bob", kWait);
  bob.call("sign_in",
           {{"home", "zolt.test"}, {"username", "bob"}, {"password", "bob-password"}, {"label", "Desk"}});
  const std::string conv = nlohmann::json::parse(
      bob.call("start_conversation", {{"accounts", {"alice@zolt.test"}}, {"title", ""}}));
  auto text = [&](const std::string& t) { bob.call("send_text", {{"conversation", conv}, {"text", t}}); };

  // A text while the window has the focus: no urgency.
  on_ui([view] {
    view->activateWindow();
    return 0;
  });
  check(until([&] { return active(view); }), "the window has the focus");
  text("one");
  check(until([&] { return notified.load() >= 1; }), "the first text was told (zolt://notified)");
  check(until([&] { return x.name(win) == "ZOLT (1)"; }),
        "one unread: the title says \"ZOLT (1)\": " + x.name(win));
  check(!on_ui([view] { return shell::desktop::is_urgent(view); }),
        "no urgency hint while the window has the focus");

  // Another window takes the focus; two texts more.
  auto* other = on_ui([] {
    auto* w = new QWidget();
    w->setWindowTitle(QStringLiteral("another program"));
    w->setGeometry(900, 700, 200, 150);
    w->show();
    w->activateWindow();
    return w;
  });
  check(until([&] { return !active(view); }), "another window has the focus");
  text("two");
  text("three");
  check(until([&] { return notified.load() >= 3; }), "both texts were told");
  check(until([&] { return x.name(win) == "ZOLT (3)"; }),
        "three unread: the title says \"ZOLT (3)\": " + x.name(win));
  check(until([&] { return on_ui([view] { return shell::desktop::is_urgent(view); }); }),
        "a text while the window has no focus sets its urgency hint (WM_HINTS)");
  on_ui([view, other] {
    other->close();
    other->deleteLater();
    view->activateWindow();
    return 0;
  });
  check(until([&] { return active(view); }), "the window has the focus again");
  check(until([&] { return !on_ui([view] { return shell::desktop::is_urgent(view); }); }),
        "the urgency hint is cleared with the focus");
  js(view, QStringLiteral("zoltTest.openConv('%1'); ''").arg(QString::fromStdString(conv)));
  check(until([&] { return x.name(win) == "ZOLT"; }),
        "the chat read: the title is \"ZOLT\" again: " + x.name(win));
  check_reactions(view);

  // The dialogs: the Downloads folder of user-dirs.dirs, then the folder of the file chosen.
  const fs::path elsewhere = home() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "note.txt") << "hello";
  pick_file(view, home() / "Fetched", "the person's Downloads folder", elsewhere / "note.txt");
  pick_file(view, elsewhere, "the folder of the file last chosen", std::nullopt);

  on_ui([view] {
    view->showNormal();
    view->setGeometry(kPlaced);
    return 0;
  });
  check(until([&] { return on_ui([view] { return view->geometry() == kPlaced; }); }),
        "the window moved and resized");
}

std::string rect(const QRect& r) {
  return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
         std::to_string(r.height());
}

void drive(QWebEngineView* view) {
  try {
    if (phase == "first") {
      first_run(view);
    } else if (phase == "reopen") {
      const QRect at = on_ui([view] { return view->geometry(); });
      check(at == kPlaced,
            "reopened where it was closed: " + rect(at) + " (closed at " + rect(kPlaced) + ")");
      pick_file(view, home() / "elsewhere", "the folder last chosen, after a restart", std::nullopt);
      on_ui([view] {
        view->move(3000, 2600);
        return 0;
      });
      until([&] { return on_ui([view] { return view->pos() == QPoint(3000, 2600); }); });
    } else if (phase == "offscreen") {
      const auto [at, area] = on_ui([view] {
        return std::pair(view->frameGeometry(), QGuiApplication::primaryScreen()->availableGeometry());
      });
      check(area.contains(at), "closed off every screen, reopened on one: " + rect(at) + " in " + rect(area));
      check(at.size() == kPlaced.size(), "with its size: " + rect(at));
      on_ui([view] {
        view->showMaximized();
        return 0;
      });
      until([&] { return on_ui([view] { return view->isMaximized(); }); });
    } else if (phase == "maximised") {
      check(on_ui([view] { return view->isMaximized(); }), "closed maximised, reopened maximised");
    }
  } catch (const std::exception& e) {
    check(false, e.what());
  }
  QMetaObject::invokeMethod(
      view, [view] { view->close(); }, Qt::QueuedConnection);
}

void on_loaded(QWebEngineView* view) {
  static bool once = false;
  if (once) return;
  once = true;
  std::thread([view] { drive(view); }).detach();
}

// The next phase, a process of its own in the same data folder and home.
int next_phase(const char* self, const char* program, const char* name) {
  std::string self_path = fs::read_symlink("/proc/self/exe").string();
  std::string out = out_dir, prog = program, ph = name;
  char* args[] = {self_path.data(), out.data(), prog.data(), ph.data(), nullptr};
  (void)self;
  pid_t pid = 0;
  if (posix_spawn(&pid, self_path.c_str(), nullptr, nullptr, args, environ) != 0) return 1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto out = shell_test::out_dir_arg(argc, argv, "zolt_shell_desktop");
  if (!out) return 2;
  out_dir = *out;
  phase = argc > 3 ? argv[3] : "first";
  if (phase == "first") {
    // The person's Downloads folder, named by user-dirs.dirs as the desktop writes it.
    fs::create_directories(home() / ".config");
    fs::create_directories(home() / "Fetched");
    std::ofstream(home() / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    auto server = shell_test::serve({"--account", "alice@zolt.test:alice-password", "--account",
                                     "bob@zolt.test:bob-password", "--exit-with-parent"});
    if (!server) return 1;
    shell::Probe probe;
    probe.loaded = on_loaded;
    probe.delivering = [](const QString& name, const QString&) {
      if (name == QStringLiteral("zolt://notified")) ++notified;
    };
    int status = shell_test::run_window(argv[0], probe);
    std::printf("%d passed, %d failed (first run)\n", shell_test::passes, shell_test::failures);
    for (const char* next : {"reopen", "offscreen", "maximised"}) {
      std::fflush(stdout);
      if (next_phase(argv[0], argv[2], next) != 0) status = 1;
    }
    return status != 0 || shell_test::failures != 0 ? 1 : 0;
  }
  shell::Probe probe;
  probe.loaded = on_loaded;
  const int status = shell_test::run_window(argv[0], probe);
  std::printf("%d passed, %d failed (%s)\n", shell_test::passes, shell_test::failures, phase.c_str());
  return status != 0 || shell_test::failures != 0 ? 1 : 0;
}
