// The workspace pages in the real window over the loopback test server, headless: signed in as
// alice, the first-run card of the workspaces, a workspace made through its dialog, its page, the
// roles and settings part, the people part and workspace mode with its channel, where texts are
// sent; a second workspace whose list keeps the first one's chats in reach, a channel made with
// Enter from the keyboard, and a restore from the backup with its line. Each shows its heading, a screenshot
// of each holds content, and the page reports no script error, rejected promise, console error or policy
// violation from its first script on.
//
//   zolt_shell_teams OUT_DIR ZOLT_PROGRAM   (run by run-smoke.sh on a virtual display)
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPixmap>
#include <QRect>
#include <QStringList>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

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

// Put into the page before its own scripts: every error the console would show, in a list.
const char* const kWatch = R"JS(
window.__errs = [];
window.addEventListener('error', (e) => {
  const t = e.target;
  window.__errs.push(t && t !== window && t.tagName ? 'load: ' + t.tagName + ' ' + (t.src || t.href || '')
    : 'error: ' + e.message + ' at ' + e.filename + ':' + e.lineno);
}, true);
window.addEventListener('unhandledrejection', (e) => { window.__errs.push('rejection: ' + String(e.reason)); });
document.addEventListener('securitypolicyviolation', (e) => {
  window.__errs.push('policy: ' + e.violatedDirective + ' ' + e.blockedURI);
}, true);
{
  const shown = console.error.bind(console);
  console.error = (...a) => { window.__errs.push('console: ' + a.map(String).join(' ')); shown(...a); };
}
)JS";

const QString kErrors = QStringLiteral("JSON.stringify(window.__errs || ['the watch is missing'])");

// A screenshot of the window: kept, and checked for content as the sign-in screenshot is, and
// for the heading's text painted in the box where the page has it. `ink` is the share of pixels
// lighter than the dark background (text, borders, fields). A busy machine paints what changed
// later: the picture is taken again, a fifth of a second apart and up to `tries` times, until the
// heading is in it; then `next`.
void screenshot(QWebEngineView* view, const std::string& name, const QRect& heading, int tries,
                const std::function<void()>& next) {
  QImage img = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const double scale = img.devicePixelRatio();
  std::size_t ink = 0, total = 0, heading_ink = 0;
  std::set<QRgb> colours;
  const QRect box(QPoint(int(heading.left() * scale), int(heading.top() * scale)),
                  QPoint(int(heading.right() * scale), int(heading.bottom() * scale)));
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QRgb p = img.pixel(x, y);
      if (colours.size() < 64) colours.insert(p);
      const bool lit = qGray(p) > 90;
      ink += lit;
      heading_ink += lit && box.contains(x, y);
      ++total;
    }
  if (heading_ink < 20 && !box.isEmpty() && tries > 1) {
    QTimer::singleShot(
        200, view, [view, name, heading, tries, next] { screenshot(view, name, heading, tries - 1, next); });
    return;
  }
  img.save(QString::fromStdString(out_dir + "/" + name + ".png"));
  const double share = total ? double(ink) / double(total) : 0;
  check(!img.isNull() && img.width() >= 360 && img.height() >= 520,
        name + ": the screenshot has the window's size");
  check(colours.size() >= 16,
        name + ": the screenshot is not blank (" + std::to_string(colours.size()) + " colours)");
  check(share > 0.005 && share < 0.5,
        name + ": the screenshot shows text (ink share " + std::to_string(share) + ")");
  check(!box.isEmpty() && heading_ink >= 20,
        name + ": the heading is painted in its box (" + std::to_string(heading_ink) + " lit pixels)");
  next();
}

// One step of the tour: run `action`, wait until `until` answers `want`, check it, then take the
// screenshot (when named) with `heading` the selector of the heading it must show.
struct Step {
  std::string what;
  QString action;
  QString until;
  QString want;
  std::string shot;
  QString heading;
  // what the person does on the keyboard, after `action`: keys the window itself receives
  std::function<void(QWebEngineView*)> keys = {};
};

// Types `text` and then presses Enter, as the keyboard does: the events go to the web view's own
// widget, so the page gets them as real key presses (Enter submits a form, which a key event
// made by a script does not).
void type_then_enter(QWebEngineView* view, const QString& text) {
  QWidget* target = view->focusProxy() ? view->focusProxy() : view;
  for (const QChar c : text) {
    const int key = c.isLetter() ? Qt::Key_A + (c.toLower().unicode() - 'a') : c.unicode();
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(target, &press);
    QCoreApplication::sendEvent(target, &release);
  }
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
  QKeyEvent up(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
  QCoreApplication::sendEvent(target, &enter);
  QCoreApplication::sendEvent(target, &up);
}

void run_steps(QWebEngineView* view, std::vector<Step> steps, std::size_t i) {
  if (i == steps.size()) {
    view->page()->runJavaScript(kErrors, [](const QVariant& v) {
      check(v.toString() == QStringLiteral("[]"),
            "no script error on the tour: " + v.toString().toStdString());
      finish();
    });
    return;
  }
  const Step s = steps[i];
  if (!s.action.isEmpty()) view->page()->runJavaScript(s.action);
  // the page has run the action before the keys arrive: a script answers after what came before it
  if (s.keys) view->page()->runJavaScript(QStringLiteral("0"), [view, s](const QVariant&) { s.keys(view); });
  const QString script =
      QStringLiteral(
          "(() => { try { const v = String(%1); return v === %2 ? v : ''; } catch (e) { return ''; } })()")
          .arg(s.until, QStringLiteral("'") + s.want + QStringLiteral("'"));
  poll(view, script, kTries, [view, steps, i, s](QString got) {
    if (got.isEmpty()) {
      // What the page showed instead, for the log.
      view->page()->runJavaScript(s.until, [s](const QVariant& v) {
        check(false, s.what + ": wanted '" + s.want.toStdString() + "', the page shows '" +
                         v.toString().toStdString() + "'");
        finish();
      });
      return;
    }
    check(true, s.what);
    if (s.shot.empty()) {
      run_steps(view, steps, i + 1);
      return;
    }
    // A frame for what changed to be painted before the picture.
    QTimer::singleShot(400, view, [view, steps, i, s] {
      const QString rect = QStringLiteral(
                               "(() => { const e = document.querySelector(%1); if (!e) return ''; const r = "
                               "e.getBoundingClientRect();"
                               " return [r.left, r.top, r.width, r.height].map(Math.round).join(','); })()")
                               .arg(QStringLiteral("'") + s.heading + QStringLiteral("'"));
      view->page()->runJavaScript(rect, [view, steps, i, s](const QVariant& v) {
        const QStringList p = v.toString().split(QLatin1Char(','));
        const QRect heading =
            p.size() == 4 ? QRect(p[0].toInt(), p[1].toInt(), p[2].toInt(), p[3].toInt()) : QRect();
        screenshot(view, s.shot, heading, 25, [view, steps, i] { run_steps(view, steps, i + 1); });
      });
    });
  });
}

std::vector<Step> tour() {
  const QString team = QStringLiteral("zoltTest.teamSel()");
  const QString dialog = QStringLiteral("document.querySelector('dialog[open]')");
  return {
      // alice's first device: nothing asks it to link to another one.
      {"an account's first device opens on its list, with no dialog",
       {},
       QStringLiteral("document.getElementById('convs-empty').classList.contains('hidden') || ") + dialog +
           QStringLiteral(" ? '' : 'list'"),
       QStringLiteral("list"),
       "",
       {}},
      {"the workspaces: the first-run card offers a workspace",
       {},
       QStringLiteral("document.getElementById('team-first').classList.contains('hidden') ? '' : "
                      "document.getElementById('team-first-go').textContent"),
       QStringLiteral("Create a workspace"),
       "workspaces",
       QStringLiteral("#team-first b")},
      {"the new-workspace dialog opens with its heading",
       QStringLiteral("document.getElementById('team-first-go').click();"),
       dialog + QStringLiteral("?.id + ' ' + ") + dialog +
           QStringLiteral("?.querySelector('h3').textContent"),
       QStringLiteral("dlg-newteam New workspace"), "new-workspace", QStringLiteral("#dlg-newteam h3")},
      {"a workspace made through the dialog is selected",
       QStringLiteral("document.getElementById('nt-name').value = 'Acme';"
                      "document.getElementById('nt-topic').value = 'Rockets and more';"
                      "document.getElementById('nt-go').click();"),
       QStringLiteral("!document.getElementById('dlg-newteam').open && ") + team +
           QStringLiteral(" ? zoltTest.teamById(") + team + QStringLiteral(").name : ''"),
       QStringLiteral("Acme"),
       "",
       {}},
      {"workspace mode shows the sidebar with the channel #general open",
       {},
       QStringLiteral("document.getElementById('ws-side') && "
                      "!document.getElementById('ws-side').classList.contains('hidden') && "
                      "document.querySelector('#ws-side .ws-sect') ? "
                      "document.getElementById('chat-title').textContent : ''"),
       QStringLiteral("#general"),
       "workspace-mode",
       QStringLiteral("#chat-title")},
      // Each text's row in the first frame that shows it: drawn whole, so the chat is at its end
      // and no height changes after the frame (a row left to the estimate of its height is drawn
      // empty, and following it to the end again overruns the engine's resize loop).
      {"texts sent in #general are whole and at the end of the chat in their first frame",
       QStringLiteral(
           "(async () => {"
           "  const ol = document.getElementById('msgs');"
           "  const seen = [];"
           "  const errs = window.__errs.length;"
           "  for (let k = 1; k <= 3; k++) {"
           "    const body = 'hello ' + k;"
           "    const gap = new Promise((r) => {"
           "      const mo = new MutationObserver(() => {"
           "        if (![...ol.children].some((l) => l.textContent.includes(body))) return;"
           "        mo.disconnect();"
           "        requestAnimationFrame(() => setTimeout(() =>"
           "          r(ol.scrollHeight - ol.scrollTop - ol.clientHeight), 0));"
           "      });"
           "      mo.observe(ol, { childList: true, subtree: true });"
           "    });"
           "    document.getElementById('text').value = body;"
           "    document.getElementById('send').click();"
           "    const px = Math.round(await gap);"
           "    seen.push(px < 2 ? 'at the end' : px + ' px above the end');"
           "    await new Promise((r) => setTimeout(r, 300));"
           "  }"
           "  window.__sent = seen.join(', ') + ' / ' + (window.__errs.slice(errs).join('; ') || 'no error');"
           "})();"),
       QStringLiteral("window.__sent || ''"),
       QStringLiteral("at the end, at the end, at the end / no error"),
       "",
       {}},
      {"the workspace page opens at its top with the workspace's name as its heading",
       QStringLiteral("zoltTest.teamPageOpen(") + team + QStringLiteral(");"),
       dialog + QStringLiteral("?.id + ' ' + document.getElementById('tp-title').textContent + ' ' + "
                               "document.getElementById('tp-desc').textContent + ' / at the top ' + "
                               "(document.getElementById('dlg-team').scrollTop === 0)"),
       QStringLiteral("dlg-team Acme Rockets and more / at the top true"), "workspace-page",
       QStringLiteral("#tp-title")},
      {"the roles and settings part shows the owner's role and the settings",
       QStringLiteral("document.getElementById('tp-settings-sect').scrollIntoView();"),
       QStringLiteral("document.getElementById('tp-role').textContent + ' / ' + "
                      "(document.getElementById('tp-settings-sect').classList.contains('hidden') ? '' : "
                      "document.querySelector('#tp-settings-sect h4').textContent) + ' / ' + "
                      "document.querySelectorAll('#tp-set-defaults input').length"),
       QStringLiteral("You: Owner / Settings / 1"), "workspace-roles",
       QStringLiteral("#tp-settings-sect h4")},
      {"the people part lists alice with her presence and her own section, its fields wide enough to type in",
       QStringLiteral("document.getElementById('tp-people').scrollIntoView();"),
       QStringLiteral("document.getElementById('tp-count').textContent + ' ' + "
                      "document.querySelector('#tp-people > li.tp-person .nm').textContent + ' / ' + "
                      "!!document.querySelector('#tp-people .pr-dot') + ' / ' + "
                      "(document.getElementById('tp-me-sect').classList.contains('hidden') ? '' : "
                      "document.querySelector('#tp-me-sect h4').textContent) + ' / fields wide ' + "
                      "['tp-pq', 'tp-add'].every((id) => "
                      "document.getElementById(id).getBoundingClientRect().width >= 100)"),
       QStringLiteral("(1) alice@zolt.test (you) / true / You in this workspace / fields wide true"),
       "workspace-people", QStringLiteral("#tp-people .nm")},
      {"Done closes the workspace page",
       QStringLiteral("document.getElementById('tp-close').click();"),
       QStringLiteral("document.getElementById('dlg-team').open ? '' : 'closed'"),
       QStringLiteral("closed"),
       "",
       {}},
      // A second workspace, made the same way: its list keeps the first one's channel in reach.
      {"a second workspace made through the dialog is selected",
       QStringLiteral(
           "document.getElementById('btn-new').click();"
           "[...document.querySelectorAll('#team-menu button')].find((b) => b.textContent === 'New "
           "workspace').click();"
           "document.getElementById('nt-name').value = 'Book club';"
           "document.getElementById('nt-go').click();"),
       QStringLiteral("!document.getElementById('dlg-newteam').open && ") + team +
           QStringLiteral(" ? zoltTest.teamById(") + team + QStringLiteral(").name : ''"),
       QStringLiteral("Book club"),
       "",
       {}},
      {"the second workspace's list keeps the first one's chats in \"Other chats\", opened in one click",
       QStringLiteral(
           "document.querySelector('#ws-side .ws-sect[data-key=\"other\"] .ws-sect-btn')?.click();"),
       QStringLiteral(
           "(document.querySelector('#ws-side .ws-sect[data-key=\"other\"] .ws-sect-btn')?.textContent || "
           "'') + ' / ' + "
           "[...document.querySelectorAll('#ws-side .ws-sect[data-key=\"other\"] li.conv')].map((li) => "
           "li.getAttribute('aria-label')).join(', ')"),
       QStringLiteral("▾ Other chats / #general"), "workspace-other-chats",
       QStringLiteral("#ws-side .ws-sect[data-key=\"other\"] .ws-sect-btn")},
      // Enter in the new channel's name field creates the channel: the next words go nowhere else.
      {"Enter in the new channel's name creates it and opens it",
       QStringLiteral(
           "document.getElementById('ws-newchan').click(); document.getElementById('nc-name').focus();"),
       QStringLiteral("document.getElementById('dlg-ws-newchan').open ? '' : "
                      "document.getElementById('chat-title').textContent + ' / ' + (zoltTest.teamById(") +
           team + QStringLiteral(").channels || []).map((c) => c.name).sort().join(' ')"),
       QStringLiteral("#launch / general launch"), "new-channel-enter", QStringLiteral("#chat-title"),
       [](QWebEngineView* view) { type_then_enter(view, QStringLiteral("launch")); }},
      // A restore from the account's backup says the backup's date and time, and what it lacks.
      {"a restore says when its backup was made, to the minute, and that what came after is not in it",
       QStringLiteral("(async () => { const r = await zoltTest.invoke('backup_enable');"
                      " zoltTest.openRestore();"
                      " document.getElementById('rs-text').value = r.words.join(' ');"
                      " document.getElementById('rs-go').click(); })();"),
       QStringLiteral("/^Restored \\d+ conversations? and \\d+ messages? from your backup of "
                      ".*\\d:\\d\\d.*\\. Messages and "
                      "changes after that time are not in "
                      "it\\.$/.test(document.getElementById('rs-summary').textContent)"
                      " ? 'said' : ''"),
       QStringLiteral("said"), "restore-line", QStringLiteral("#rs-summary")},
      {"Done closes the restore",
       QStringLiteral("document.getElementById('rs-done').click();"),
       QStringLiteral("document.getElementById('dlg-restore').open ? '' : 'closed'"),
       QStringLiteral("closed"),
       "",
       {}},
  };
}

// The watch runs before the page's own scripts, from the document's creation on.
void watch_page(QWebEngineView* view) {
  QWebEngineScript watch;
  watch.setName(QStringLiteral("watch"));
  watch.setInjectionPoint(QWebEngineScript::DocumentCreation);
  watch.setWorldId(QWebEngineScript::MainWorld);
  watch.setRunsOnSubFrames(false);
  watch.setSourceCode(QString::fromUtf8(kWatch));
  view->page()->scripts().insert(watch);
}

void on_loaded(QWebEngineView* view) {
  static bool once = false;
  if (once) return;
  once = true;
  shell_test::sign_in(view, QStringLiteral("alice"), QStringLiteral("alice-password"), [view] {
    view->page()->runJavaScript(kErrors, [view](const QVariant& v) {
      check(v.toString() == QStringLiteral("[]"),
            "no script error while signing in: " + v.toString().toStdString());
      run_steps(view, tour(), 0);
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  const auto out = shell_test::out_dir_arg(argc, argv, "zolt_shell_teams");
  if (!out) return 2;
  out_dir = *out;
  auto server = shell_test::serve(shell_test::kAlice);
  if (!server) return 1;
  shell::Probe probe;
  probe.created = watch_page;
  probe.loaded = on_loaded;
  return shell_test::run_window(argv[0], probe);
}
