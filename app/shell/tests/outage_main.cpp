// The real window over the loopback test server, headless, while the server is held still
// (SIGSTOP: it takes connections and answers none) and then goes on (SIGCONT): signed in as alice
// in a chat with bob, a text typed meanwhile shows as being sent, then within one send's time limit
// as a row that waits with a plain reason; a second one waits at once; the connection mark says
// so in plain words. Nothing on screen ever holds "Not sent" or the network library's words. Within
// 5 s of the server's return both rows have given way to the sent messages. Screenshots of each
// (outage/waiting.png, outage/waiting-two.png, outage/back.png) are kept and checked for content.
//
//   zolt_shell_outage OUT_DIR ZOLT_PROGRAM   (run by run-smoke.sh on a virtual display)
#include <signal.h>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QStringList>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "../../bench/bench_support.hpp"
#include "app/lib/app.hpp"
#include "app/lib/dispatch.hpp"
#include "shell.hpp"
#include "shell_probe.hpp"
#include "shell_server.hpp"
#include "zolt_testserver/launcher.hpp"

namespace {

using shell_test::check;
using shell_test::finish;
using shell_test::kTries;
using shell_test::poll;
using Clock = std::chrono::steady_clock;

// Set once in main before the window runs; the screenshots and bob's data folder go under it.
std::string out_dir;
// Must hold the server's pid before while_stopped runs: kill() with pid 0 would signal this
// program's own process group, and SIGSTOP would freeze the test itself.
pid_t server_pid = 0;
// The moments just before SIGSTOP and just after SIGCONT, on a steady clock so that a change of
// the system time can't bend the measured spans.
Clock::time_point stopped_at, back_at;
// One send's time limit and the room a loaded machine needs beside it.
constexpr double kSendLimit = 30, kSlack = 3;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Answers each notification with success and shows nothing, so bob's backend needs no desktop to
// notify.
class Silent : public app::Notifier {
 public:
  std::expected<void, std::string> notify(std::string_view, std::string_view, bool) override { return {}; }
};

// bob's device: signed in once, so that alice can start a conversation with him.
bool enrol_bob(const std::filesystem::path& data) {
  std::filesystem::create_directories(data);
  app_bench::QuietHost host(data);
  app::App backend(host, app::App::Options{.environment = {},
                                           .notifier = std::make_shared<Silent>(),
                                           .keys = std::make_shared<app_bench::MemoryKeys>(),
                                           .sync_loop = false});
  app::Dispatcher dispatcher(backend);
  const nlohmann::json args = {
      {"home", "zolt.test"}, {"username", "bob"}, {"password", "bob-password"}, {"label", "Desk"}};
  auto a = app_bench::call(dispatcher, "sign_in", args.dump());
  if (!a) std::fprintf(stderr, "bob's sign-in: %s\n", a.error().text().c_str());
  return a.has_value();
}

// Watches the chat and the connection mark from now on: every text a person could read there that
// holds "Not sent" or the network library's words is kept in `window.__raw`.
const char* const kWatch = R"JS(
window.__raw = [];
(() => {
  const raw = /Not sent|network:|Timeout was reached|Operation timed out|Failed to connect|after \d+ ms/;
  const look = () => {
    const said = document.getElementById('msgs').textContent + ' | ' + document.getElementById('net').title
      + ' | ' + document.getElementById('net').getAttribute('aria-label');
    if (raw.test(said) && window.__raw.length < 5) window.__raw.push(said.slice(-300));
  };
  new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  look();
})();
)JS";

// A screenshot: kept, not blank, and with text drawn in the box of the rows it must show.
void screenshot(QWebEngineView* view, const std::string& name, const QString& selector,
                std::function<void()> next) {
  // The wait gives the last change time to be painted. `view` is the timer's context, so the
  // callback is dropped if the view is gone by then. All captures are copies, since this function
  // has returned long before they are used.
  QTimer::singleShot(400, view, [=] {
    // Spans from the top left of the first match to the bottom right of the last. Without a match
    // the answer is an empty string, which becomes an empty box below and fails the second check.
    const QString rect =
        QStringLiteral(
            "(() => { const els = [...document.querySelectorAll(%1)]; if (!els.length) return '';"
            " const a = els[0].getBoundingClientRect(), b = els[els.length - 1].getBoundingClientRect();"
            " return [a.left, a.top, b.right - a.left, b.bottom - a.top].map(Math.round).join(','); })()")
            .arg(QStringLiteral("'") + selector + QStringLiteral("'"));
    view->page()->runJavaScript(rect, [=](const QVariant& v) {
      QImage img = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
      img.save(QString::fromStdString(out_dir + "/" + name + ".png"));
      const QStringList p = v.toString().split(QLatin1Char(','));
      // The page measures in CSS pixels, the image in device pixels: at a ratio of 2,
      // "10,20,100,30" becomes the box 20,40,200,60.
      const double k = img.devicePixelRatio();
      const QRect box = p.size() == 4 ? QRect(int(p[0].toInt() * k), int(p[1].toInt() * k),
                                              int(p[2].toInt() * k), int(p[3].toInt() * k))
                                      : QRect();
      // Distinct colours seen, no longer added to once there are 64: the check needs 16, and a set
      // of every shade would only cost time.
      std::set<QRgb> colours;
      std::size_t lit = 0;
      for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
          const QRgb px = img.pixel(x, y);
          if (colours.size() < 64) colours.insert(px);
          // Counts pixels brighter than 90 of 255 inside the box, which stands for drawn text only
          // while the rows' background is darker than that.
          if (box.contains(x, y) && qGray(px) > 90) ++lit;
        }
      check(!img.isNull() && colours.size() >= 16, name + ": the screenshot is not blank");
      check(!box.isEmpty() && lit >= 40,
            name + ": the rows are drawn (" + std::to_string(lit) + " lit pixels)");
      next();
    });
  });
}

// What the chat shows of one text, as "kind: state / reason" lines.
QString shown_of(const QString& text) {
  // Builds a JavaScript expression, not a result. An item counts if one of its bodies equals the
  // text exactly; no item gives an empty string, and two are joined by " | ", so comparing with a
  // single entry also catches a duplicate. An item still being sent reads "pending: Sending… / ".
  // The text lands between single quotes, so it must hold no quote or backslash.
  return QStringLiteral(
             "[...document.querySelectorAll('#msgs li')].filter((li) => [...li.querySelectorAll('.body')]"
             ".some((b) => b.textContent === %1)).map((li) => (li.dataset.pending ? 'pending' : "
             "li.dataset.outbox ? "
             "'row' : 'message') + ': ' + ((li.querySelector(':scope > .state') || {}).textContent || '') + "
             "' / ' + "
             "((li.querySelector(':scope > .reason') || {}).textContent || '')).join(' | ')")
      .arg(QStringLiteral("'") + text + QStringLiteral("'"));
}
// Compared in full with the row's reason, so a change of the page's wording has to be made here
// too.
const QString kReason = QStringLiteral("Can't reach the server. Your message will be sent when it's back.");

// requestSubmit() fires the form's submit event as a press of its button does; a plain submit()
// would pass the page's handler by. The text must hold no single quote or backslash.
void type(QWebEngineView* view, const QString& text) {
  view->page()->runJavaScript(QStringLiteral("document.getElementById('text').value = '%1';"
                                             "document.getElementById('composer').requestSubmit();")
                                  .arg(text));
}

// Each step starts in the answer of the one before it, and the last one calls finish().
void after_return(QWebEngineView* view) {
  poll(view,
       QStringLiteral(
           "document.querySelector('#msgs > li[data-outbox], #msgs > li[data-pending]') ? '' : 'left'"),
       100, [view](QString left) {
         // Taken when the answer arrives, so the delay of polling counts towards the 5 s.
         const double s = since(back_at);
         check(left == QStringLiteral("left") && s <= 5.0,
               "both rows left " + std::to_string(s) + " s after the server's return");
         std::printf("outage: both rows left %.1f s after the server's return\n", s);
         poll(view,
              shown_of(QStringLiteral("held one")) + QStringLiteral(" + ' # ' + ") +
                  shown_of(QStringLiteral("held two")),
              kTries, [view](QString got) {
                // With state and reason both empty, 'message' + ': ' + ' / ' gives "message:  / "
                // for each text. One delivered twice would read "message:  /  | message:  / " and
                // fail here.
                check(got == QStringLiteral("message:  /  # message:  / "),
                      "each text is one sent message: " + got.toStdString());
                poll(view,
                     QStringLiteral("document.getElementById('net').classList.contains('on') ? 'on' : ''"),
                     100, [view](QString on) {
                       check(on == QStringLiteral("on"), "the connection mark is on again");
                       screenshot(view, "back", QStringLiteral("#msgs > li.msg.mine"), [view] {
                         // Read last, so that it covers everything from the stop to the sent
                         // messages.
                         view->page()->runJavaScript(
                             QStringLiteral("JSON.stringify(window.__raw)"), [](const QVariant& v) {
                               check(v.toString() == QStringLiteral("[]"),
                                     "nothing on screen said \"Not sent\" or the library's words: " +
                                         v.toString().toStdString());
                               finish();
                             });
                       });
                     });
              });
       });
}

// Expects an open chat and an idle, connected device. The watcher goes in before the stop so that
// it sees the first failure too; a reload of the page from here on would lose it and what it has
// gathered.
void while_stopped(QWebEngineView* view) {
  view->page()->runJavaScript(QString::fromUtf8(kWatch));
  // Taken before the signal, so the measured wait can come out slightly long but never short.
  stopped_at = Clock::now();
  ::kill(server_pid, SIGSTOP);
  type(view, QStringLiteral("held one"));
  poll(view, shown_of(QStringLiteral("held one")), kTries, [view](QString first) {
    check(first == QStringLiteral("pending: Sending… / "),
          "the text shows as being sent: " + first.toStdString());
    poll(view, QStringLiteral("document.querySelector('#msgs > li[data-outbox]') ? 'row' : ''"), kTries,
         [view](QString) {
           // Counts from the stop, with typing and polling included; the bound is 30 + 3 = 33 s.
           const double first_s = since(stopped_at);
           check(first_s <= kSendLimit + kSlack, "the text waits after " + std::to_string(first_s) + " s");
           poll(view, shown_of(QStringLiteral("held one")), kTries, [view, first_s](QString row) {
             // Equality with one entry also proves that the text has a single row and no pending
             // copy beside it.
             check(row == QStringLiteral("row: Waiting to send / ") + kReason,
                   "once, waiting, with why: " + row.toStdString());
             screenshot(view, "waiting", QStringLiteral("#msgs > li[data-outbox]"), [view, first_s] {
               // The second text is timed from its own typing, not from the stop, under the same
               // bound of 33 s.
               const auto typed = Clock::now();
               type(view, QStringLiteral("held two"));
               poll(view,
                    QStringLiteral(
                        "document.querySelectorAll('#msgs > li[data-outbox]').length === 2 ? 'two' : ''"),
                    kTries, [view, first_s, typed](QString) {
                      const double second_s = since(typed);
                      check(second_s <= kSendLimit + kSlack,
                            "the second text waits after " + std::to_string(second_s) + " s");
                      poll(view,
                           QStringLiteral("document.getElementById('net').classList.contains('off') ? "
                                          "document.getElementById('net').title : ''"),
                           kTries, [view, first_s, second_s](QString title) {
                             check(title == QStringLiteral("offline: can't reach the server"),
                                   "the connection mark says it plainly: " + title.toStdString());
                             screenshot(view, "waiting-two", QStringLiteral("#msgs > li[data-outbox]"),
                                        [view, first_s, second_s] {
                                          // Holds the server still for at least 30 s in all: 12 s
                                          // after the stop the timer gets 18000 ms, and after 31 s
                                          // it gets 0 and fires on the next turn of the event
                                          // loop.
                                          const double left = 30 - since(stopped_at);
                                          QTimer::singleShot(left > 0 ? int(left * 1000) : 0, view,
                                                             [view, first_s, second_s] {
                                                               std::printf(
                                                                   "outage: held still %.1f s; the first "
                                                                   "text waited after %.1f s, the second "
                                                                   "after %.1f s\n",
                                                                   since(stopped_at), first_s, second_s);
                                                               ::kill(server_pid, SIGCONT);
                                                               // The zero point for the 5 s in after_return, so it
                                                               // has to be set before that call.
                                                               back_at = Clock::now();
                                                               after_return(view);
                                                             });
                                        });
                           });
                    });
             });
           });
         });
  });
}

// runJavaScript does not wait for a promise, so the outcome is left in window.__t as JSON for a
// later poll: {"ok":"c1"} when it resolves to 'c1', {"err":"..."} when it rejects or throws. An
// undefined result becomes null, as JSON.stringify would drop the member. There is one slot, so
// calls must not overlap.
QString awaited(const QString& expr) {
  return QStringLiteral(
             "window.__t = null; Promise.resolve().then(() => %1)"
             ".then((v) => { window.__t = JSON.stringify({ ok: v === undefined ? null : v }); },"
             " (e) => { window.__t = JSON.stringify({ err: String(e) }); }); ''")
      .arg(expr);
}

void start_chat(QWebEngineView* view);

// Only the first load starts the run; a second chain would sign in and type the texts again.
void on_loaded(QWebEngineView* view) {
  static bool once = false;
  if (once) return;
  once = true;
  shell_test::sign_in(view, QStringLiteral("alice"), QStringLiteral("alice-password"), [view] {
    // A newly signed-in device is offered to link to an existing one first: "Not now".
    poll(view, QStringLiteral("document.getElementById('dlg-join')?.open ? 'open' : ''"), kTries,
         [view](QString) {
           view->page()->runJavaScript(QStringLiteral("document.getElementById('jn-cancel').click();"));
           start_chat(view);
         });
  });
}

void start_chat(QWebEngineView* view) {
  view->page()->runJavaScript(awaited(
      QStringLiteral("zoltTest.invoke('start_conversation', { accounts: ['bob@zolt.test'], title: '' })")));
  poll(view, QStringLiteral("window.__t || ''"), kTries, [view](QString t) {
    // Parses without exceptions: malformed text gives a discarded value, which is no object and so
    // fails the check below.
    const auto r = nlohmann::json::parse(t.toStdString(), nullptr, false);
    // The answer must be a string, because it is passed on to openConv as the conversation to
    // open.
    const bool ok = r.is_object() && r.contains("ok") && r["ok"].is_string();
    check(ok, "a chat with bob: " + t.toStdString());
    if (!ok) return finish();
    view->page()->runJavaScript(
        QStringLiteral("zoltTest.openConv('%1')").arg(QString::fromStdString(r["ok"].get<std::string>())));
    // The loop has answered once and nothing waits: the server is stopped under an idle device.
    poll(view,
         QStringLiteral("zoltTest.$('chat').classList.contains('has') && "
                        "document.getElementById('net').classList.contains('on')"
                        " && !document.querySelector('#msgs > li[data-outbox]') && "
                        "!document.querySelector('dialog[open]')"
                        " ? 'ready' : ''"),
         kTries, [view](QString ready) {
           check(ready == QStringLiteral("ready"), "the chat is open and the device online");
           QTimer::singleShot(2000, view, [view] { while_stopped(view); });
         });
  });
}

}  // namespace

// The order matters: the server first, then bob's account signed in on it, then the window, whose
// load starts the chain of steps. `server` stays in scope until the window's run is over.
int main(int argc, char** argv) {
  const auto out = shell_test::out_dir_arg(argc, argv, "zolt_shell_outage");
  if (!out) return 2;
  out_dir = *out;
  auto server = shell_test::serve({"--account", "alice@zolt.test:alice-password", "--account",
                                   "bob@zolt.test:bob-password", "--exit-with-parent"});
  if (!server) return 1;
  server_pid = server->pid();
  if (!enrol_bob(std::filesystem::path(out_dir) / "bob")) return 1;
  shell::Probe probe;
  probe.loaded = on_loaded;
  // A run that ends between the two signals leaves the server stopped, and a stopped process does
  // not act on a SIGTERM until it is continued; hence the SIGCONT after this, which changes
  // nothing for a running server.
  const int status = shell_test::run_window(argv[0], probe);
  ::kill(server_pid, SIGCONT);
  return status;
}
