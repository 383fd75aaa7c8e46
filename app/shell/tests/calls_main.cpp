// The call screen in the real window over the loopback test server, headless. alice calls bob
// from their chat: the call library and its encryption worker load under the page's policy in
// this engine, the screen opens with its states and texts while the conference server (a listener
// that never answers the handshake) keeps it connecting, and hanging up returns to the chat. Once
// nothing listens there, a call fails with the connection text instead of hanging. In the call the
// engine's WebRTC reaches a STUN server on a local listener; before any call, after hanging up and
// after the failed call, every way of the page to it (tests/webrtc-ways.js of the page) is refused
// and the listener hears nothing.
//
//   zolt_shell_calls OUT_DIR ZOLT_PROGRAM   (run by run-smoke.sh on a virtual display)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "../../bench/bench_support.hpp"
#include "app/lib/app.hpp"
#include "app/lib/dispatch.hpp"
#include "app/lib/vault.hpp"
#include "shell.hpp"
#include "shell_probe.hpp"
#include "shell_server.hpp"
#include "zolt_testserver/launcher.hpp"

namespace {

using shell_test::check;
using shell_test::finish;
using shell_test::kTries;
using shell_test::poll;

std::string out_dir;
int conference_fd = -1;  // the listener standing in for the conference server
int conference_port = 0;

// A listener that takes connections into its backlog and never answers them: a conference server
// that does not finish the handshake.
bool open_conference() {
  conference_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (conference_fd < 0 || ::bind(conference_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(conference_fd, 16) != 0 ||
      ::getsockname(conference_fd, reinterpret_cast<sockaddr*>(&at), &len) != 0)
    return false;
  conference_port = ntohs(at.sin_port);
  return true;
}

class Silent : public app::Notifier {
 public:
  std::expected<void, std::string> notify(std::string_view, std::string_view, bool) override { return {}; }
};

// bob's device: signed in once, so that alice can start a conversation with him; it needs no
// sync loop, since only alice's side of the call is under test.
bool enrol_bob(const std::filesystem::path& data) {
  std::filesystem::create_directories(data);
  app_bench::QuietHost host(data);
  app::App backend(host, app::App::Options{.environment = {},
                                           .notifier = std::make_shared<Silent>(),
                                           .keys = std::make_shared<app_bench::MemoryKeys>(),
                                           .sync_loop = false});
  app::Dispatcher dispatcher(backend);
  auto done = std::make_shared<std::promise<app::Answer>>();
  auto answer = done->get_future();
  const nlohmann::json args = {
      {"home", "zolt.test"}, {"username", "bob"}, {"password", "bob-password"}, {"label", "Desk"}};
  dispatcher.call("sign_in", args.dump(), [done](app::Answer a) { done->set_value(std::move(a)); });
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return false;
  auto a = answer.get();
  if (!a) std::fprintf(stderr, "bob's sign-in: %s\n", a.error().text().c_str());
  return a.has_value();
}

// The page's answer to a promise-returning expression, as JSON text: {ok} or {err}.
QString awaited(const QString& expr) {
  return QStringLiteral(
             "window.__t = null; Promise.resolve().then(() => %1)"
             ".then((v) => { window.__t = JSON.stringify({ ok: v === undefined ? null : v }); },"
             " (e) => { window.__t = JSON.stringify({ err: String(e) }); }); ''")
      .arg(expr);
}
const QString kAwaited = QStringLiteral("window.__t || ''");

// The alerts the shell shows for the page, if any is open: their texts joined by " | ". The boxes
// are closed.
QString take_alert() {
  QStringList texts;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (!box || !box->isVisible()) continue;
    texts << box->text();
    box->close();
  }
  return texts.join(QStringLiteral(" | "));
}

// Waits up to 60 s for the shell's alert.
void wait_alert(QWebEngineView* view, int tries, std::function<void(QString)> next) {
  QString text = take_alert();
  if (!text.isEmpty() || tries <= 0) {
    next(text);
    return;
  }
  QTimer::singleShot(100, view, [=] { wait_alert(view, tries - 1, next); });
}

// The call screen covers the window: black but for the header's texts, the own tile's frame and
// the controls' row, with the hang-up button's red in the bottom band.
void check_screenshot(QWebEngineView* view) {
  QImage img = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
  img.save(QString::fromStdString(out_dir + "/call-screen.png"));
  std::size_t dark = 0, total = 0, red_bottom = 0, bright_top = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QRgb p = img.pixel(x, y);
      ++total;
      if (qGray(p) < 24) ++dark;
      if (y > img.height() * 85 / 100 && qRed(p) > 150 && qRed(p) - qGreen(p) > 60 && qRed(p) - qBlue(p) > 60)
        ++red_bottom;
      if (y < img.height() / 10 && qGray(p) > 150) ++bright_top;
    }
  check(!img.isNull() && img.width() >= 360 && img.height() >= 520, "screenshot has the window's size");
  const double share = total ? double(dark) / double(total) : 0;
  check(share > 0.85,
        "the call screen covers the window in black (dark share " + std::to_string(share) + ")");
  check(red_bottom > 30,
        "the hang-up button shows in the controls' row (" + std::to_string(red_bottom) + " red pixels)");
  check(bright_top > 30, "the header shows its texts (" + std::to_string(bright_top) + " bright pixels)");
}

const QString kScreenOpen = QStringLiteral(
    "zoltTest.$('call-screen') && !zoltTest.$('call-screen').classList.contains('hidden') ? 'open' : ''");
const QString kBackInChat = QStringLiteral(
    "(!zoltTest.$('call-screen') || zoltTest.$('call-screen').classList.contains('hidden')) && "
    "!zoltTest.call() && zoltTest.current() === window.__conv"
    " && zoltTest.$('chat').classList.contains('has') ? 'chat' : ''");

// The backend's record of the latest call: its state.
const QString kLastCallState =
    QStringLiteral("zoltTest.invoke('calls').then((l) => l.length ? l[l.length - 1].state : 'none')");

void call_fails(QWebEngineView* view);
void webrtc_in_call(QWebEngineView* view, std::function<void()> next);
void webrtc_refused(QWebEngineView* view, const std::string& when, std::function<void()> next);

void hang_up(QWebEngineView* view) {
  view->page()->runJavaScript(QStringLiteral("zoltTest.$('call-hangup').click()"));
  poll(view, kBackInChat, kTries, [view](QString s) {
    check(s == QStringLiteral("chat"), "hanging up closes the call screen and shows the chat again");
    // Once the leaving has run, the room's cancelled attempt has been refused too; an alert the
    // page asked for then is with the shell before the answer of a later command. The backend's
    // record may end a moment after the page's leaving: it is asked until it says so (5 s at most).
    view->page()->runJavaScript(awaited(QStringLiteral("zoltTest.callLastLeave().then(async () => {"
                                                       " for (let i = 0; i < 100; i++) {"
                                                       " await new Promise((r) => setTimeout(r, 50));"
                                                       " const s = await %1; if (s === 'ended') return s; }"
                                                       " return %1; })")
                                            .arg(kLastCallState)));
    poll(view, kAwaited, kTries, [view](QString t) {
      check(t == QStringLiteral("{\"ok\":\"ended\"}"), "the backend ended the call: " + t.toStdString());
      const QString told = take_alert();
      check(told.isEmpty(), "hanging up while connecting tells nothing: " + told.toStdString());
      view->page()->runJavaScript(
          QStringLiteral("window.__inCallPeer.signalingState"), [view](const QVariant& st) {
            check(st.toString() == QStringLiteral("closed"),
                  "the call's peer connection was closed with it: " + st.toString().toStdString());
            webrtc_refused(view, "after hanging up", [view] { call_fails(view); });
          });
    });
  });
}

// An own text in the chat and its menu: the ticks under it (chat-ticks.png) and the quick reactions
// ending with "＋" (chat-menu.png).
void chat_menu_shot(QWebEngineView* view, std::function<void()> next) {
  view->page()->runJavaScript(
      QStringLiteral("zoltTest.$('text').value = 'see you at ten'; zoltTest.$('composer').requestSubmit();"));
  poll(view,
       QStringLiteral(
           "(li => li && li.querySelector('.ticks') && li.querySelector('.ticks').textContent ? 'sent' : '')"
           "([...document.querySelectorAll('#msgs li.msg.mine')].pop())"),
       kTries, [view, next](QString sent) {
         check(sent == QStringLiteral("sent"), "an own text shows its ticks");
         // bob's device has no sync loop and never tells it delivered: the marks it would bring, drawn
         // beside the sent one, so the picture holds all three.
         view->page()->runJavaScript(
             QStringLiteral("(() => { const when = [...document.querySelectorAll('#msgs "
                            "li.msg.mine')].pop().querySelector('.when');"
                            " when.append(' ', zoltTest.ticksEl({ delivered: { 'bob@zolt.test': 1 } }), ' ',"
                            " zoltTest.ticksEl({ delivered: { 'bob@zolt.test': 1 }, read_by: { "
                            "'bob@zolt.test': 2 } })); })()"));
         QTimer::singleShot(300, view, [view, next] {
           view->grab().toImage().save(QString::fromStdString(out_dir + "/chat-ticks.png"));
           view->page()->runJavaScript(QStringLiteral(
               "(() => { const li = [...document.querySelectorAll('#msgs li.msg.mine')].pop(), "
               "r = li.getBoundingClientRect();"
               " li.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: "
               "true, clientX: r.left + 20,"
               " clientY: r.top + 10 })); })()"));
           poll(view,
                QStringLiteral(
                    "(m => m && m.querySelector('.quick') ? [...m.querySelectorAll('.quick button')]"
                    ".map((b) => b.textContent).join(' ') : '')(document.getElementById('ctx'))"),
                kTries, [view, next](QString row) {
                  check(row.endsWith(QStringLiteral(" \uFF0B")),
                        "the message menu's quick reactions end with \"＋\": " + row.toStdString());
                  QTimer::singleShot(400, view, [view, next] {
                    view->grab().toImage().save(QString::fromStdString(out_dir + "/chat-menu.png"));
                    view->page()->runJavaScript(QStringLiteral("zoltTest.closeContext()"));
                    next();
                  });
                });
         });
       });
}

// The shell's own question before a screen share, if one is open.
QMessageBox* share_question() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w);
        box && box->isVisible() && box->objectName() == "zolt-share-screen")
      return box;
  return nullptr;
}

// Waits up to 60 s for the question, then answers it with the button named `answer`.
void answer_share(QWebEngineView* view, int tries, const QString& answer, std::function<void(QString)> next) {
  QMessageBox* box = share_question();
  if (!box && tries > 0) {
    QTimer::singleShot(100, view, [=] { answer_share(view, tries - 1, answer, next); });
    return;
  }
  if (!box) return next(QString());
  const QString asked = box->text();
  box->grab().save(QString::fromStdString(out_dir + "/share-question.png"));
  for (QAbstractButton* b : box->buttons())
    if (b->text() == answer) b->click();
  next(asked);
}

// "Share screen" pressed: the shell asks whether to share the whole screen, naming it; "Cancel"
// shares nothing and says nothing more, "Share screen" hands the page the screen's picture.
void share_screen(QWebEngineView* view, std::function<void()> next) {
  // What the engine answered the call library's request for the screen.
  view->page()->runJavaScript(QStringLiteral(
      "window.__shot = ''; { const md = navigator.mediaDevices; const ask = md.getDisplayMedia.bind(md);"
      " md.getDisplayMedia = (o) => ask(o).then((s) => { window.__shot = s.getVideoTracks().map((t) => "
      "t.readyState).join(',') || 'no video'; return s; },"
      " (e) => { window.__shot = 'refused ' + e.name; throw e; }); }"
      "zoltTest.$('call-share').click();"));
  const QString screen =
      QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->name() : QString();
  answer_share(view, kTries, QStringLiteral("Cancel"), [view, next, screen](QString asked) {
    check(asked.startsWith(QStringLiteral("Share your whole screen")) && !screen.isEmpty() &&
              asked.contains(screen),
          "pressing Share screen asks first, naming the screen: " + asked.toStdString());
    poll(view, QStringLiteral("window.__shot"), kTries, [view, next, screen](QString shot) {
      check(shot == QStringLiteral("refused NotAllowedError"),
            "Cancel shares nothing: " + shot.toStdString());
      // The page's handling of the refusal, then what the person sees.
      QTimer::singleShot(300, view, [view, next, screen] {
        const QString told = take_alert();
        check(told.isEmpty(), "a share the person refused tells nothing more: " + told.toStdString());
        view->page()->runJavaScript(
            QStringLiteral("[!!zoltTest.call().share, zoltTest.$('call-share').textContent].join(' ')"),
            [view, next](const QVariant& v) {
              check(v.toString() == QStringLiteral("false Share screen"),
                    "nothing is shared after Cancel: " + v.toString().toStdString());
              view->page()->runJavaScript(
                  QStringLiteral("window.__shot = ''; zoltTest.$('call-share').click();"));
              answer_share(view, kTries, QStringLiteral("Share screen"), [view, next](QString asked) {
                check(!asked.isEmpty(), "pressed again, it asks again");
                poll(view, QStringLiteral("window.__shot"), kTries, [view, next](QString shot) {
                  check(shot == QStringLiteral("live"),
                        "after the yes the page holds the screen's picture: " + shot.toStdString());
                  QImage img = view->grab().toImage();
                  img.save(QString::fromStdString(out_dir + "/call-share.png"));
                  next();
                });
              });
            });
      });
    });
  });
}

// The call as it stands on the screen, while the conference server keeps it connecting (the
// engine gives up on it after 15 s: everything here is read at once).
void on_call_screen(QWebEngineView* view) {
  poll(
      view,
      QStringLiteral("zoltTest.call() && !zoltTest.$('call-screen').classList.contains('hidden') && "
                     "zoltTest.$('call-status').textContent "
                     "=== 'Ringing…' ? 'ringing' : ''"),
      kTries, [view](QString r) {
        check(r == QStringLiteral("ringing"), "the status reads \"Ringing…\" while bob's device rings");
        // A moment for the engine to paint what the page shows.
        QTimer::singleShot(500, view, [view] {
          check_screenshot(view);
          view->page()->runJavaScript(
              QStringLiteral(
                  "JSON.stringify({ title: zoltTest.$('call-title').textContent, mic: "
                  "zoltTest.$('call-mic').textContent,"
                  " cam: zoltTest.$('call-cam').textContent, quality: zoltTest.$('call-quality').textContent,"
                  " badge: zoltTest.$('call-badge').textContent, share: zoltTest.$('call-share').textContent,"
                  " rec: zoltTest.$('call-rec').textContent, recWhy: zoltTest.$('call-rec').title,"
                  " hangup: zoltTest.$('call-hangup').textContent, you: zoltTest.$('call-grid').textContent,"
                  " lk: zoltTest.call().room.state, notes: zoltTest.callDiag.notes })"),
              [view](const QVariant& v) {
                const auto s = nlohmann::json::parse(v.toString().toStdString(), nullptr, false);
                auto is = [&](const char* key, const std::string& want) {
                  const std::string got = s.is_object() ? s.value(key, std::string()) : std::string();
                  check(got == want, std::string(key) + " reads \"" + want + "\": \"" + got + "\"");
                };
                is("title", "bob@zolt.test");
                is("mic", "Mute");
                is("cam", "Camera off");
                is("quality", "Auto");
                is("badge", "🔒 encrypted");
                is("share", "Share screen");
                is("rec", "Record");
                is("recWhy", "Recording can start once someone has joined.");
                is("hangup", "Hang up");
                is("you", "YYou");
                is("lk", "connecting");
                bool noted = false, worker_failed = false;
                if (s.is_object())
                  for (const auto& n : s.value("notes", nlohmann::json::array())) {
                    const std::string t = n.is_string() ? n.get<std::string>() : "";
                    noted = noted || (t.starts_with("connect ") && t.ends_with(" wss://call.zolt.example"));
                    worker_failed = worker_failed || t.starts_with("e2ee worker error");
                  }
                check(noted, "the screen connects to the address of the test server's token answer");
                check(!worker_failed, "the call's encryption worker noted no error");
                // The verification dialog with the code of the keys the backend handed over.
                view->page()->runJavaScript(QStringLiteral("zoltTest.$('call-badge').click()"));
                poll(view,
                     QStringLiteral("zoltTest.$('dlg-call-verify').open ? "
                                    "zoltTest.$('call-verify-code').textContent : ''"),
                     kTries, [view](QString code) {
                       check(code.size() >= 12 && code != QStringLiteral("…"),
                             "the verification dialog shows the call's code: " + code.toStdString());
                       view->page()->runJavaScript(QStringLiteral("zoltTest.$('call-verify-done').click()"));
                       share_screen(view, [view] { webrtc_in_call(view, [view] { hang_up(view); }); });
                     });
              });
        });
      });
}

// A STUN server for the page's peer connections: a UDP listener on this machine.
struct Stun {
  int fd = -1;
  int port = 0;
  int packets = 0;
  bool open() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      return false;
    port = ntohs(at.sin_port);
    return true;
  }
  // What it heard so far, all told.
  int heard() {
    char buf[1500];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++packets;
    return packets;
  }
  ~Stun() {
    if (fd >= 0) ::close(fd);
  }
};

// The page's ways to the engine's WebRTC, the page tests' own file.
QString ways_source() {
  std::ifstream in(ZOLT_WEBRTC_WAYS);
  return QString::fromStdString(std::string(std::istreambuf_iterator<char>(in), {}));
}

// A click of the person's at a point of the page (it lets the page open a window).
void click_at(QWebEngineView* view, QPoint at) {
  QWidget* target = view->focusProxy() ? view->focusProxy() : view;
  QMouseEvent press(QEvent::MouseButtonPress, at, target->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, target->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(target, &press);
  QApplication::sendEvent(target, &release);
}

// Outside a call every way of the page to the engine's WebRTC is refused (those that need a window
// tried from a click too), no frame is made, and a STUN server the ways name hears nothing in the
// second after.
void webrtc_refused(QWebEngineView* view, const std::string& when, std::function<void()> next) {
  auto stun = std::make_shared<Stun>();
  if (!stun->open()) {
    check(false, "a UDP listener for the STUN check");
    return finish();
  }
  view->page()->runJavaScript(ways_source() + QStringLiteral(";0"));
  view->page()->runJavaScript(
      QStringLiteral("window.__ways = window.__webrtcWays(%1); JSON.stringify(window.__webrtcClickWays(%1))")
          .arg(stun->port),
      [=](const QVariant& v) {
        const auto at = nlohmann::json::parse(v.toString().toStdString(), nullptr, false);
        if (!at.is_object() || !at["x"].is_number() || !at["y"].is_number()) {
          check(false, when + ": the page's ways ran: " + v.toString().toStdString());
          return finish();
        }
        click_at(view, QPoint(at["x"].get<int>(), at["y"].get<int>()));
        poll(view,
             QStringLiteral("window.__webrtcClicked ? JSON.stringify({ wrong: window.__webrtcWrong("
                            "Object.assign(window.__ways, window.__webrtcClicked)), ways: "
                            "Object.keys(window.__ways).length, frames: window.length }) : ''"),
             kTries, [=](QString t) {
               const auto r = nlohmann::json::parse(t.toStdString(), nullptr, false);
               const bool done = r.is_object() && r["wrong"].is_array();
               check(done && r["wrong"].empty() && r["ways"].get<int>() >= 20,
                     when + ", every way of the page to WebRTC is refused: " + t.toStdString());
               check(done && r["frames"] == 0, when + ", the page holds no frame");
               QTimer::singleShot(1000, view, [=] {
                 const int packets = stun->heard();
                 check(packets == 0, when + ", the engine sends no STUN request: " + std::to_string(packets) +
                                         " packets reached the listener");
                 next();
               });
             });
      });
}

// Waits up to 60 s for the STUN server to hear something.
void until_heard(QWebEngineView* view, std::shared_ptr<Stun> stun, int tries, std::function<void()> next) {
  if (stun->heard() > 0 || tries <= 0) {
    check(stun->packets > 0, "in a call the engine reaches the STUN server");
    return next();
  }
  QTimer::singleShot(100, view, [=] { until_heard(view, stun, tries - 1, next); });
}

// In the call the engine's WebRTC works: a peer connection made now reaches the STUN server.
void webrtc_in_call(QWebEngineView* view, std::function<void()> next) {
  auto stun = std::make_shared<Stun>();
  if (!stun->open()) {
    check(false, "a UDP listener for the STUN check");
    return finish();
  }
  view->page()->runJavaScript(
      QStringLiteral("window.__inCall = (() => { try {"
                     " const pc = new RTCPeerConnection({ iceServers: [{ urls: 'stun:127.0.0.1:%1' }] });"
                     " window.__inCallPeer = pc; pc.createDataChannel('x');"
                     " pc.createOffer().then((o) => pc.setLocalDescription(o));"
                     " return 'made'; } catch (e) { return 'refused ' + e.name; } })()")
          .arg(stun->port),
      [=](const QVariant& v) {
        check(v.toString() == QStringLiteral("made"),
              "in a call the page makes a peer connection: " + v.toString().toStdString());
        until_heard(view, stun, kTries, next);
      });
}

// With nothing listening, the connection fails: the shell shows the page's one text and the chat.
void call_fails(QWebEngineView* view) {
  ::close(conference_fd);
  conference_fd = -1;
  view->page()->runJavaScript(QStringLiteral("zoltTest.$('btn-call-voice').click()"));
  wait_alert(view, kTries, [view](QString text) {
    check(text.startsWith(QStringLiteral("Could not connect: ")) && !text.contains(QStringLiteral(" | ")),
          "an unreachable conference server shows \"Could not connect: …\": " + text.toStdString());
    poll(view, kBackInChat, kTries, [view](QString c) {
      check(c == QStringLiteral("chat"), "after the failure the chat shows again");
      check(take_alert().isEmpty(), "no second alert follows");
      view->page()->runJavaScript(awaited(kLastCallState));
      poll(view, kAwaited, kTries, [view](QString t) {
        check(t == QStringLiteral("{\"ok\":\"ended\"}"), "the failed call was hung up: " + t.toStdString());
        webrtc_refused(view, "after a call that failed", finish);
      });
    });
  });
}

// LiveKit's encryption worker from the page's own files, told to start as the call library tells
// it: it answers only once its script has loaded and runs.
const char* kWorkerProbe = R"JS(
(() => {
  window.__worker = '';
  const w = new Worker(zoltTest.CALL_WORKER);
  w.addEventListener('message', (e) => { if (e.data && e.data.kind === 'initAck') { window.__worker = 'initAck'; w.terminate(); } });
  w.addEventListener('error', (e) => { window.__worker = 'error: ' + (e.message || 'failed'); });
  w.postMessage({ kind: 'init', data: { loglevel: 'warn', keyProviderOptions: { sharedKey: false,
    ratchetSalt: 'probe', ratchetWindowSize: 0, failureTolerance: -1, keyringSize: 16 } } });
  return '';
})()
)JS";

void on_loaded(QWebEngineView* view) {
  static bool once = false;
  if (once) return;
  once = true;
  // A page of an opaque origin may start no worker: the engine must see the page's own.
  view->page()->runJavaScript(QStringLiteral("window.origin + ' ' + isSecureContext"), [](const QVariant& v) {
    check(v.toString() == QStringLiteral("zolt://app true"),
          "the page holds its own secure origin: " + v.toString().toStdString());
  });
  shell_test::sign_in(view, QStringLiteral("alice"), QStringLiteral("alice-password"), [view] {
    // A new device without conversations is offered a link to another one first: not now.
    poll(view, QStringLiteral("zoltTest.$('dlg-join').open ? 'open' : ''"), 50, [view](QString) {
      view->page()->runJavaScript(
          QStringLiteral("if (zoltTest.$('dlg-join').open) zoltTest.$('jn-cancel').click()"));
      // The call library is not read at start; asked for as a call asks for it, it loads, and the
      // support result is this engine's.
      view->page()->runJavaScript(
          QStringLiteral("window.__early = typeof LivekitClient; zoltTest.callSupportNow().then((s) => { "
                         "window.__support = s; });"));
      poll(view,
           QStringLiteral("window.__support && typeof LivekitClient === 'object' ? "
                          "window.__early + ' ' + JSON.stringify(window.__support) : ''"),
           kTries, [view](QString support) {
             check(support == QStringLiteral("undefined {\"ok\":true,\"why\":\"\"}"),
                   "the call library loads when first asked for and this engine can carry encrypted calls: " +
                       support.toStdString());
             view->page()->runJavaScript(QString::fromUtf8(kWorkerProbe));
             poll(view, QStringLiteral("window.__worker || ''"), kTries, [view](QString w) {
               check(w == QStringLiteral("initAck"),
                     "the encryption worker starts and answers under the page's policy: " + w.toStdString());
               view->page()->runJavaScript(awaited(QStringLiteral(
                   "zoltTest.invoke('start_conversation', { accounts: ['bob@zolt.test'], title: '' })")));
               poll(view, kAwaited, kTries, [view](QString t) {
                 const auto r = nlohmann::json::parse(t.toStdString(), nullptr, false);
                 const bool ok = r.is_object() && r.contains("ok") && r["ok"].is_string();
                 check(ok, "a chat with bob: " + t.toStdString());
                 if (!ok) return finish();
                 const QString id = QString::fromStdString(r["ok"].get<std::string>());
                 view->page()->runJavaScript(
                     QStringLiteral("window.__conv = '%1'; zoltTest.openConv('%1')").arg(id));
                 poll(view,
                      QStringLiteral("zoltTest.current() === window.__conv && "
                                     "zoltTest.$('chat').classList.contains('has') && "
                                     "zoltTest.$('btn-call-voice') ? 'ok' : ''"),
                      kTries, [view](QString open) {
                        check(open == QStringLiteral("ok"), "the chat with its call buttons");
                        webrtc_refused(view, "before any call", [view] {
                          chat_menu_shot(view, [view] {
                            view->page()->runJavaScript(
                                QStringLiteral("zoltTest.$('btn-call-voice').click()"));
                            poll(view, kScreenOpen, kTries, [view](QString s) {
                              check(s == QStringLiteral("open"),
                                    "the voice call button opens the call screen" +
                                        (s.isEmpty() ? ": " + take_alert().toStdString() : ""));
                              if (s.isEmpty()) return finish();
                              on_call_screen(view);
                            });
                          });
                        });
                      });
               });
             });
           });
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  const auto out = shell_test::out_dir_arg(argc, argv, "zolt_shell_calls");
  if (!out) return 2;
  out_dir = *out;
  if (!open_conference()) {
    std::fprintf(stderr, "no listener for the conference server\n");
    return 1;
  }
  // The token answer names the policy's call host; this engine reaches it through the listener.
  const std::filesystem::path config = std::filesystem::path(out_dir) / "server.json";
  std::ofstream(config) << R"({"media_url": "wss://call.zolt.example"})";
  auto server = shell_test::serve({"--config", config.string(), "--account", "alice@zolt.test:alice-password",
                                   "--account", "bob@zolt.test:bob-password", "--exit-with-parent"});
  if (!server) return 1;
  if (!enrol_bob(std::filesystem::path(out_dir) / "bob")) return 1;
  std::string flags =
      std::getenv("QTWEBENGINE_CHROMIUM_FLAGS") ? std::getenv("QTWEBENGINE_CHROMIUM_FLAGS") : "";
  // (The engine splits its flags at spaces, so the listener stands in as the proxy to every host.)
  flags += " --proxy-server=127.0.0.1:" + std::to_string(conference_port);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);

  shell::Probe probe;
  probe.loaded = on_loaded;
  return shell_test::run_window(argv[0], probe);
}
