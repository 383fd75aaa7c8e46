#include "shell/instance.hpp"

#include <jsonrec/generic.hpp>
#include <jsonrec/jsonrec.hpp>

#include "crypto/crypto.hpp"
#include "shell/browser_args.hpp"

namespace shell::instance {

namespace {

bool acceptable(const nlohmann::json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() <= kMaxArg && valid_utf8(s) && s.find('\0') == std::string::npos;
}

}  // namespace

std::string server_name(unsigned uid, const std::filesystem::path& data_dir) {
  std::string folder = std::filesystem::absolute(data_dir).lexically_normal().string();
  auto digest = crypto::sha256(crypto::view(folder));
  return "zolt-" + std::to_string(uid) + "-" + crypto::to_hex(std::span(digest).first(12));
}

std::string encode(const Start& start) {
  nlohmann::json j = {{"args", start.args}, {"cwd", start.cwd}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Start> decode(std::string_view bytes) {
  if (bytes.size() > kMaxMessage || !valid_utf8(bytes)) return std::nullopt;
  auto parsed = jsonrec::parse_value(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& obj = *parsed;
  auto args = obj.find("args");
  auto cwd = obj.find("cwd");
  if (args == obj.end() || cwd == obj.end() || !args->is_array() || args->size() > kMaxArgs ||
      !acceptable(*cwd))
    return std::nullopt;
  Start out;
  out.cwd = cwd->get<std::string>();
  for (const auto& a : *args) {
    if (!acceptable(a)) return std::nullopt;
    out.args.push_back(a.get<std::string>());
  }
  return out;
}

}  // namespace shell::instance
