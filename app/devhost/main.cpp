// The development host: the same dispatcher and the same embedded page files (with the same
// policy) as the desktop program, served over plain HTTP on 127.0.0.1 for browser tests.
//
//   zolt_devhost [PORT]     prints {"url": "http://127.0.0.1:{port}", "key": hex} once it listens;
//                          ends with status 1 and "ZOLT is already running with this data folder."
//                          when another program holds the data folder
//   zolt_devhost --catalogue FILE [BINDINGS]   writes the command catalogue as JSON (for the page
//                          tests) and the page's command bindings as a TypeScript declaration
//   zolt_devhost --limits FILE   writes the bounds tables of docs/limits.md from their constants
//
//   ZOLT_DEVHOST_UPDATE_BASE and ZOLT_DEVHOST_UPDATE_CA (tests only): the update feed's base address
//   in place of the build's, and a certificate authority file trusted for it beside the system's
//
//   GET  /{path}           an embedded file, as the program's asset server answers it
//   POST /invoke           {"command": text, "args": object} -> {"ok": true, "value": v} or
//                          {"ok": false, "error": text, "code": code}; a raw binary answer (staged and
//                          decrypted reads, GIF media) comes as the bytes themselves,
//                          "application/octet-stream"; with "page" (text) and "seq" (its number
//                          among that page's calls) the calls of one page are taken in order
//   POST /invoke-raw?command=NAME   raw bytes for a command that takes them (recording chunks),
//                          "application/octet-stream", with the request header "x-rec-token"
//                          handed on; answered like /invoke
//   POST /platform         the next answers of the file dialogs and the clipboard, for tests:
//                          {"open": path or null (cancel), "save": path or null, "clipboard": [paths]};
//                          answers {"proposed": the last name the save dialog proposed}
//   GET  /events?after=N   the page events after number N, waiting up to 20 s for one:
//                          [{"seq": n, "event": name, "payload": value}...]
//   GET  /_media/{token}   a downloaded attachment's plaintext under a token of
//                          `attachment_media_url`, with Range requests (206, 416; 200 whole when
//                          none is asked), streamed in windows of the decrypting read
//
// It holds real keys, so it answers only its starter: every request must carry the run's key
// (random, printed to the starter alone) in the header "x-zolt-devhost-key", and name the host's
// own address "127.0.0.1:{port}" as its Host (a page elsewhere whose name was pointed at this
// machine names its own). Anything else is refused (403). The key is never a cookie: cookies are
// not kept apart by port, and a page of another port of this machine that fills the jar would push
// it out. The cookies a browser sends are read past and left unread (up to 1 MiB of them).
// Commands are taken only from the page's own origin: a POST must carry the JSON content type
// (so a page elsewhere needs a preflight, which is never granted) and no foreign Origin.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <jsonrec/generic.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/lib/app.hpp"
#include "app/lib/catalogue.hpp"
#include "app/lib/dispatch.hpp"
#include "app/rich/media.hpp"
#include "crypto/bytes.hpp"
#include "limits.hpp"
#include "shell/assets.hpp"
#include "shell/logger.hpp"
#include "zolt_client/base/folders.hpp"
#include "zolt_client/state/folder_lock.hpp"
#include "zolt_client/state/helpers.hpp"

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;
// What a full cookie jar of this machine's address sends (the browser keeps 180 cookies of up to
// 4 KiB for one host, whatever port set them).
constexpr std::size_t kMaxCookies = std::size_t{1} << 20;
// Pasted files of 30 MiB come as base64 text.
constexpr std::size_t kMaxBody = std::size_t{48} << 20;
constexpr std::size_t kKeptEvents = 1000;

class DevHost : public app::Host {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (payload.is_discarded()) return;
    events_.push_back({++seq_, std::string(event), std::move(payload)});
    if (events_.size() > kKeptEvents) events_.pop_front();
    changed_.notify_all();
  }

  nlohmann::json after(std::uint64_t n, std::chrono::seconds wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return seq_ > n; });
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : events_)
      if (e.seq > n) out.push_back({{"seq", e.seq}, {"event", e.name}, {"payload", e.payload}});
    return out;
  }

 private:
  struct Event {
    std::uint64_t seq;
    std::string name;
    nlohmann::json payload;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Event> events_;
  std::uint64_t seq_ = 0;
};

// The file dialogs and the clipboard as a test tells them to answer; no Share UI, as on this system.
class DevPlatform final : public app::rich::Platform {
 public:
  using Choice = std::expected<std::optional<std::filesystem::path>, std::string>;

  Choice open_file() override { return next(open_); }
  Choice save_file(std::string_view proposed) override {
    std::lock_guard lock(mutex_);
    proposed_ = std::string(proposed);
    return next_locked(save_);
  }
  std::expected<std::vector<std::filesystem::path>, std::string> clipboard_files() override {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }
  std::expected<std::string, std::string> share_file(const std::filesystem::path&,
                                                     std::string_view) override {
    return std::unexpected(std::string(app::rich::kNoShareUi));
  }

  // Takes the answers a test sets; the reply names the last proposed file name.
  nlohmann::json set(const nlohmann::json& body) {
    std::lock_guard lock(mutex_);
    auto choice = [](const nlohmann::json& v) -> std::optional<std::optional<std::filesystem::path>> {
      if (v.is_null()) return std::optional<std::filesystem::path>{};
      if (v.is_string()) return std::optional<std::filesystem::path>(v.get<std::string>());
      return std::nullopt;
    };
    if (body.contains("open")) open_ = choice(body["open"]);
    if (body.contains("save")) save_ = choice(body["save"]);
    if (body.contains("clipboard") && body["clipboard"].is_array()) {
      clipboard_.clear();
      for (const auto& p : body["clipboard"])
        if (p.is_string()) clipboard_.emplace_back(p.get<std::string>());
    }
    return {{"proposed", proposed_}};
  }

 private:
  using Slot = std::optional<std::optional<std::filesystem::path>>;
  Choice next(Slot& slot) {
    std::lock_guard lock(mutex_);
    return next_locked(slot);
  }
  static Choice next_locked(Slot& slot) {
    if (!slot) return std::unexpected(std::string("no file dialog in the development host"));
    auto out = *slot;
    slot.reset();
    return out;
  }
  std::mutex mutex_;
  Slot open_, save_;
  std::vector<std::filesystem::path> clipboard_;
  std::string proposed_;
};

struct Request {
  std::string method, target, body;
  std::string content_type, origin;
  std::optional<std::string> host, key_header;
  std::optional<std::string> rec_token;
  std::optional<std::string> range;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool read_request(int fd, Request* req) {
  std::string data;
  char buf[4096];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead + kMaxCookies) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return false;
  req->method = line.substr(0, sp1);
  req->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t length = 0;
  std::size_t cookies = 0;
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string h = head.substr(pos, end - pos);
    pos = end + 2;
    auto colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(h.substr(0, colon));
    if (name == "cookie") {
      cookies += h.size() + 2;
      continue;
    }
    std::string value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "content-length") {
      char* endp = nullptr;
      unsigned long long v = std::strtoull(value.c_str(), &endp, 10);
      if (*endp != '\0' || v > kMaxBody) return false;
      length = static_cast<std::size_t>(v);
    } else if (name == "content-type") {
      req->content_type = lower(value);
    } else if (name == "origin") {
      req->origin = value;
    } else if (name == "host") {
      // A repeated Host is not one address.
      if (req->host) return false;
      req->host = value;
    } else if (name == "x-zolt-devhost-key") {
      req->key_header = value;
    } else if (name == "x-rec-token") {
      while (!value.empty() && value.back() == ' ') value.pop_back();
      req->rec_token = value;
    } else if (name == "range") {
      req->range = value;
    }
  }
  if ((head.size() > cookies ? head.size() - cookies : 0) > kMaxHead || cookies > kMaxCookies) return false;
  req->body = data.substr(head_end + 4);
  while (req->body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    req->body.append(buf, static_cast<std::size_t>(n));
  }
  req->body.resize(length);
  return true;
}

// Every answer says it may not be framed.
constexpr const char* kNoFraming = "X-Frame-Options: DENY\r\n";

void reply(int fd, int status, std::string_view type, const std::string& body, const std::string& csp = "") {
  std::string text = status == 200   ? "OK"
                     : status == 403 ? "Forbidden"
                     : status == 404 ? "Not Found"
                                     : "Bad Request";
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + text + "\r\nContent-Type: " + std::string(type) +
      "\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n" + kNoFraming;
  // No page of another origin frames this one (it would hold its commands under a click of
  // someone who never meant to): in the policy as well, which a newer engine reads first.
  out +=
      "Content-Security-Policy: " + (csp.empty() ? std::string() : csp + "; ") + "frame-ancestors 'none'\r\n";
  out += "\r\n";
  out += body;
  std::size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

bool send_all(int fd, std::string_view out) {
  std::size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// A media URL's answer: the head, then the wanted bytes a window at a time, so no more than one
// window of the plaintext is held; a read failing midway ends the connection short.
void serve_media(int fd, app::App& backend, std::string_view token, const std::optional<std::string>& range) {
  const app::rich::MediaSource source = app::rich::open_media(backend, token, range);
  const app::rich::MediaAnswer& a = source.answer;
  if (a.status == 404) {
    reply(fd, 404, "text/plain", "not found");
    return;
  }
  const bool plain_type = !a.mime.empty() && std::all_of(a.mime.begin(), a.mime.end(),
                                                         [](char c) { return c > ' ' && c < 0x7f; });
  std::string head = "HTTP/1.1 " +
                     std::string(a.status == 200   ? "200 OK"
                                 : a.status == 206 ? "206 Partial Content"
                                                   : "416 Range Not Satisfiable") +
                     "\r\nContent-Type: " + (plain_type ? a.mime : "application/octet-stream") +
                     "\r\nContent-Length: " + std::to_string(a.len) +
                     "\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff"
                     "\r\nCross-Origin-Resource-Policy: same-origin\r\nConnection: close\r\n" +
                     std::string(kNoFraming) + "Content-Security-Policy: frame-ancestors 'none'\r\n";
  if (const std::string cr = a.content_range(); !cr.empty()) head += "Content-Range: " + cr + "\r\n";
  head += "\r\n";
  if (!send_all(fd, head)) return;
  std::uint64_t at = a.start, left = a.len;
  while (left > 0) {
    auto bytes = app::rich::read_media(source, at, left);
    if (!bytes || bytes->empty()) return;
    if (!send_all(fd, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) return;
    at += bytes->size();
    left -= std::min<std::uint64_t>(left, bytes->size());
  }
}

// The page's calls in the order it made them. The shell's web channel hands them over in order;
// here each is a request of its own on one of several connections, so the bridge numbers them
// ("page" and "seq") and a call waits until the one before it of its page was handed to the
// dispatcher (at most a second, for a call that never came).
class PageOrder {
 public:
  void before(const std::string& page, std::uint64_t seq) {
    std::unique_lock l(m_);
    cv_.wait_for(l, std::chrono::seconds(1), [&] { return handed_[page] + 1 >= seq; });
  }
  void handed(const std::string& page, std::uint64_t seq) {
    {
      std::lock_guard l(m_);
      std::uint64_t& last = handed_[page];
      last = std::max(last, seq);
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::uint64_t> handed_;
};

PageOrder& page_order() {
  static PageOrder order;
  return order;
}

// Who may drive this host: the run's key, and the host's own address.
struct Access {
  std::string address;  // "127.0.0.1:{port}"
  std::string key;
};

bool allowed(const Request& req, const Access& access) {
  if (!req.host || *req.host != access.address) return false;
  return req.key_header && crypto::equal_ct(crypto::view(*req.key_header), crypto::view(access.key));
}

void serve(int fd, app::App& backend, app::Dispatcher& dispatcher, DevHost& host, DevPlatform& platform,
           const std::string& origin, const shell::assets::PolicyOrigins& origins, const Access& access) {
  Request req;
  if (!read_request(fd, &req)) {
    reply(fd, 400, "text/plain", "bad request");
    return;
  }
  if (!allowed(req, access)) {
    reply(fd, 403, "text/plain", "refused");
    return;
  }
  std::string path = req.target.substr(0, req.target.find('?'));
  if (req.method == "POST" && path == "/invoke-raw") {
    // The octet-stream type and the custom header need a preflight from any other page.
    if (!req.content_type.starts_with("application/octet-stream") ||
        (!req.origin.empty() && req.origin != origin)) {
      reply(fd, 403, "text/plain", "refused");
      return;
    }
    const std::string prefix = "/invoke-raw?command=";
    if (!req.target.starts_with(prefix)) {
      reply(fd, 400, "text/plain", "bad call");
      return;
    }
    const std::string name = req.target.substr(prefix.size());
    app::RawRequest raw;
    raw.body = std::move(req.body);
    if (req.rec_token) raw.headers.emplace_back("x-rec-token", *req.rec_token);
    std::promise<app::Answer> answer;
    auto done = answer.get_future();
    if (!dispatcher.invoke_raw(name, std::move(raw),
                               [&answer](app::Answer a) { answer.set_value(std::move(a)); }))
      answer.set_value(app::fail(app::command_not_found(name)));
    app::Answer a = done.get();
    nlohmann::json out;
    if (a) {
      out = {{"ok", true}, {"value", nlohmann::json::parse(*a, nullptr, false)}};
    } else {
      out = {{"ok", false}, {"error", a.error().text()}, {"code", a.error().code()}};
    }
    reply(fd, 200, "application/json", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  if (req.method == "POST" && path == "/invoke") {
    if (!req.content_type.starts_with("application/json") || (!req.origin.empty() && req.origin != origin)) {
      reply(fd, 403, "text/plain", "refused");
      return;
    }
    nlohmann::json call = nlohmann::json::parse(req.body, nullptr, false);
    if (!call.is_object() || !call.contains("command") || !call["command"].is_string()) {
      reply(fd, 400, "text/plain", "bad call");
      return;
    }
    std::string args = call.contains("args") ? call["args"].dump() : "{}";
    std::optional<std::pair<std::string, std::uint64_t>> numbered;
    if (call.contains("page") && call["page"].is_string() && call.contains("seq") &&
        call["seq"].is_number_unsigned())
      numbered.emplace(call["page"].get<std::string>(), call["seq"].get<std::uint64_t>());
    if (numbered) page_order().before(numbered->first, numbered->second);
    std::promise<app::Answer> answer;
    auto done = answer.get_future();
    dispatcher.call(call["command"].get<std::string>(), args,
                    [&answer](app::Answer a) { answer.set_value(std::move(a)); });
    if (numbered) page_order().handed(numbered->first, numbered->second);
    app::Answer a = done.get();
    if (a && app::is_binary(*a)) {
      reply(fd, 200, "application/octet-stream", std::string(app::binary_bytes(*a)));
      return;
    }
    nlohmann::json out;
    if (a) {
      out = {{"ok", true}, {"value", nlohmann::json::parse(*a, nullptr, false)}};
    } else {
      out = {{"ok", false}, {"error", a.error().text()}, {"code", a.error().code()}};
    }
    reply(fd, 200, "application/json", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  if (req.method == "POST" && path == "/platform") {
    if (!req.content_type.starts_with("application/json") || (!req.origin.empty() && req.origin != origin)) {
      reply(fd, 403, "text/plain", "refused");
      return;
    }
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      reply(fd, 400, "text/plain", "bad call");
      return;
    }
    reply(fd, 200, "application/json", platform.set(body).dump());
    return;
  }
  if (req.method == "GET" && path == "/events") {
    std::uint64_t after = 0;
    auto q = req.target.find("after=");
    if (q != std::string::npos) after = std::strtoull(req.target.c_str() + q + 6, nullptr, 10);
    reply(fd, 200, "application/json", host.after(after, std::chrono::seconds(20)).dump());
    return;
  }
  if (req.method != "GET") {
    reply(fd, 400, "text/plain", "bad request");
    return;
  }
  if (path.starts_with(app::rich::kMediaPath)) {
    serve_media(fd, backend, std::string_view(path).substr(app::rich::kMediaPath.size()), req.range);
    return;
  }
  auto served = shell::assets::serve(path, origins);
  if (!served) {
    reply(fd, 404, "text/plain", "not found");
    return;
  }
  std::string csp;
  if (served->path.ends_with(".html")) csp = shell::assets::policy(origins, "/" + served->path, "");
  reply(fd, 200, served->media_type, served->bytes, csp);
}

}  // namespace

int main(int argc, char** argv) {
  const auto write = [](const char* path, const std::string& text) {
    std::FILE* out = std::fopen(path, "w");
    if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fclose(out) != 0) {
      std::perror(path);
      return false;
    }
    return true;
  };
  if ((argc == 3 || argc == 4) && std::string_view(argv[1]) == "--catalogue") {
    if (!write(argv[2], app::catalogue_json() + "\n")) return 1;
    if (argc == 4 && !write(argv[3], app::bindings_ts())) return 1;
    return 0;
  }
  if (argc == 3 && std::string_view(argv[1]) == "--limits")
    return write(argv[2], devhost::limits_markdown()) ? 0 : 1;
  shell::log::install();
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("zolt_devhost");
    return 1;
  }
  const std::string port_text = std::to_string(ntohs(addr.sin_port));
  std::string origin = "http://127.0.0.1:" + port_text;
  const Access access{"127.0.0.1:" + port_text, zolt_client::random_hex(32)};
  shell::assets::PolicyOrigins origins = shell::assets::shell_origins();
  origins.command = {origin};

  DevHost host;
  auto platform = std::make_shared<DevPlatform>();
  app::App::Options options;
  options.platform = platform;
  app::App backend(host, std::move(options));
  // One program per data folder: its lock, for this run's whole life.
  if (auto made = zolt_client::make_private_folders(backend.data_dir()); !made) {
    std::fprintf(stderr, "%s\n", made.error().to_string().c_str());
    return 1;
  }
  auto folder_lock = zolt_client::FolderLock::take(backend.data_dir());
  if (!folder_lock) {
    std::fprintf(stderr, "%s\n", folder_lock.error().to_string().c_str());
    return 1;
  }
  // A test configuration's update feed: its base address, and the certificate authority that
  // signed its server's certificate, trusted beside the system's.
  if (const char* base = std::getenv("ZOLT_DEVHOST_UPDATE_BASE")) backend.set_update_base(base);
  if (const char* ca = std::getenv("ZOLT_DEVHOST_UPDATE_CA")) {
    auto check = backend.update_check_options();
    check.ca_file = ca;
    backend.set_update_check_options(std::move(check));
  }
  app::Dispatcher dispatcher(backend);
  // Standard output reaches the starter alone; the key is never on the command line or in a file.
  std::printf("{\"url\": \"%s\", \"key\": \"%s\"}\n", origin.c_str(), access.key.c_str());
  std::fflush(stdout);
  std::signal(SIGPIPE, SIG_IGN);
  while (true) {
    int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) continue;
    std::thread([client, &backend, &dispatcher, &host, platform, origin, origins, &access] {
      serve(client, backend, dispatcher, host, *platform, origin, origins, access);
      ::close(client);
    }).detach();
  }
}
