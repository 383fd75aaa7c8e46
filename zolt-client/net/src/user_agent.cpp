/*
 * Builds the User-Agent texts from product, version and what uname reports about the system. Each
 * part given to user_agent passes through clean, so it can't break the bracketed form or the
 * header line. The system values and the long texts are made once, on first use, and then returned
 * by reference.
 */
#include "zolt_client/net/user_agent.hpp"

#include <sys/utsname.h>

namespace zolt_client::net::user_agent {
namespace {

bool is_space(char c) {
  return c == ' ';
}

std::string clean(std::string_view part) {
  std::string out;
  for (char ch : part) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c > 126) continue;
    // These characters delimit or escape text within the bracketed comment and quoted strings.
    if (ch == '"' || ch == '(' || ch == ')' || ch == ';' || ch == '\\') continue;
    out.push_back(ch);
  }
  // Only spaces remain among the white space characters after the filter above.
  std::size_t b = 0, e = out.size();
  while (b < e && is_space(out[b])) ++b;
  while (e > b && is_space(out[e - 1])) --e;
  out = out.substr(b, e - b);
  // The cut can leave a space at the end, for instance when character 64 is one, so the end is
  // trimmed again.
  if (out.size() > 64) out.resize(64);
  while (!out.empty() && is_space(out.back())) out.pop_back();
  return out;
}

// For the parts that must be there; optional ones are left out when empty.
std::string or_unknown(std::string s) {
  return s.empty() ? std::string("unknown") : s;
}

struct Uname {
  std::string release;
  std::string machine;
};

const Uname& uname_once() {
  static const Uname value = [] {
    struct utsname u {};
    // Empty strings make the release read "unknown" and drop the machine from the text.
    if (::uname(&u) != 0) return Uname{};
    return Uname{u.release, u.machine};
  }();
  return value;
}

}  // namespace

// "App", "1.2", "linux" and "6.1" give "App/1.2 (linux; 6.1)"; an architecture goes inside the
// brackets and a suffix after them.
std::string user_agent(std::string_view product, std::string_view version, std::string_view system,
                       std::string_view system_version, std::optional<std::string_view> architecture,
                       std::optional<std::string_view> suffix) {
  std::string out = or_unknown(clean(product));
  out += "/";
  out += or_unknown(clean(version));
  out += " (";
  out += or_unknown(clean(system));
  out += "; ";
  out += or_unknown(clean(system_version));
  if (architecture) {
    std::string arch = clean(*architecture);
    if (!arch.empty()) out += "; " + arch;
  }
  out += ")";
  if (suffix) {
    std::string s = clean(*suffix);
    if (!s.empty()) out += " " + s;
  }
  return out;
}

const std::string& system_version() {
  static const std::string value = or_unknown(clean(uname_once().release));
  return value;
}

const std::string& api_user_agent() {
  static const std::string value =
      user_agent(kProduct, kVersion, "linux", system_version(), uname_once().machine);
  return value;
}

const std::string& updater_user_agent() {
  static const std::string value =
      user_agent(kProduct, kVersion, "linux", system_version(), uname_once().machine, "updater");
  return value;
}

std::string short_user_agent() {
  return std::string(kProduct) + "/" + std::string(kVersion);
}

}  // namespace zolt_client::net::user_agent
