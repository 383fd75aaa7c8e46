// The real window over a restored device whose chat holds 100,000 texts, its last rows taller than
// a row off screen is thought to be and at the end two lines with reactions, a picture and a reply
// in a thread: opened from the list, its newest message is
// wholly above the composer; a search hit 80,000 messages back opens the chat around it alone (a
// page above, a page below, the hit in view and the way back to the newest offered), scrolling down
// from it reads the newer pages and back up past it the older ones with a few pages drawn at most,
// "Jump to the newest" brings the live end with the newest message in sight, the newest message's
// quote of a text 99,000 back jumps there the same way, and back at the end reactions grow the
// newest row, which stays in sight (on the screenshot, drawn above the composer). The data folder
// is filled here before the start. Under the sanitizers the window's UI thread is busy with
// the engine's own work even when idle and every answer waits on it: the steps' time limits are
// wide.
//
//   zolt_shell_history OUT_DIR ZOLT_PROGRAM [bench [TEXTS]]   (through run-smoke.sh)
//
// With "bench" it is the benchmark of the chat at scale (scripts/run-benches runs it at 1,000,000
// texts): opened at its newest, 200 wheel notches up and 400 down over the list, then a search hit
// four fifths of the way back, each frame looked at; it prints how many were blank (no message in
// the list's view) and how long a notch took to its painted frame.
#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWheelEvent>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "../../bench/bench_support.hpp"
#include "app/lib/config.hpp"
#include "app/lib/vault.hpp"
#include "crypto/crypto.hpp"
#include "shell.hpp"
#include "shell_probe.hpp"
#include "zolt_client/engine/mls_core.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state/state_file.hpp"
#include "zolt_proto/encoding.hpp"

namespace {

using shell_test::check;
using shell_test::finish;
using shell_test::poll;

int chat_texts = 100'000;
int hit_at = 20'000;            // the search hit, 80,000 messages back (a fifth of the way in)
constexpr int kQuoted = 1'000;  // what the newest message quotes
constexpr int kKeep = 250;      // the most rows the chat keeps drawn: five pages
std::string out_dir;
// "bench [TEXTS]": the chat of TEXTS texts (1,000,000 unless given) scrolled by the wheel and
// jumped far back, its frames timed, instead of the test's steps.
bool bench = false;

using app_bench::NoStore;

std::string message_id(int k) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016x", static_cast<unsigned>(k));
  return hex;
}

// A picture's thumbnail as a chat stores it: base64 of a small JPEG.
std::string thumbnail() {
  QImage img(240, 150, QImage::Format_RGB32);
  img.fill(QColor(90, 110, 130));
  QPainter(&img).fillRect(30, 30, 180, 90, QColor(200, 170, 90));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, "JPG", 80);
  return bytes.toBase64().toStdString();
}

// A device signed in at an address nobody serves, with the chat "Long" of `chat_texts` texts ("text k",
// a minute apart, every other one the account's own) whose last rows are texts of a few lines with
// reactions and quotes, and at the end two lines with reactions,
// a picture (its file cannot be fetched: a line says so below it) and the account's own reply in a
// thread on two lines, quoting text `kQuoted`; and a short chat.
void write_device(const std::filesystem::path& dir, crypto::ByteView key) {
  zolt_client::State st;
  st.device_id = "alice@home.test/laptop-000001";
  st.auth_secret = crypto::to_secret(crypto::random_bytes(32));
  auto mls = zolt_client::CoreMls::create(st.device_id);
  if (!mls) throw std::runtime_error(mls.error().to_string());
  st.mls = *mls;
  st.config = zolt_client::net::config_for("http://127.0.0.1:9", {});
  st.file = zolt_client::StateFile::create(dir, key);
  const std::uint64_t newest = 1'765'800'000'000;
  for (const char* title : {"Long", "Short"}) {
    auto group = st.mls->create_conversation(std::nullopt);
    if (!group) throw std::runtime_error(group.error().text);
    const std::string id = zolt_proto::hex_encode((*group)->group_id());
    auto& conv = st.conversations[id];
    conv.id = id;
    conv.title = title;
    conv.members = {"alice@home.test", "bob@home.test"};
    conv.active = true;
    const int texts = std::string(title) == "Long" ? chat_texts : 3;
    zolt_client::Message::List list;
    list.reserve(static_cast<std::size_t>(texts));
    for (int k = 0; k < texts; ++k) {
      zolt_client::Message m;
      m.id = message_id(k);
      m.mine = k % 2 == 1;
      m.from = m.mine ? st.device_id : "bob@home.test/phone-000002";
      m.body = "text " + std::to_string(k);
      m.ts = newest - static_cast<std::uint64_t>(texts - 1 - k) * 60'000;
      m.read = true;
      list.push_back(std::move(m));
    }
    if (texts == chat_texts) {
      // The rows before them taller than a row off screen is thought to be: texts of a few lines,
      // with reactions and quotes.
      for (int k = chat_texts - 63; k < chat_texts - 3; ++k) {
        auto& m = list[static_cast<std::size_t>(k)];
        m.body += std::string(static_cast<std::size_t>(1 + k % 3), '\n') + "that goes on for a few lines";
        if (k % 2) m.reactions["bob@home.test"] = zolt_client::Reaction{"\xF0\x9F\x91\x8D", newest - 200'000};
        if (k % 4 == 1) m.reply = zolt_client::ReplyRef{message_id(10), "bob@home.test", "text 10"};
      }
      auto& two = list[static_cast<std::size_t>(chat_texts - 3)];
      two.body += "\nand a second line";
      two.reactions["bob@home.test"] = zolt_client::Reaction{"\xF0\x9F\x91\x8D", newest - 120'000};
      two.reactions["alice@home.test"] = zolt_client::Reaction{"\xF0\x9F\x8E\x89", newest - 110'000};
      auto& picture = list[static_cast<std::size_t>(chat_texts - 2)];
      zolt_client::Attachment a;
      a.id = std::string(64, 'a');
      a.key = std::string(43, 'A') + "=";
      a.digest = std::string(64, '0');
      a.name = "view.jpg";
      a.mime = "image/jpeg";
      a.size = 40'000;
      a.ct = 40'016;
      a.thumb = thumbnail();
      a.w = 480;
      a.h = 300;
      picture.body.clear();
      picture.att = a;
      auto& last = list.back();
      last.body += "\nin the thread";
      last.thread = message_id(chat_texts - 3);
      last.reply =
          zolt_client::ReplyRef{message_id(kQuoted), "bob@home.test", "text " + std::to_string(kQuoted)};
    }
    conv.last_ts = list.back().ts;
    st.messages.set(id, std::move(list));
  }
  if (auto saved = st.save(); !saved) throw std::runtime_error(saved.error().to_string());
}

// The page's part: every step in turn, each with its time limit; the facts as JSON in
// window.__history (or "ERR ..." and where it stopped).
QString scenario() {
  return QStringLiteral(R"JS(
window.__history = ''; (async () => {
  const facts = {};
  let at = 'start';
  try {
    const began = performance.now();
    const until = (what, ok, ms) => new Promise((res, rej) => {
      const t0 = Date.now();
      const look = () => {
        const v = ok();
        if (v) res(v);
        else if (Date.now() - t0 > ms) rej(new Error('not in ' + ms + ' ms: ' + what + ' (' + JSON.stringify(facts) + '; the list: '
          + zoltTest.$('msgs').querySelectorAll('li[data-id]').length + ' rows; the search: ' + (zoltTest.$('vw-list') ? zoltTest.$('vw-list').textContent.slice(0, 120) : '') + ')'));
        else setTimeout(look, 20);
      };
      look();
    });
    const mark = (name) => { window.__step = name + ' at ' + Math.round(performance.now() - began) + ' ms'; facts.at = facts.at || {}; facts.at[name] = Math.round(performance.now() - began); };
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const o = zoltTest.$('msgs');
    const ids = () => [...o.querySelectorAll('li[data-id]')].map((li) => li.dataset.id);
    const hex = (k) => k.toString(16).padStart(16, '0');
    const inView = (id) => {
      const li = o.querySelector('li[data-id="' + id + '"]');
      if (!li) return false;
      const box = o.getBoundingClientRect();
      const r = li.getBoundingClientRect();
      return r.top >= box.top && r.bottom <= box.bottom;
    };
    const run = (list) => list.every((id, i) => i === 0 || parseInt(id, 16) === parseInt(list[i - 1], 16) + 1);
    // Where the newest message shown stands against the list's box and the composer's top, once
    // the list has been left alone a moment (its rows drawn from their estimates, the picture's
    // thumbnail decoded and its failed fetch said).
    const newestBox = async () => {
      await new Promise((r) => setTimeout(r, 1500));
      await frame();
      const rows = [...o.querySelectorAll('li[data-id]')].filter((li) => getComputedStyle(li).display !== 'none');
      const li = rows[rows.length - 1];
      const r = li.getBoundingClientRect();
      const box = o.getBoundingClientRect();
      const composer = zoltTest.$('composer').getBoundingClientRect().top;
      return { id: li.dataset.id, top: Math.round(r.top), bottom: Math.round(r.bottom), left: Math.round(r.left), right: Math.round(r.right),
        list_top: Math.round(box.top), list_bottom: Math.round(box.bottom), composer: Math.round(composer),
        in_sight: r.bottom <= composer + 0.5 && r.bottom <= box.bottom + 0.5 && r.top >= box.top - 0.5 };
    };
    at = 'opened';
    mark('opened');
    const long = [...document.querySelectorAll('#convs li.conv')].find((li) => li.textContent.includes('Long'));
    facts.long = long.dataset.conv;
    zoltTest.openConv(long.dataset.conv);
    await until('the newest drawn', () => ids().pop() === hex(%2 - 1), 120000);
    facts.opened = await newestBox();
    at = 'search';
    mark('search');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'F', code: 'KeyF', ctrlKey: true, shiftKey: true, bubbles: true }));
    const q = zoltTest.$('vw-q');
    q.value = 'text %1';
    q.dispatchEvent(new Event('input', { bubbles: true }));
    const hit = await until('the hit', () => [...document.querySelectorAll('#vw-list li')].find((li) => li.querySelector('.main') && li.querySelector('.main').textContent.startsWith('text %1')), 120000);
    at = 'jump';
    mark('jump');
    const t0 = performance.now();
    hit.click();
    await until('the hit flashed in view', () => o.querySelector('li.flash[data-id="' + hex(%1) + '"]') && inView(hex(%1)), 120000);
    await frame();
    facts.jump_ms = Math.round(performance.now() - t0);
    const drawn = ids();
    facts.jump = { rows: drawn.length, first: drawn[0], last: drawn[drawn.length - 1], run: run(drawn),
      control: !zoltTest.$('msgs-end').classList.contains('hidden') };
    // Down, page after page: each newer page read, the rows above let go; then up again past the
    // hit, the older pages read again. A page is drawn a few rows at a time while the list moves, so
    // it counts once the chat's end has moved on by a whole page (the rows beyond let go with it).
    const scrolled = (name, ends, onward, by) => async () => {
      at = name;
      mark(name);
      for (let i = 0; i < 4; i++) {
        const edge = parseInt(ends(), 16);
        onward();
        await until('a page ' + name, () => (parseInt(ends(), 16) - edge) * by >= 50, 120000);
        await new Promise((r) => setTimeout(r, 300));
      }
      const list = ids();
      facts[name] = { rows: list.length, first: list[0], last: list[list.length - 1], run: run(list) };
    };
    await scrolled('down', () => ids().pop(), () => { o.scrollTop = o.scrollHeight; }, 1)();
    await scrolled('up', () => ids()[0], () => { o.scrollTop = 0; }, -1)();
    at = 'newest';
    mark('newest');
    zoltTest.$('msgs-end').click();
    await until('the newest drawn at the end', () => ids().pop() === hex(%2 - 1) && o.scrollHeight - o.scrollTop - o.clientHeight < 2, 120000);
    await frame();
    facts.newest = { rows: ids().length, first: ids()[0], control: !zoltTest.$('msgs-end').classList.contains('hidden') };
    facts.newest_box = await newestBox();
    at = 'quote';
    mark('quote');
    const q0 = performance.now();
    o.querySelector('li[data-id="' + hex(%2 - 1) + '"] .quote').click();
    await until('the quoted text flashed in view', () => o.querySelector('li.flash[data-id="' + hex(%3) + '"]') && inView(hex(%3)), 120000);
    facts.quote_ms = Math.round(performance.now() - q0);
    const quoted = ids();
    facts.quote = { rows: quoted.length, first: quoted[0], last: quoted[quoted.length - 1], run: run(quoted) };
    // Back at the end, the newest row grows as a reaction drawn into it grows it: the view follows.
    // (The device reaches no server, and a reaction whose send fails is not kept, so the row is
    // grown in place by the reactions' strip the chat draws; the page over its fake backend grows
    // it by a reaction itself.)
    at = 'grown';
    mark('grown');
    zoltTest.$('msgs-end').click();
    await until('the newest drawn at the end again', () => ids().pop() === hex(%2 - 1) && o.scrollHeight - o.scrollTop - o.clientHeight < 2, 120000);
    const before = (await newestBox());
    const strip = document.createElement('div');
    strip.className = 'reacts';
    strip.style.cssText = 'display: block; height: 48px';
    strip.textContent = '\u{1F44D} 1';
    o.querySelector('li[data-id="' + hex(%2 - 1) + '"]').append(strip);
    facts.grown = await newestBox();
    facts.grew = facts.grown.bottom - facts.grown.top - (before.bottom - before.top);
    window.__history = JSON.stringify(facts);
  } catch (e) {
    window.__history = 'ERR at ' + at + ': ' + e;
  }
})();
)JS")
      .arg(hit_at)
      .arg(chat_texts)
      .arg(kQuoted);
}

// The benchmark's page part: the chat opened, and from then on every frame looked at: blank when no
// message is drawn in the list's view; each wheel notch timed from its event to the first frame
// after it with messages in view. The list's middle as JSON in window.__bench once ready.
QString bench_open() {
  return QStringLiteral(R"JS(
window.__bench = ''; (async () => {
  try {
    const o = zoltTest.$('msgs');
    const hex = (k) => k.toString(16).padStart(16, '0');
    const last = () => { const l = o.querySelectorAll('li[data-id]'); return l.length ? l[l.length - 1].dataset.id : ''; };
    const long = [...document.querySelectorAll('#convs li.conv')].find((li) => li.textContent.includes('Long'));
    window.__benchConv = long.dataset.conv;
    const t0 = performance.now();
    zoltTest.openConv(long.dataset.conv);
    while (last() !== hex(%1 - 1)) await new Promise((r) => setTimeout(r, 10));
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const opened = performance.now() - t0;
    await new Promise((r) => setTimeout(r, 1500));
    const w = window.__watch = { frames: 0, blank: 0, waits: [], pending: [], on: true };
    o.addEventListener('wheel', (e) => { w.pending.push(e.timeStamp); }, { passive: true });
    const drawn = () => {
      const box = o.getBoundingClientRect();
      for (const li of o.querySelectorAll('li[data-id]')) {
        const r = li.getBoundingClientRect();
        if (r.height > 0 && r.bottom > box.top && r.top < box.bottom) return true;
      }
      return false;
    };
    const tick = (now) => {
      if (!w.on) return;
      w.frames++;
      const seen = drawn();
      if (!seen) w.blank++;
      if (seen && w.pending.length) { for (const ts of w.pending) w.waits.push(now - ts); w.pending = []; }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    const box = o.getBoundingClientRect();
    window.__bench = JSON.stringify({ opened_ms: Math.round(opened), x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) });
  } catch (e) {
    window.__bench = 'ERR ' + e;
  }
})();
)JS")
      .arg(chat_texts);
}

// After the wheel: its frames, then a search hit far back jumped to, timed to the frame that shows it.
QString bench_jump() {
  return QStringLiteral(R"JS(
window.__bench = ''; (async () => {
  try {
    const o = zoltTest.$('msgs');
    const hex = (k) => k.toString(16).padStart(16, '0');
    const w = window.__watch;
    const sorted = w.waits.slice().sort((a, b) => a - b);
    const at = (q) => (sorted.length ? Math.round(sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]) : -1);
    const facts = { frames: w.frames, blank: w.blank, notches: sorted.length, unpainted: w.pending.length, p50: at(0.5), p95: at(0.95), max: at(1),
      rows: o.querySelectorAll('li[data-id]').length };
    w.frames = 0; w.blank = 0;
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'F', code: 'KeyF', ctrlKey: true, shiftKey: true, bubbles: true }));
    const q = zoltTest.$('vw-q');
    q.value = 'text %1';
    q.dispatchEvent(new Event('input', { bubbles: true }));
    let hit = null;
    while (!(hit = [...document.querySelectorAll('#vw-list li')].find((li) => li.querySelector('.main') && li.querySelector('.main').textContent.startsWith('text %1')))) {
      await new Promise((r) => setTimeout(r, 10));
    }
    const inView = () => {
      const li = o.querySelector('li.flash[data-id="' + hex(%1) + '"]');
      if (!li) return false;
      const box = o.getBoundingClientRect();
      const r = li.getBoundingClientRect();
      return r.top >= box.top && r.bottom <= box.bottom;
    };
    const t0 = performance.now();
    hit.click();
    await new Promise((done) => { const look = () => (inView() ? done() : requestAnimationFrame(look)); look(); });
    facts.jump_ms = Math.round(performance.now() - t0);
    await new Promise((r) => setTimeout(r, 500));
    facts.jump_frames = w.frames;
    facts.jump_blank = w.blank;
    w.on = false;
    window.__bench = JSON.stringify(facts);
  } catch (e) {
    window.__bench = 'ERR ' + e;
  }
})();
)JS")
      .arg(hit_at);
}

// One wheel notch over the list, as the mouse gives it (up is away from the person).
void notch(QWebEngineView* view, QPoint at, bool up) {
  QWidget* target = view->focusProxy() ? view->focusProxy() : view;
  QWheelEvent e(QPointF(at), QPointF(target->mapToGlobal(at)), QPoint(), QPoint(0, up ? 120 : -120),
                Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(target, &e);
}

// The benchmark: opened, 200 notches up and 400 down one every 40 ms, then the far search hit.
void run_bench(QWebEngineView* view) {
  view->page()->runJavaScript(bench_open());
  poll(view, QStringLiteral("window.__bench"), 6000, [view](QString ready) {
    check(!ready.isEmpty() && !ready.startsWith(QStringLiteral("ERR")),
          "the chat opened: " + ready.toStdString());
    if (ready.isEmpty() || ready.startsWith(QStringLiteral("ERR"))) return finish();
    const QJsonObject f = QJsonDocument::fromJson(ready.toUtf8()).object();
    const int opened = f[QStringLiteral("opened_ms")].toInt();
    const QPoint at(f[QStringLiteral("x")].toInt(), f[QStringLiteral("y")].toInt());
    auto* timer = new QTimer(view);
    auto* sent = new int(0);
    QObject::connect(timer, &QTimer::timeout, view, [view, timer, sent, at, opened] {
      if (*sent < 600) {
        notch(view, at, *sent < 200);
        ++*sent;
        return;
      }
      timer->stop();
      delete sent;
      QTimer::singleShot(1500, view, [view, opened] {
        view->page()->runJavaScript(bench_jump());
        poll(view, QStringLiteral("window.__bench"), 6000, [view, opened](QString result) {
          view->grab().toImage().save(QString::fromStdString(out_dir + "/history-bench.png"));
          const bool ok = !result.isEmpty() && !result.startsWith(QStringLiteral("ERR"));
          check(ok, "the wheel and the jump: " + result.toStdString());
          if (!ok) return finish();
          const QJsonObject r = QJsonDocument::fromJson(result.toUtf8()).object();
          auto n = [&r](const char* k) { return r[QString::fromLatin1(k)].toInt(); };
          check(n("notches") > 0, "the notches reached the list: " + result.toStdString());
          std::printf("timing: a chat of %d texts opened at its newest, in view %d ms\n", chat_texts, opened);
          std::printf(
              "timing: 200 wheel notches up and 400 down, %d reaching the list: %d of %d frames blank, a "
              "notch to its "
              "painted frame p50 %d ms, p95 %d ms, the worst %d ms (%d never painted); %d rows drawn after\n",
              n("notches"), n("blank"), n("frames"), n("p50"), n("p95"), n("max"), n("unpainted"), n("rows"));
          std::printf("timing: a search hit %d messages back in view %d ms, %d of %d frames blank\n",
                      chat_texts - hit_at, n("jump_ms"), n("jump_blank"), n("jump_frames"));
          finish();
        });
      });
    });
    timer->start(40);
  });
}

void on_loaded(QWebEngineView* view) {
  static bool once = false;
  if (once) return;
  once = true;
  poll(view, QStringLiteral("document.querySelectorAll('#convs li.conv').length >= 2 ? 'list' : ''"),
       shell_test::kTries, [view](QString s) {
         check(s == QStringLiteral("list"), "the restored device's list");
         if (s != QStringLiteral("list")) return finish();
         if (bench) return run_bench(view);
         view->page()->runJavaScript(scenario());
         // Each step as it starts, for a run that is slow to tell where.
         auto* steps = new QTimer(view);
         QObject::connect(steps, &QTimer::timeout, view, [view] {
           view->page()->runJavaScript(QStringLiteral("window.__step || ''"), [](const QVariant& v) {
             static QString last;
             if (v.toString() == last) return;
             last = v.toString();
             std::printf("step: %s\n", last.toStdString().c_str());
             std::fflush(stdout);
           });
         });
         steps->start(2000);
         poll(
             view, QStringLiteral("window.__history"), 5000,
             [view](QString result) {
               view->grab().toImage().save(QString::fromStdString(out_dir + "/history.png"));
               const bool ok = !result.isEmpty() && !result.startsWith(QStringLiteral("ERR"));
               check(ok, "every step in its time: " + result.toStdString());
               if (!ok) return finish();
               const QJsonObject f = QJsonDocument::fromJson(result.toUtf8()).object();
               auto id = [](int k) { return QString::fromStdString(message_id(k)); };
               const QJsonObject jump = f[QStringLiteral("jump")].toObject();
               check(jump[QStringLiteral("rows")].toInt() == 101 &&
                         jump[QStringLiteral("first")].toString() == id(hit_at - 50) &&
                         jump[QStringLiteral("last")].toString() == id(hit_at + 50) &&
                         jump[QStringLiteral("run")].toBool(),
                     "the hit with a page above and a page below, alone: " + result.toStdString());
               check(jump[QStringLiteral("control")].toBool(),
                     "\"Jump to the newest\" offered after the jump");
               const QJsonObject down = f[QStringLiteral("down")].toObject();
               check(down[QStringLiteral("rows")].toInt() <= kKeep && down[QStringLiteral("run")].toBool() &&
                         down[QStringLiteral("first")].toString() > id(hit_at - 50) &&
                         down[QStringLiteral("last")].toString() >= id(hit_at + 250),
                     "scrolled down: newer pages, a few pages drawn, one run of the chat");
               const QJsonObject up = f[QStringLiteral("up")].toObject();
               check(up[QStringLiteral("rows")].toInt() <= kKeep && up[QStringLiteral("run")].toBool() &&
                         up[QStringLiteral("first")].toString() < id(hit_at - 50) &&
                         up[QStringLiteral("last")].toString() < down[QStringLiteral("last")].toString(),
                     "scrolled back up past the hit: older pages read again, a few pages drawn, one run");
               const QJsonObject newest = f[QStringLiteral("newest")].toObject();
               check(newest[QStringLiteral("rows")].toInt() <= 150 &&
                         newest[QStringLiteral("first")].toString() >= id(chat_texts - 150) &&
                         !newest[QStringLiteral("control")].toBool(),
                     "\"Jump to the newest\": the newest pages alone, the control gone");
               const QJsonObject quote = f[QStringLiteral("quote")].toObject();
               check(quote[QStringLiteral("rows")].toInt() == 101 &&
                         quote[QStringLiteral("first")].toString() == id(kQuoted - 50) &&
                         quote[QStringLiteral("run")].toBool(),
                     "the quote of a text 99,000 back: it with a page on each side, alone");
               // The newest message wholly in sight above the composer: opened, jumped to, grown.
               for (const char* step : {"opened", "newest_box", "grown"}) {
                 const QJsonObject box = f[QString::fromLatin1(step)].toObject();
                 check(box[QStringLiteral("in_sight")].toBool() &&
                           box[QStringLiteral("id")].toString() == id(chat_texts - 1),
                       std::string("the newest message above the composer (") + step +
                           "): " + QJsonDocument(box).toJson(QJsonDocument::Compact).toStdString());
               }
               check(f[QStringLiteral("grew")].toInt() > 0,
                     "the reactions grew the newest row by " +
                         std::to_string(f[QStringLiteral("grew")].toInt()) + " px");
               // On the screenshot: the newest row's box, drawn, with the composer below it.
               const QJsonObject grown = f[QStringLiteral("grown")].toObject();
               const QImage shot = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
               const double scale = shot.devicePixelRatio();
               const QRect row(QPoint(int(grown[QStringLiteral("left")].toInt() * scale),
                                      int(grown[QStringLiteral("top")].toInt() * scale)),
                               QPoint(int(grown[QStringLiteral("right")].toInt() * scale) - 1,
                                      int(grown[QStringLiteral("bottom")].toInt() * scale) - 1));
               std::size_t lit = 0, seen = 0;
               for (int y = row.top(); y <= row.bottom() && y < shot.height(); ++y)
                 for (int x = row.left(); x <= row.right() && x < shot.width(); ++x, ++seen)
                   lit += qGray(shot.pixel(x, y)) > 90;
               check(seen > 0 && lit * 100 > seen &&
                         grown[QStringLiteral("bottom")].toInt() <= grown[QStringLiteral("composer")].toInt(),
                     "on the screenshot the newest row is drawn above the composer (" + std::to_string(lit) +
                         " of " + std::to_string(seen) + " pixels lit)");
               std::printf(
                   "timing: a search hit %d messages back opened in view %d ms; a quote %d messages back %d "
                   "ms\n",
                   chat_texts - hit_at, f[QStringLiteral("jump_ms")].toInt(), chat_texts - 1 - kQuoted,
                   f[QStringLiteral("quote_ms")].toInt());
               finish();
             },
             100);
       });
}

}  // namespace

int main(int argc, char** argv) {
  const auto out = shell_test::out_dir_arg(argc, argv, "zolt_shell_history");
  if (!out) return 2;
  out_dir = *out;
  if (argc > 3 && std::string(argv[3]) == "bench") {
    bench = true;
    chat_texts = argc > 4 ? std::max(1'000, std::atoi(argv[4])) : 1'000'000;
    hit_at = chat_texts / 5;
  }
  // The folder the program will use (as `App::data_dir` finds it); it must be this run's own
  // (run-smoke.sh puts it inside OUT_DIR), never the person's.
  const std::filesystem::path home = app::xdg_app_folder().value_or(zolt_client::default_data_dir("zolt"));
  std::error_code ec;
  const std::filesystem::path inside = std::filesystem::weakly_canonical(home, ec).lexically_relative(
      std::filesystem::weakly_canonical(out_dir, ec));
  if (ec || inside.empty() || *inside.begin() == "..") {
    std::fprintf(stderr, "the data folder %s is not inside this run's folder; run it through run-smoke.sh\n",
                 home.c_str());
    return 2;
  }
  try {
    const auto began = std::chrono::steady_clock::now();
    NoStore store;
    auto key = app::vault::load_or_create_key(home, store);
    if (!key) throw std::runtime_error(key.error());
    write_device(home, key->bytes);
    std::printf("a device of %d texts written in %.1f s\n", chat_texts,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the device: %s\n", e.what());
    return 1;
  }
  shell::Probe probe;
  probe.loaded = on_loaded;
  return shell_test::run_window(argv[0], probe);
}
