// The shell's media URLs in the real engine: a signed-in backend holds a video of 70 MiB in its
// attachment store; the embedded page (under its own policy) plays zolt://app/_media/{token} in a
// video element and seeks in it, the engine reading ranges of the seekable device. A token that
// is unknown loads nothing. Every window is decrypted off the UI thread: the engine reads the
// device on a thread of its own.
//
//   zolt_shell_media OUT_DIR WEBM
#include <QApplication>
#include <QThread>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlScheme>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/lib/app.hpp"
#include "app/rich/media.hpp"
#include "shell.hpp"
#include "zolt_client/attachments/format.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/engine/mls_core.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state_file.hpp"
#include "zolt_proto/encoding.hpp"

namespace {

namespace att = zolt_client::attachments;

class QuietHost final : public app::Host {
 public:
  void emit(std::string_view, std::string) override {}
};

int failures = 0;
void check(bool ok, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

// A second of WebM recorded by Chromium's MediaRecorder (160 by 120), padded with an EBML Void
// element to `pad` more bytes, which a WebM reader skips.
std::string padded_webm(const std::filesystem::path& small, std::size_t pad) {
  std::ifstream in(small, std::ios::binary);
  std::string film((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string v(pad, '\0');
  v[0] = static_cast<char>(0xec);
  v[1] = 0x01;
  const std::uint64_t len = pad - 9;
  for (int i = 0; i < 7; ++i) v[8 - i] = static_cast<char>((len >> (8 * i)) & 0xff);
  return film + v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zolt_shell_media OUT_DIR WEBM\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  QWebEngineUrlScheme scheme(shell::kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  // The engine's IO thread reads media until the application's end stops it: what its reads
  // call into must outlive the application.
  std::atomic<int> windows{0}, windows_on_ui{0};
  shell::Probe probe;
  QApplication qt(argc, argv);

  // a signed-in device whose store holds the sealed video
  QuietHost host;
  app::App backend(host);
  zolt_client::State st;
  st.device_id = "ann@h.x/desk-000001";
  st.auth_secret = crypto::SecretBytes(32, 9);
  st.mls = *zolt_client::CoreMls::create(st.device_id);
  std::filesystem::create_directories(out / "state");
  st.file = zolt_client::StateFile::create(out / "state", crypto::Bytes(32, 7));
  auto session = zolt_client::ClientHandle::create(std::move(st), "http://127.0.0.1:9");
  if (!session) return 2;
  backend.state().session = *session;
  const std::string film = padded_webm(argv[2], std::size_t{70} << 20);
  const std::string conv(32, 'a'), id = zolt_client::random_hex(32);
  zolt_client::State& state = session->state->state;
  const auto store = att::attachments_dir(state);
  std::filesystem::create_directories(store);
  auto sealed = att::seal_file(std::make_unique<att::MemorySource>(crypto::to_secret(crypto::view(film))),
                               film.size(), store / id);
  if (!sealed) return 2;
  zolt_client::Attachment a;
  a.id = id;
  a.key = zolt_proto::b64_encode(sealed->key);
  a.digest = sealed->digest;
  a.name = "film.webm";
  a.mime = "video/webm";
  a.size = film.size();
  a.ct = sealed->ct;
  a.downloaded = true;
  zolt_client::Message m;
  m.id = "m1";
  m.from = "bob@h.x/desk-000002";
  m.ts = 1000;
  m.att = a;
  state.messages.append(conv, m);
  const std::string token = backend.media().mint(*session, conv, "m1", app::rich::MediaTokens::Clock::now());

  QThread* const ui = qt.thread();
  probe.media_window = [&windows, &windows_on_ui, ui] {
    ++windows;
    if (QThread::currentThread() == ui) ++windows_on_ui;
  };
  auto* profile = new QWebEngineProfile(QStringLiteral("media-test"), &qt);
  profile->installUrlSchemeHandler(shell::kScheme, new shell::AssetScheme(backend, profile, &probe));
  auto* page = new QWebEnginePage(profile, &qt);
  auto js = [page](const QString& code, std::function<void(const QVariant&)> then) {
    page->runJavaScript(code, then);
  };
  const QString add =
      QStringLiteral(
          "(() => { const v = document.createElement('video'); v.id = 'film'; v.preload = 'metadata';"
          " v.src = '/_media/%1'; document.body.append(v);"
          " const w = document.createElement('video'); w.id = 'none'; w.src = '/_media/%2';"
          " w.onerror = () => { w.dataset.failed = '1'; }; document.body.append(w); return 1; })()")
          .arg(QString::fromStdString(token), QString(32, QLatin1Char('0')));
  // Asks `code` every 200 ms until its answer passes `done` or 30 s have gone; then `then`.
  std::function<void(QString, std::function<bool(const QString&)>, std::function<void(const QString&)>, int)>
      poll = [&](QString code, std::function<bool(const QString&)> done,
                 std::function<void(const QString&)> then, int left) {
        js(code, [&, code, done, then, left](const QVariant& r) {
          const QString got = r.toString();
          if (done(got) || left <= 0) {
            then(got);
            return;
          }
          QTimer::singleShot(200, [&, code, done, then, left] { poll(code, done, then, left - 1); });
        });
      };
  const QString metadata = QStringLiteral(
      "JSON.stringify([film.readyState >= 1, film.videoWidth, film.error ? film.error.code : 0, "
      "none.dataset.failed || ''])");
  QObject::connect(page, &QWebEnginePage::loadFinished, page, [&](bool ok) {
    check(ok, "the page loads");
    js(add, [&](const QVariant&) {
      poll(
          metadata, [](const QString& got) { return got == QStringLiteral("[true,160,0,\"1\"]"); },
          [&](const QString& got) {
            check(got.startsWith(QStringLiteral("[true,160,0,")),
                  "the video has its metadata from the media URL: " + got.toStdString());
            check(got.endsWith(QStringLiteral(",\"1\"]")),
                  "an unknown token loads nothing: " + got.toStdString());
            js("film.currentTime = 0.5; 1", [&](const QVariant&) {
              poll(
                  "JSON.stringify([film.currentTime, film.seeking, film.error ? film.error.code : 0])",
                  [](const QString& got) { return got == QStringLiteral("[0.5,false,0]"); },
                  [&](const QString& got) {
                    check(got == QStringLiteral("[0.5,false,0]"), "it seeks: " + got.toStdString());
                    qt.quit();
                  },
                  150);
            });
          },
          150);
    });
  });
  page->load(QUrl(QStringLiteral("zolt://app/index.html")));
  QTimer::singleShot(60000, [&] {
    check(false, "finished in time");
    qt.quit();
  });
  qt.exec();
  // the scheme handler reads the backend: it goes first
  delete page;
  delete profile;
  check(windows > 0 && windows_on_ui == 0,
        "windows decrypted off the UI thread: " + std::to_string(windows_on_ui) + " of " +
            std::to_string(windows) + " on it");
  backend.shutdown();
  return failures == 0 ? 0 : 1;
}
