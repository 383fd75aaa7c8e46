// The page's files, embedded at build time (brotli) and served from memory, with the page's
// content-security policy written into every HTML document. Nothing is read from the file system
// at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell::assets {

struct File {
  std::string_view path;                 // "/index.html"
  std::span<const std::uint8_t> brotli;  // the compressed bytes
  std::size_t size;                      // bytes after decompression
};

// The generated table, sorted by path.
std::span<const File> files();
// "'sha256-{base64}'" of every embedded ".js" file, ascending.
std::span<const std::string_view> script_hashes();
// The hashes of the inline scripts and styles of one document (none in every document).
std::span<const std::string_view> document_hashes(std::string_view path);

const File* find(std::string_view path);
std::optional<std::string> decompress(const File& file);

// The request path turned into the table's path: one trailing "/" and one leading "/" stripped,
// the empty path as "index.html", then "{}", "{}.html", "{}/index.html" and "index.html" tried in
// turn. `misses` receives each fallback taken as (path, next try).
std::string resolve(std::string_view request_path,
                    std::vector<std::pair<std::string, std::string>>* misses = nullptr);

std::string_view media_type(std::string_view path);

// Where the page's commands travel and which call server it may reach.
struct PolicyOrigins {
  std::vector<std::string> command;  // e.g. {"ipc:", "http://ipc.localhost"}
  std::string call_host;             // host name of the call server
};
PolicyOrigins shell_origins();

// The twelve directives, with the script hashes, the document's own hashes and `nonce` (for what
// the shell itself injects) added to script-src and `nonce` to style-src.
std::string policy(const PolicyOrigins& origins, std::string_view document_path, std::string_view nonce);

// `html` with the policy as a <meta http-equiv="Content-Security-Policy"> element right after the
// opening of <head> (before anything it governs); at the very start when there is no <head>.
std::string with_policy(std::string_view html, std::string_view policy_text);

// How the page may start before it asks the backend: "signed-out" when this device holds no
// session (the sign-in screen is drawn at once). A <meta name="zolt-start"> element after the
// policy's, of one of these fixed words only.
enum class StartHint { none, signed_out };
std::string with_start_hint(std::string_view html, StartHint hint);

struct Served {
  std::string path;  // the resolved table path
  std::string media_type;
  std::string bytes;
};
// One request: resolved, decompressed and, for HTML, given the policy with a fresh nonce. None only
// when the table has no main document either.
std::optional<Served> serve(std::string_view request_path, const PolicyOrigins& origins);

}  // namespace shell::assets
