/*
 * Answers page requests from the embedded table and builds the content-security policy for HTML
 * documents. A request runs through serve: resolve picks a table path, find fetches the entry,
 * decompress unpacks it, and for a path ending in .html policy and with_policy write in a policy
 * with a fresh nonce. with_start_hint is a separate step for text that with_policy has already
 * worked on, since it looks for that element. Nothing here changes the table, which must be sorted
 * by path for find to work.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdio>

#include "crypto/crypto.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_proto/encoding.hpp"

namespace shell::assets {

namespace {

constexpr std::string_view kMain = "index.html";

bool has(std::string_view path) {
  return find("/" + std::string(path)) != nullptr;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

const File* find(std::string_view path) {
  auto all = files();
  // The binary search gives the first entry not less than the path, which may be a different file,
  // so equality is checked next. The pointer returned leads into the table itself.
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  if (it == all.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> decompress(const File& file) {
  std::string out(file.size, '\0');
  // Goes in as the room available and comes back as the bytes written: a stream longer than
  // file.size fails in the decoder, a shorter one is caught by the comparison with file.size.
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != file.size)
    return std::nullopt;
  return out;
}

std::string resolve(std::string_view request_path, std::vector<std::pair<std::string, std::string>>* misses) {
  std::string_view p = request_path;
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string path = p.empty() ? std::string(kMain) : std::string(p);
  if (path.starts_with('/')) path.erase(0, 1);
  // For "/about/" the tries are about, about.html, about/index.html and index.html; "/" has become
  // empty and starts at index.html.
  const std::string tries[] = {path, path + ".html", path + "/index.html", std::string(kMain)};
  for (std::size_t i = 0; i < std::size(tries); ++i) {
    if (has(tries[i])) return tries[i];
    if (i + 1 < std::size(tries)) {
      zolt_client::log::debug("assets", "Asset `" + tries[i] + "` not found; fallback to " + tries[i + 1]);
      if (misses) misses->emplace_back(tries[i], tries[i + 1]);
    }
  }
  // Reached when not even the main document is in the table; find then returns null in serve,
  // which answers none.
  return std::string(kMain);
}

std::string_view media_type(std::string_view path) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},   {".css", "text/css"},
      {".svg", "image/svg+xml"},     {".woff2", "font/woff2"},     {".png", "image/png"},
      {".json", "application/json"}, {".txt", "text/plain"},       {"LICENSE", "text/plain"},
      {"VERSION", "text/plain"},     {"SHA256SUMS", "text/plain"}, {".ico", "image/x-icon"}};
  for (const auto& e : kTypes)
    if (ends_with(path, e.ext)) return e.type;
  return "application/octet-stream";
}

PolicyOrigins shell_origins() {
  // zolt://app: the page reads raw binary answers from its own origin. The call host is the
  // build's setting.
  return {{"ipc:", "http://ipc.localhost", "zolt://app"}, ZOLT_CALL_HOST};
}

std::string policy(const PolicyOrigins& origins, std::string_view document_path, std::string_view nonce) {
  std::string script = "'self'";
  std::string style = "'self'";
  if (!nonce.empty()) {
    script += " 'nonce-" + std::string(nonce) + "'";
    style += " 'nonce-" + std::string(nonce) + "'";
  }
  for (auto h : script_hashes()) script += " " + std::string(h);
  for (auto h : document_hashes(document_path)) script += " " + std::string(h);
  std::string connect;
  for (const auto& o : origins.command) connect += (connect.empty() ? "" : " ") + o;
  if (!origins.call_host.empty()) {
    connect += (connect.empty() ? "" : " ") + ("wss://" + origins.call_host);
    connect += " https://" + origins.call_host;
  }
  const std::pair<std::string_view, std::string> directives[] = {
      {"default-src", "'self'"},
      {"script-src", script},
      {"style-src", style},
      {"img-src", "'self' data: blob:"},
      {"media-src", "'self' blob: mediastream:"},
      {"font-src", "'self'"},
      {"connect-src", connect},
      {"worker-src", "'self' blob:"},
      {"object-src", "'none'"},
      {"base-uri", "'none'"},
      {"form-action", "'none'"},
      {"frame-src", "'none'"},
  };
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += std::string(name) + " " + sources;
  }
  return out;
}

std::string with_policy(std::string_view html, std::string_view policy_text) {
  std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  for (char c : policy_text) {
    // The policy holds no markup characters, but an attribute value is escaped all the same.
    if (c == '"')
      meta += "&quot;";
    else if (c == '&')
      meta += "&amp;";
    else if (c == '<')
      meta += "&lt;";
    else
      meta += c;
  }
  meta += "\">";
  // The tag is matched in any letter case within the first 4096 bytes. Lowering keeps byte
  // offsets, so a position found here also holds in html; if no complete head tag lies in that
  // range, at stays 0 and the element goes to the very start.
  std::string lower(html.substr(0, std::min<std::size_t>(html.size(), 4096)));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t at = 0;
  for (std::size_t pos = lower.find("<head"); pos != std::string::npos; pos = lower.find("<head", pos + 1)) {
    // The character after the name tells a head tag from a header tag, which begins with the same
    // letters.
    char next = pos + 5 < lower.size() ? lower[pos + 5] : '\0';
    if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') {
      std::size_t close = lower.find('>', pos);
      if (close != std::string::npos) at = close + 1;
      break;
    }
  }
  std::string out(html.substr(0, at));
  out += meta;
  out += html.substr(at);
  return out;
}

std::string with_start_hint(std::string_view html, StartHint hint) {
  if (hint == StartHint::none) return std::string(html);
  // After the policy's element, which with_policy put first into <head>.
  constexpr std::string_view policy = "<meta http-equiv=\"Content-Security-Policy\"";
  const std::string meta = "<meta name=\"zolt-start\" content=\"signed-out\">";
  // The search is for the exact text with_policy writes, and the first '>' after it is taken as
  // that element's end, so the policy text must not contain one.
  std::size_t at = html.find(policy);
  at = at == std::string_view::npos ? std::string_view::npos : html.find('>', at);
  if (at == std::string_view::npos) return meta + std::string(html);
  std::string out(html.substr(0, at + 1));
  out += meta;
  out += html.substr(at + 1);
  return out;
}

std::optional<Served> serve(std::string_view request_path, const PolicyOrigins& origins) {
  std::string path = resolve(request_path);
  const File* file = find("/" + path);
  if (!file) return std::nullopt;
  auto bytes = decompress(*file);
  if (!bytes) return std::nullopt;
  Served out{path, std::string(media_type(path)), std::move(*bytes)};
  // Tested on the resolved path, so a request for "/about" that ended at about.html gets its
  // policy too.
  if (ends_with(path, ".html")) {
    auto random = crypto::random_bytes(16);
    // The nonce is new for each HTML answer and is not returned separately: it stands only in the
    // policy text within the bytes.
    std::string nonce = zolt_proto::b64_encode(random);
    out.bytes = with_policy(out.bytes, policy(origins, "/" + path, nonce));
  }
  return out;
}

}  // namespace shell::assets
