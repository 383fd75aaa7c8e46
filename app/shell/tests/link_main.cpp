// The link dialogs in the real window over the loopback test server, headless: signed in as alice
// on her first device, nothing asks it to link to another; from "This device", "Link to an existing
// device" and "Link another device" show their dialogs. Both are on screenshots: the new
// device's dialog must show its texts, and the offer's QR code must be a dark-on-light square that
// zbarimg (zbar-tools) reads back as exactly the link text below it.
//
//   zolt_shell_link OUT_DIR ZOLT_PROGRAM   (run by run-smoke.sh on a virtual display)
#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRect>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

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

// The element's box in the window's pixels, as "x y w h" in CSS pixels times the pixel ratio.
QString box_of(const QString& id) {
  return QStringLiteral(
             "(() => { const e = document.getElementById('%1'); if (!e) return ''; const r = "
             "e.getBoundingClientRect(); const k = window.devicePixelRatio || 1;"
             " return r.width > 0 ? [r.x * k, r.y * k, r.width * k, r.height * k].map(Math.round).join(' ') "
             ": ''; })()")
      .arg(id);
}

QRect rect_of(const QString& box) {
  const QStringList f = box.split(QLatin1Char(' '));
  if (f.size() != 4) return {};
  return QRect(f[0].toInt(), f[1].toInt(), f[2].toInt(), f[3].toInt());
}

QImage shot(QWebEngineView* view, const std::string& name) {
  QImage img = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
  img.save(QString::fromStdString(out_dir + "/" + name));
  return img;
}

// The progress of adding the device, as the dialog shows it two conversations of five in: a 10 px
// framed bar, partly filled (link-progress.png).
void progress_shot(QWebEngineView* view, std::function<void()> next) {
  view->page()->runJavaScript(QStringLiteral(
      "zoltTest.lkPhase('progress'); document.getElementById('lk-prog-text').textContent = 'Adding "
      "Laptop to your conversations: 2 of 5…';"
      " document.getElementById('lk-bar').style.width = '40%';"));
  QTimer::singleShot(600, view, [view, next] {
    view->page()->runJavaScript(
        QStringLiteral(
            "(() => { const t = document.querySelector('#lk-progress .bar-track').getBoundingClientRect(),"
            " f = document.getElementById('lk-bar').getBoundingClientRect();"
            " return [Math.round(t.height), Math.round(f.width / (t.width - 2) * 100)].join(' '); })()"),
        [view, next](const QVariant& v) {
          check(v.toString() == QStringLiteral("10 40"),
                "the progress is a 10 px bar filled 40 %: " + v.toString().toStdString());
          shot(view, "link-progress.png");
          next();
        });
  });
}

struct Tones {
  double dark = 0, light = 0;  // shares of the pixels
};

Tones tones(const QImage& img, const QRect& r) {
  std::size_t dark = 0, light = 0, total = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const int g = qGray(img.pixel(x, y));
      dark += g < 64;
      light += g > 192;
      ++total;
    }
  if (!total) return {};
  return {double(dark) / double(total), double(light) / double(total)};
}

// The QR code as drawn: a square whose quiet zone (4 modules of `modules` + 8) is light all round,
// whose inside is about half dark modules, and whose three finder patterns have dark middles (top
// left, top right, bottom left).
void check_qr(const QImage& img, const QRect& qr, int modules) {
  check(!qr.isEmpty() && img.rect().contains(qr), "the QR canvas lies inside the window");
  if (qr.isEmpty() || !img.rect().contains(qr) || modules < 21) return;
  check(qr.width() == qr.height() && qr.width() >= 150,
        "the QR code is a square of at least 150 px: " + std::to_string(qr.width()) + " x " +
            std::to_string(qr.height()));
  const double module = double(qr.width()) / double(modules + 8);
  const int ring = std::max(1, int(module * 3.5));
  const Tones top = tones(img, QRect(qr.left(), qr.top(), qr.width(), ring));
  const Tones bottom = tones(img, QRect(qr.left(), qr.bottom() - ring + 1, qr.width(), ring));
  const Tones left = tones(img, QRect(qr.left(), qr.top(), ring, qr.height()));
  const Tones right = tones(img, QRect(qr.right() - ring + 1, qr.top(), ring, qr.height()));
  check(top.light > 0.99 && bottom.light > 0.99 && left.light > 0.99 && right.light > 0.99,
        "the quiet zone is light all round");
  const int edge = int(module * 4) + 1;
  const Tones inside = tones(img, qr.adjusted(edge, edge, -edge, -edge));
  check(inside.dark > 0.3 && inside.dark < 0.7 && inside.dark + inside.light > 0.97,
        "the modules are dark on light (dark share " + std::to_string(inside.dark) + ", light " +
            std::to_string(inside.light) + ")");
  // The middle of a finder pattern is 3 dark modules wide, 7.5 modules in from two sides.
  const int in = int(module * 7.5), spot = std::max(1, int(module));
  auto middle = [&](int x, int y) { return tones(img, QRect(x - spot / 2, y - spot / 2, spot, spot)).dark; };
  const bool finders = middle(qr.left() + in, qr.top() + in) > 0.9 &&
                       middle(qr.right() - in, qr.top() + in) > 0.9 &&
                       middle(qr.left() + in, qr.bottom() - in) > 0.9;
  check(finders, "three finder patterns in the corners");
}

// zbarimg's reading of the picture: the texts of the codes it finds, one a line.
QString decoded(const QString& path) {
  QProcess zbar;
  zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--quiet"), QStringLiteral("--raw"), path});
  if (!zbar.waitForStarted(5000)) return QStringLiteral("(zbarimg did not start)");
  zbar.waitForFinished(30000);
  return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

const QString kJoinOpen = QStringLiteral("document.getElementById('dlg-join').open ? 'open' : ''");

// "Link another device" from "This device": the offer, its QR code and its text.
void offer(QWebEngineView* view) {
  view->page()->runJavaScript(QStringLiteral("document.getElementById('btn-me').click();"));
  poll(view, QStringLiteral("document.getElementById('dlg-me').open ? 'open' : ''"), kTries,
       [view](QString me) {
         check(me == QStringLiteral("open"), "the device dialog opens");
         view->page()->runJavaScript(QStringLiteral("document.getElementById('me-link').click();"));
         poll(view,
              QStringLiteral(
                  "(document.getElementById('dlg-link').open && document.getElementById('lk-qr').width > 0)"
                  " ? document.getElementById('lk-text').value : ''"),
              kTries, [view](QString text) {
                check(text.startsWith(QStringLiteral("zolt-link:v1:")),
                      "the offer's link text: " + text.left(40).toStdString() + "…");
                // One frame more for the canvas to reach the screen.
                QTimer::singleShot(500, view, [view, text] {
                  poll(view, box_of(QStringLiteral("lk-qr")), kTries, [view, text](QString box) {
                    view->page()->runJavaScript(
                        QStringLiteral(
                            "(() => { const d = document.getElementById('dlg-link'), b = "
                            "document.getElementById("
                            "'lk-cancel').getBoundingClientRect(); const fits = () => d.scrollHeight <= "
                            "d.clientHeight + 1"
                            " && b.bottom <= innerHeight ? 'fits' : d.scrollHeight + ' in ' + d.clientHeight;"
                            " const q = qrcode(0, 'L'); q.addData(document.getElementById('lk-text').value,"
                            " 'Byte'); q.make(); return [document.getElementById('lk-acct').textContent,"
                            " document.getElementById('lk-left').textContent, q.getModuleCount(), "
                            "fits()].join('|'); })()"),
                        [view, text, box](const QVariant& v) {
                          const QStringList shown = v.toString().split(QLatin1Char('|'));
                          check(shown.value(0) == QStringLiteral("alice@zolt.test"),
                                "the offer names the account: " + shown.value(0).toStdString());
                          check(shown.value(1).startsWith(QStringLiteral("valid ")) &&
                                    shown.value(1).endsWith(QStringLiteral(" · single use")),
                                "the countdown: " + shown.value(1).toStdString());
                          check(shown.value(3) == QStringLiteral("fits"),
                                "the offer fits the window, its buttons in view: " +
                                    shown.value(3).toStdString());
                          const QImage img = shot(view, "link-offer.png");
                          const QRect qr = rect_of(box);
                          check_qr(img, qr, shown.value(2).toInt());
                          const QString crop = QString::fromStdString(out_dir + "/link-qr.png");
                          img.copy(qr).save(crop);
                          const QString read = decoded(QString::fromStdString(out_dir + "/link-offer.png"));
                          check(read == text, "zbarimg reads the link text off the window: " +
                                                  read.left(40).toStdString() + "…");
                          check(decoded(crop) == text, "and off the QR code alone");
                          progress_shot(view, [view] {
                            view->page()->runJavaScript(QStringLiteral(
                                "zoltTest.lkPhase('offer'); document.getElementById('lk-cancel').click();"));
                            poll(view,
                                 QStringLiteral("document.getElementById('dlg-link').open ? '' : 'closed'"),
                                 kTries, [](QString closed) {
                                   check(closed == QStringLiteral("closed"), "Cancel closes the offer");
                                   finish();
                                 });
                          });
                        });
                  });
                });
              });
       });
}

void join_dialog(QWebEngineView* view);

void on_loaded(QWebEngineView* view) {
  static bool once = false;
  if (once) return;
  once = true;
  shell_test::sign_in(view, QStringLiteral("alice"), QStringLiteral("alice-password"), [view] {
    // alice's first device: there is no other to link to, and nothing asks it to. (The page asks
    // the server for the account's devices once its list is drawn; a second is time enough.)
    poll(view,
         QStringLiteral("document.getElementById('convs-empty').classList.contains('hidden') ? '' : 'drawn'"),
         kTries, [view](QString) {
           QTimer::singleShot(1000, view, [view] {
             view->page()->runJavaScript(kJoinOpen, [view](const QVariant& open) {
               check(open.toString().isEmpty(),
                     "an account's first device is not asked to link to an existing one");
               // From "This device" it is there all the same.
               view->page()->runJavaScript(QStringLiteral("document.getElementById('btn-me').click();"));
               poll(view, QStringLiteral("document.getElementById('dlg-me').open ? 'open' : ''"), kTries,
                    [view](QString) {
                      view->page()->runJavaScript(
                          QStringLiteral("document.getElementById('me-join').click();"));
                      join_dialog(view);
                    });
             });
           });
         });
  });
}

// B's dialog, opened from "This device": its texts, its screenshot, and Cancel.
void join_dialog(QWebEngineView* view) {
  poll(view, kJoinOpen, kTries, [view](QString open) {
    check(open == QStringLiteral("open"), "\"Link to an existing device\" opens from This device");
    QTimer::singleShot(500, view, [view] {
      poll(view, box_of(QStringLiteral("dlg-join")), kTries, [view](QString box) {
        view->page()->runJavaScript(
            QStringLiteral("[document.getElementById('jn-cancel').textContent,"
                           " document.getElementById('jn-how').textContent,"
                           " document.getElementById('jn-text').placeholder,"
                           " document.getElementById('jn-restore').getClientRects().length ?"
                           " document.getElementById('jn-restore').textContent : ''].join('|')"),
            [view, box](const QVariant& v) {
              const QStringList shown = v.toString().split(QLatin1Char('|'));
              check(shown.value(0) == QStringLiteral("Cancel"), "opened by the person it offers \"Cancel\"");
              check(shown.value(1) ==
                        QStringLiteral("Then copy the text shown under its QR code and paste it here."),
                    "the how-to text");
              check(shown.value(2) == QStringLiteral("zolt-link:v1:…"), "the text area's placeholder");
              check(shown.value(3) == QStringLiteral("Restore from backup"),
                    "\"No other device?\" offers \"Restore from backup\": " + shown.value(3).toStdString());
              const QImage img = shot(view, "link-join.png");
              const QRect dlg = rect_of(box);
              const bool inside = !dlg.isEmpty() && img.rect().contains(dlg);
              check(inside, "the new device's dialog lies inside the window");
              if (inside) {
                // A card of the page's colours with its lines of text and its buttons: both tones
                // hold a real share, whichever is the ground.
                const Tones t = tones(img, dlg);
                check(std::min(t.light, t.dark) > 0.01 && t.light + t.dark > 0.8,
                      "the new device's dialog is drawn (light " + std::to_string(t.light) + ", dark " +
                          std::to_string(t.dark) + ")");
              }
              view->page()->runJavaScript(QStringLiteral("document.getElementById('jn-cancel').click();"));
              poll(view, QStringLiteral("document.getElementById('dlg-join').open ? '' : 'closed'"), kTries,
                   [view](QString closed) {
                     check(closed == QStringLiteral("closed"), "\"Cancel\" closes it");
                     offer(view);
                   });
            });
      });
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  const auto out = shell_test::out_dir_arg(argc, argv, "zolt_shell_link");
  if (!out) return 2;
  out_dir = *out;
  auto server = shell_test::serve(shell_test::kAlice);
  if (!server) return 1;
  shell::Probe probe;
  probe.loaded = on_loaded;
  return shell_test::run_window(argv[0], probe);
}
