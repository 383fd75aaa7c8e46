/*
 * Builds signed and unsigned requests for a Client, turns failed replies into Errors, and escapes
 * text for URLs. signed_raw signs the method, path and body, adds the headers and hands the
 * request to the HTTP client; get_raw sends just a URL. Both return the reply whatever its status,
 * and check_response is for callers that have already judged it a failure.
 */
#include "zolt_client/net/request.hpp"

#include <cctype>

#include "jsonrec/source.hpp"
#include "jsonrec/writer.hpp"

namespace zolt_client::net {

std::string error_text(const HttpReply& reply) {
  if (reply.body_failed || reply.body.empty()) return {};
  std::string_view text(reinterpret_cast<const char*>(reply.body.data()), reply.body.size());
  auto value = jsonrec::parse_value(text);
  if (!value || !value->is_object()) return {};
  // {"error":"full"} gives the bare word full, while an object or number under "error" is given
  // back as its JSON text. An empty, broken or non-object body gives an empty string.
  auto it = value->find("error");
  if (it == value->end()) return {};
  if (it->is_string()) return it->get<std::string>();
  return jsonrec::dump(*it);
}

// Has no case for success: a 200 given here would become a server error.
Error check_response(const HttpReply& reply) {
  switch (reply.status) {
    case 409:
      return Error::conflict();
    case 404:
      return Error::not_found();
    case 401:
      return Error::not_authorized(error_text(reply));
    default:
      return Error::server(reply.status, error_text(reply));
  }
}

std::expected<HttpReply, Error> signed_raw(const Client& client, std::string_view method,
                                           std::string_view path, crypto::Bytes body, const Headers& extra,
                                           std::string_view content_type, std::stop_token stop,
                                           std::chrono::milliseconds timeout) {
  std::string upper(method);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  zolt_proto::SignedRequest sig =
      zolt_proto::sign_request(client.key(), client.device_id(), upper, path, body);
  HttpRequest request;
  request.method = upper;
  request.url = client.base_url() + std::string(path);
  for (auto& [name, value] : zolt_proto::signature_headers(sig))
    request.headers.emplace_back(std::string(name), value);
  for (const auto& h : extra) request.headers.push_back(h);
  if (!body.empty()) request.headers.emplace_back("content-type", std::string(content_type));
  request.body = std::move(body);
  request.stop = std::move(stop);
  // Keeps on_prereq from letting libcurl send the same signed request a second time.
  request.once = true;
  request.timeout = timeout;
  return client.http().send(request);
}

std::expected<HttpReply, Error> get_raw(const Client& client, std::string_view path) {
  HttpRequest request;
  request.url = client.base_url() + std::string(path);
  return client.http().send(request);
}

namespace {
std::string encode(std::string_view text, bool keep_at) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Where char is signed, a byte above 127 would be negative and the shift below would index
    // outside kHex. Each byte is escaped by itself, so a two-byte UTF-8 letter becomes two
    // escapes.
    auto c = static_cast<unsigned char>(ch);
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum || ch == '-' || ch == '.' || ch == '_' || ch == '~' || (keep_at && ch == '@')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}
}  // namespace

std::string percent_encode(std::string_view text) {
  return encode(text, false);
}
std::string path_segment(std::string_view text) {
  // A lone "." or ".." would climb the path on the server side.
  if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
  return encode(text, true);
}

}  // namespace zolt_client::net
