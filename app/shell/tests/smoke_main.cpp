// The real window shell, headless: the page boots to the sign-in screen, the bridge answers
// `status`, navigation and requests off the application's origin are refused, a second start of
// the program, through another path of the data folder (a link), hands its arguments to this
// one, a development host on that folder is refused, and the screenshot shows the sign-in card.
// The data folder is the user's alone; run as root, another user ("nobody") can neither take the
// single-instance socket first nor reach the running program; screen capture waits for the
// person's answer.
// Past the first update check's time, this build (no update key, no channel named) has asked no
// update server: every https connection would go through a proxy that only notes what it is asked.
//
//   zolt_shell_smoke OUT_DIR ZOLT_PROGRAM [ZOLT_DEVHOST]   (without the host, its step is skipped)
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/calls/flags.hpp"
#include "app/lib/config.hpp"
#include "app/updates/updates.hpp"
#include "process_tree.hpp"
#include "shell.hpp"
#include "shell_probe.hpp"
#include "zolt_client/state/state_file.hpp"

namespace {

using shell_test::check;
using shell_test::finish;
using shell_test::kTries;
using shell_test::poll;

std::string out_dir;
std::string program;
std::string devhost;
int second_start_steps = 0;  // the hand-over seen and the second process ended
const auto started = std::chrono::steady_clock::now();
std::filesystem::path data_dir;
bool page_loaded = false;
bool intruder_heard = false;
QWebEngineView* the_view = nullptr;

// The share of pixels of the sign-in card's bright parts (button, wordmark) and whether the
// picture holds more than one colour. A loaded machine can hand over the window's frames late, so
// the picture is taken again (every 250 ms, for at most 20 s) until it shows the card.
void check_screenshot(QWebEngineView* view, std::function<void()> next, int tries = 80) {
  QImage img = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
  std::size_t bright = 0, total = 0;
  QRgb first = img.isNull() ? 0 : img.pixel(0, 0);
  bool uniform = true;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      QRgb p = img.pixel(x, y);
      uniform = uniform && p == first;
      if (qGray(p) > 170) ++bright;
      ++total;
    }
  double share = total ? double(bright) / double(total) : 0;
  const bool card = share > 0.003 && share < 0.2;
  if (!card && tries > 1) {
    QTimer::singleShot(250, view,
                       [view, next = std::move(next), tries] { check_screenshot(view, next, tries - 1); });
    return;
  }
  img.save(QString::fromStdString(out_dir + "/signin.png"));
  check(!img.isNull() && img.width() >= 360 && img.height() >= 520, "screenshot has the window's size");
  check(!uniform, "screenshot is not blank");
  check(card, "screenshot shows the sign-in card (bright share " + std::to_string(share) + ")");
  next();
}

/* ---------- no update server asked ---------- */

// A proxy that answers nobody and keeps the first line of each request it gets (for https, the
// CONNECT naming the server).
class NotingProxy {
 public:
  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        timeval limit{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buf[512];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        std::string line = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("(nothing)");
        line = line.substr(0, line.find('\r'));
        ::close(c);
        std::lock_guard lock(mutex_);
        asked_.push_back(line);
      }
    }).detach();
    return true;
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> asked_;
};
NotingProxy proxy;

// Once the first automatic check's time has passed with a margin: the update section's status says
// why there are none, and nothing asked for the update server.
void check_no_update_server(QWebEngineView* view, std::function<void()> next) {
  const auto due = app::updates::kFirstCheck + std::chrono::seconds(5);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      due - (std::chrono::steady_clock::now() - started));
  QTimer::singleShot(std::max<long long>(0, left.count()), view, [view, next] {
    view->page()->runJavaScript(
        QStringLiteral("window.__upd = ''; __ZOLT__.invoke('update_status').then(s => window.__upd = s.state "
                       "+ ': ' + s.reason,"
                       " e => window.__upd = 'ERR ' + e);"));
    poll(view, QStringLiteral("window.__upd"), kTries, [next](QString upd) {
      check(upd == QStringLiteral("disabled: Updates are off in development builds."),
            "a build without the update key has its updates off: " + upd.toStdString());
      std::string asked;
      for (const auto& line : proxy.asked()) asked += " [" + line + "]";
      check(asked.find("updates.zolt.example") == std::string::npos,
            "no update server was asked for in the first check's time:" + asked);
      next();
    });
  });
}

/* ---------- a voice note in the window ---------- */

// A click of the person at a point of the page: the engine takes it as a user's gesture, as
// playing sound wants.
void click_at(QWebEngineView* view, QPointF at) {
  QWidget* target = view->focusProxy() ? view->focusProxy() : view;
  const QPointF global = target->mapToGlobal(at);
  QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(target, &press);
  QApplication::sendEvent(target, &release);
}

// Records a short voice note from the (fake) microphone the window's policy grants the page, keeps
// it for review, and plays it back in the review player.
void voice_note(QWebEngineView* view, std::function<void()> next) {
  view->page()->runJavaScript(QStringLiteral(
      "window.__note = ''; zoltTest.show('signin', false); zoltTest.show('main', true); "
      "zoltTest.setCurrent('smoke-note');"
      "zoltTest.$('main').classList.add('chatting'); zoltTest.$('chat').classList.add('has');"
      "zoltTest.noteStart(false, 'locked').then(() => new Promise((r) => setTimeout(r, 1500)))"
      ".then(() => zoltTest.noteStopForReview()).then(() => {"
      "  const b = document.querySelector('#note-review .vplay'); const rec = zoltTest.noteRec();"
      "  if (!b || !rec || !rec.result) { window.__note = 'ERR nothing recorded: ' + "
      "[...document.querySelectorAll('#msgs li.sys')].map((l) => l.textContent).join(' / '); return; }"
      "  const r = b.getBoundingClientRect();"
      "  window.__note = [rec.result.type, rec.result.file.size, rec.result.dur, "
      "rec.result.wave ? 'wave' : 'none', r.x + r.width / 2, r.y + r.height / 2].join(' ');"
      "}, (e) => { window.__note = 'ERR ' + e; });"));
  poll(view, QStringLiteral("window.__note"), kTries, [view, next](QString got) {
    const QStringList f = got.split(QLatin1Char(' '));
    const bool recorded = f.size() == 6 && f[0].startsWith(QStringLiteral("audio/")) &&
                          f[1].toLongLong() > 0 && f[2].toLongLong() >= 1000 &&
                          f[3] == QStringLiteral("wave");
    check(recorded, "a voice note is recorded in the window: " + got.toStdString());
    if (!recorded) {
      next();
      return;
    }
    click_at(view, QPointF(f[4].toDouble(), f[5].toDouble()));
    poll(
        view,
        QStringLiteral(
            "(document.querySelector('#note-review .vplay') || {}).textContent === '\u275A\u275A' ? 'playing'"
            " : (document.querySelector('#note-review .unplayable') ? 'unplayable' : '')"),
        kTries, [view, next](QString played) {
          check(played == QStringLiteral("playing"), "the recorded note plays back: " + played.toStdString());
          view->page()->runJavaScript(
              QStringLiteral("zoltTest.noteFinish(false); zoltTest.setCurrent(null); zoltTest.show('main', "
                             "false); zoltTest.show('signin', true);"));
          QTimer::singleShot(200, view, next);
        });
  });
}

/* ---------- the right button ---------- */

void right_click_at(QWebEngineView* view, QPointF at) {
  QWidget* target = view->focusProxy() ? view->focusProxy() : view;
  const QPointF global = target->mapToGlobal(at);
  QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::RightButton, Qt::RightButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::RightButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(target, &press);
  QApplication::sendEvent(target, &release);
}

// The menus open in the window: their action texts without the accelerator marks, " | " between
// menus; every one is closed.
QString take_menus() {
  QStringList menus;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* menu = qobject_cast<QMenu*>(w);
    if (!menu || !menu->isVisible()) continue;
    QStringList texts;
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) texts << a->text().remove(QLatin1Char('&'));
    menus << texts.join(QLatin1Char(','));
    menu->close();
  }
  return menus.join(QStringLiteral(" | "));
}

// Right-clicks off any of the page's own menus: on the sign-in screen's ground no menu opens (the
// engine's Back, Reload, Save page and View page source are not the program's), in the user name
// field the text field's Cut, Copy and Paste.
void right_button(QWebEngineView* view, std::function<void()> next) {
  view->page()->runJavaScript(
      QStringLiteral(
          "window.__ctx = 0; document.addEventListener('contextmenu', () => { window.__ctx++; }, true);"
          "(r => [r.x + r.width / 2, r.y + r.height / 2].join(' "
          "'))(document.getElementById('si-user').getBoundingClientRect())"),
      [view, next](const QVariant& field) {
        right_click_at(view, QPointF(12, 12));
        poll(view, QStringLiteral("window.__ctx > 0 ? 'seen' : ''"), kTries,
             [view, next, field](QString seen) {
               check(seen == QStringLiteral("seen"), "the page hears the right button");
               // The engine's menu would open within moments of the page hearing the click.
               QTimer::singleShot(800, view, [view, next, field] {
                 const QString menus = take_menus();
                 check(menus.isEmpty(),
                       "a right-click on the page's ground opens no menu: " + menus.toStdString());
                 const QStringList at = field.toString().split(QLatin1Char(' '));
                 right_click_at(view, QPointF(at.value(0).toDouble(), at.value(1).toDouble()));
                 auto wait = std::make_shared<std::function<void(int)>>();
                 *wait = [view, next, wait](int tries) {
                   const QString menus = take_menus();
                   if (menus.isEmpty() && tries > 0) {
                     QTimer::singleShot(100, view, [wait, tries] { (*wait)(tries - 1); });
                     return;
                   }
                   check(menus == QStringLiteral("Cut,Copy,Paste"),
                         "a right-click in a text field offers Cut, Copy and Paste alone: " +
                             menus.toStdString());
                   next();
                 };
                 (*wait)(kTries);
               });
             });
      });
}

/* ---------- another local user ---------- */

const passwd* nobody() {
  return ::getuid() == 0 ? ::getpwnam("nobody") : nullptr;
}

void become(const passwd* pw) {
  if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(90);
}

// The addresses another user would try: the name in the abstract namespace the program once
// listened under, and the socket's path in this user's runtime folder.
sockaddr_un abstract_address() {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = shell::instance::server_name(::getuid(), data_dir);
  std::memcpy(a.sun_path + 1, name.data(), std::min(name.size(), sizeof a.sun_path - 2));
  return a;
}
socklen_t abstract_length() {
  const std::string name = shell::instance::server_name(::getuid(), data_dir);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}
sockaddr_un path_address() {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  const std::filesystem::path folder = run ? std::filesystem::path(run) / "zolt" : data_dir;
  const std::string path = (folder / (shell::instance::server_name(::getuid(), data_dir) + ".sock")).string();
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// Before the program starts: "nobody" binds both addresses it can and answers whatever comes.
// The program must still open its window and keep its own hand-over.
pid_t start_squatter() {
  const passwd* pw = nobody();
  if (!pw) return -1;
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const sockaddr_un aa = abstract_address();
  const socklen_t alen = abstract_length();
  const sockaddr_un pa = path_address();
  const pid_t pid = ::fork();
  if (pid == 0) {
    become(pw);
    const int a = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool abstract = ::bind(a, reinterpret_cast<const sockaddr*>(&aa), alen) == 0 && ::listen(a, 8) == 0;
    const int p = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool path = ::bind(p, reinterpret_cast<const sockaddr*>(&pa), sizeof pa) == 0;
    const char told[2] = {abstract ? 'a' : '-', path ? 'p' : '-'};
    (void)!::write(ready[1], told, 2);
    for (;;) {
      const int c = ::accept(a, nullptr, nullptr);
      if (c >= 0) ::close(c);
      if (c < 0) ::pause();
    }
  }
  ::close(ready[1]);
  char told[2] = {0, 0};
  (void)!::read(ready[0], told, 2);
  ::close(ready[0]);
  check(told[1] == '-', "another user cannot put a socket where the program listens");
  return pid;
}

// While the program runs: "nobody" tries both addresses and hands over whatever it reached.
void intruder(QWebEngineView* view, std::function<void()> next) {
  const passwd* pw = nobody();
  if (!pw) {
    std::printf("skip: another user's attempts need root\n");
    next();
    return;
  }
  // Everything the child needs is made before the fork: it only makes system calls.
  const std::string hand = shell::instance::encode({{"zolt", "--intruder"}, "/"});
  const sockaddr_un ways[2] = {abstract_address(), path_address()};
  const socklen_t lengths[2] = {abstract_length(), static_cast<socklen_t>(sizeof(sockaddr_un))};
  const pid_t pid = ::fork();
  if (pid == 0) {
    become(pw);
    bool path_reached = false;
    for (int way = 0; way < 2; ++way) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&ways[way]), lengths[way]) == 0) {
        path_reached = path_reached || way == 1;
        (void)!::write(fd, hand.data(), hand.size());
      }
      ::close(fd);
    }
    ::_exit(path_reached ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "another user cannot connect to the program's socket");
  // Whatever was sent would be handed over within moments.
  QTimer::singleShot(1500, view, [next] {
    check(!intruder_heard, "nothing another user sends reaches the program");
    next();
  });
}

void check_policy() {
  using F = QWebEnginePage::Feature;
  using shell::Decision;
  // During a call, as when screen sharing would matter most.
  app::calls::call_audio_active = true;
  check(shell::decide_feature(F::MediaAudioCapture) == Decision::allow &&
            shell::decide_feature(F::MediaVideoCapture) == Decision::allow &&
            shell::decide_feature(F::MediaAudioVideoCapture) == Decision::allow,
        "microphone and camera are granted");
  check(shell::decide_feature(F::MediaAudioCapture, false) == Decision::deny &&
            shell::decide_feature(F::MediaAudioVideoCapture, false) == Decision::deny,
        "microphone and camera are refused to any other origin");
  check(
      shell::decide_feature(F::DesktopVideoCapture) == Decision::ask &&
          shell::decide_feature(F::DesktopAudioVideoCapture) == Decision::ask &&
          shell::decide_feature(F::DesktopVideoCapture, false) == Decision::deny,
      "screen capture waits for the person's answer, also during a call, and is refused to any other origin");
  bool rest = true;
  for (F f : {F::Geolocation, F::Notifications, F::MouseLock})
    rest = rest && shell::decide_feature(f) == Decision::engine_default;
  check(rest, "the rest is left to the engine");
  app::calls::call_audio_active = false;
}

void check_data_folder() {
  struct stat st {};
  const bool ok = ::stat(data_dir.c_str(), &st) == 0 && (st.st_mode & 0777) == 0700;
  check(ok, "the data folder " + data_dir.string() + " is the user's alone");
}

// The environment of this run with the data folder named through a link to it.
QProcessEnvironment through_a_link() {
  const std::filesystem::path link = std::filesystem::path(out_dir) / "data-link";
  std::error_code ec;
  std::filesystem::remove(link, ec);
  std::filesystem::create_directory_symlink(data_dir.parent_path(), link, ec);
  check(!ec, "a link to the data folder's parent: " + ec.message());
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(link.string()));
  return env;
}

// A development host on this window's data folder (named through a link) is refused in words.
void devhost_refused(QWebEngineView* view, std::function<void()> next) {
  if (devhost.empty()) {
    std::printf("skip: no development host given\n");
    next();
    return;
  }
  auto* p = new QProcess(view);
  p->setProgram(QString::fromStdString(devhost));
  p->setProcessEnvironment(through_a_link());
  QObject::connect(p, &QProcess::finished, view, [p, next](int code, QProcess::ExitStatus how) {
    const std::string said = p->readAllStandardError().toStdString();
    const std::string out = p->readAllStandardOutput().toStdString();
    check(
        how == QProcess::NormalExit && code == 1 && out.empty(),
        "a development host on the window's folder ends at once: status " + std::to_string(code) + " " + out);
    check(said.find("ZOLT is already running with this data folder.") != std::string::npos,
          "and says why: " + said);
    p->deleteLater();
    next();
  });
  p->start();
}

void second_start(QWebEngineView* view) {
  auto* p = new QProcess(view);
  p->setProgram(QString::fromStdString(program));
  p->setProcessEnvironment(through_a_link());
  p->setArguments({QStringLiteral("--some-option"), QStringLiteral("/tmp/a file.txt")});
  p->setProcessChannelMode(QProcess::ForwardedChannels);
  QObject::connect(p, &QProcess::finished, view, [p, view](int code, QProcess::ExitStatus) {
    check(code == 0, "second start ends with status 0");
    p->deleteLater();
    if (++second_start_steps == 2) check_no_update_server(view, finish);
  });
  QObject::connect(p, &QProcess::errorOccurred, view, [p](QProcess::ProcessError e) {
    std::printf("second start: process error %d: %s\n", static_cast<int>(e),
                p->errorString().toUtf8().constData());
    std::fflush(stdout);
  });
  p->start();
  // The hand-over is checked by the probe; without it the run ends after a while.
  QTimer::singleShot(120000, view, [] {
    check(false, "second start handed over its arguments");
    finish();
  });
}

void on_loaded(QWebEngineView* view) {
  static bool once = false;
  if (once) return;
  once = true;
  page_loaded = true;
  check_data_folder();
  check_policy();
  std::printf("timing: start to the page loaded %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
  check(view->windowTitle() == QStringLiteral("ZOLT"), "window title");
  check(view->minimumSize() == QSize(360, 520), "minimum size");
  check(view->size() == QSize(1040, 720), "opens at 1040 x 720");
  const QString shown = QStringLiteral(
      "(document.getElementById('boot').classList.contains('hidden') &&"
      " !document.getElementById('signin').classList.contains('hidden')) ? 'signin' : ''");
  // Every 10 ms, so the time to the sign-in screen is not rounded up to the next 100 ms.
  poll(
      view, shown, kTries * 10,
      [view](QString s) {
        check(s == QStringLiteral("signin"), "page boots to the sign-in screen");
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        std::printf("timing: start to the sign-in screen %lld ms\n", static_cast<long long>(ms.count()));
        // Drawn without waiting for the backend: the shell said no session is kept here, and the
        // messenger's later modules and the call library were not read for it.
        view->page()->runJavaScript(
            QStringLiteral(
                "[document.querySelector('meta[name=\"zolt-start\"]')?.content,"
                " !!document.querySelector('script[src=\"teams.js\"]'), typeof LivekitClient].join(' ')"),
            [](const QVariant& v) {
              check(v.toString() == QStringLiteral("signed-out false undefined"),
                    "the sign-in screen comes before the status answer and the messenger's modules: " +
                        v.toString().toStdString());
            });
        view->page()->runJavaScript(QStringLiteral(
            "window.__st = ''; __ZOLT__.invoke('status').then(r => window.__st = JSON.stringify(r),"
            " e => window.__st = 'ERR ' + e);"
            "window.__nf = ''; __ZOLT__.invoke('Status').then(() => window.__nf = 'resolved', e => "
            "window.__nf = "
            "String(e) + ' | ' + e.code + ' | ' + e.text);"
            "window.__fetch = ''; fetch('http://127.0.0.1:9/x').then(() => window.__fetch = 'fetched',"
            " () => window.__fetch = 'blocked');"));
        poll(view, QStringLiteral("window.__st"), kTries, [view](QString st) {
          check(st.contains(QStringLiteral("\"signed_in\":false")),
                "bridge answers status: " + st.toStdString());
          poll(view, QStringLiteral("window.__nf"), kTries, [view](QString nf) {
            // the failure reads as its text, with the dispatcher's code beside it
            check(
                nf == QStringLiteral("Command Status not found | unknown_command | Command Status not found"),
                "unknown command rejected: " + nf.toStdString());
            poll(view, QStringLiteral("window.__fetch"), kTries, [view](QString f) {
              check(f == QStringLiteral("blocked"), "fetch off the origin refused");
              // A raw binary answer reaches the page as an ArrayBuffer, bytes unchanged.
              view->page()->runJavaScript(
                  QStringLiteral("window.__bin = ''; __ZOLT__.invoke('attachment_stage_bytes', {name: "
                                 "'b.bin', mime: '', data: "
                                 "'AP9oaQ=='}).then(s => __ZOLT__.invoke('attachment_staged_read', {token: "
                                 "s.token, offset: 0, len: "
                                 "10})).then(b => window.__bin = (b instanceof ArrayBuffer) ? Array.from(new "
                                 "Uint8Array(b)).join(',') "
                                 ": 'not binary: ' + JSON.stringify(b), e => window.__bin = 'ERR ' + e);"));
              poll(view, QStringLiteral("window.__bin"), kTries, [view](QString bin) {
                check(bin == QStringLiteral("0,255,104,105"),
                      "a binary answer arrives as its bytes: " + bin.toStdString());
                view->page()->runJavaScript(QStringLiteral(
                    "location.href = 'https://example.invalid/'; window.open('http://127.0.0.1:9/');"));
                QTimer::singleShot(700, view, [view] {
                  check(view->url().toString() == QStringLiteral("zolt://app/index.html"),
                        "navigation off the origin refused");
                  check_screenshot(view, [view] {
                    std::printf("memory: process tree PSS %.1f MiB\n",
                                double(shell_test::tree_pss_kib()) / 1024.0);
                    right_button(view, [view] {
                      voice_note(view, [view] {
                        intruder(view, [view] { devhost_refused(view, [view] { second_start(view); }); });
                      });
                    });
                  });
                });
              });
            });
          });
        });
      },
      10);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zolt_shell_smoke OUT_DIR ZOLT_PROGRAM [ZOLT_DEVHOST]\n");
    return 2;
  }
  out_dir = argv[1];
  program = argv[2];
  if (argc > 3) devhost = argv[3];
  data_dir = app::xdg_app_folder().value_or(zolt_client::default_data_dir("zolt"));
  const pid_t squatter = start_squatter();
  // Whatever the environment says about updates and proxies: this build's own choice, and every
  // https connection through the noting proxy.
  for (const char* name :
       {"ZOLT_UPDATES", "ZOLT_UPDATE_CHANNEL", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  if (!proxy.open()) {
    std::fprintf(stderr, "the noting proxy did not open\n");
    return 1;
  }
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* name : {"https_proxy", "HTTPS_PROXY"}) ::setenv(name, proxy_url.c_str(), 1);
  shell::Probe probe;
  probe.created = [](QWebEngineView* view) { the_view = view; };
  probe.loaded = on_loaded;
  probe.second_start = [](const shell::instance::Start& s) {
    if (s.args.size() == 2 && s.args[1] == "--intruder") {
      intruder_heard = true;
      return;
    }
    bool args = s.args.size() == 3 && s.args[1] == "--some-option" && s.args[2] == "/tmp/a file.txt";
    std::string seen;
    for (const auto& a : s.args) seen += " [" + a + "]";
    check(args, "second start handed over its arguments:" + seen);
    if (++second_start_steps == 2) check_no_update_server(the_view, finish);
  };
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  const int status = shell::run(qt_argc, qt_argv, &probe);
  if (squatter > 0) {
    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
  }
  if (!page_loaded) {
    check(false, "the window opened (another user's socket did not take the start)");
    std::printf("%d passed, %d failed\n", shell_test::passes, shell_test::failures);
    return 1;
  }
  return status;
}
