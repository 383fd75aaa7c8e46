/*
 * Works out the engine's switches from the environment and the virtual-camera setting and writes
 * them back to the environment. apply_webview_args does the reading and writing, while
 * webview_args decides without touching the environment. Two of the variables keep the texts found
 * at the first start; each run builds from those, so a restarted process that inherits the
 * environment does not add to its own earlier output.
 */
#include "shell/browser_args.hpp"

#include <algorithm>
#include <cstdlib>
#include <jsonrec/utf8.hpp>
#include <string>
#include <vector>

#include "app/calls/flags.hpp"
#include "app/vcam/vcam.hpp"

namespace shell {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<std::string> env_text(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  std::string s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

bool valid_utf8(std::string_view t) {
  return jsonrec::utf8::valid(t);
}

// With feature c, "--disable-features=a,b" becomes "--disable-features=a,b,c". *merged is set even
// when the feature was named already, so later tokens come back unchanged.
std::string merge_disable_features(std::string_view token, std::string_view feature, bool* merged) {
  if (*merged || token.size() < kDisableFeatures.size() || !token.starts_with(kDisableFeatures))
    return std::string(token);
  *merged = true;
  std::string_view rest = token.substr(kDisableFeatures.size());
  std::vector<std::string_view> items;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = rest.find(',', start);
    items.push_back(
        rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  bool named = false;
  for (auto item : items) named = named || item == feature;
  if (!named) items.push_back(feature);
  std::string out(kDisableFeatures);
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k) out += ',';
    out += items[k];
  }
  return out;
}

std::vector<std::string> allowed_args(std::string_view base) {
  std::vector<std::string> out;
  for (auto token : split_ws(base)) {
    if (!token.starts_with(kDisableFeatures)) continue;
    std::string_view rest = token.substr(kDisableFeatures.size());
    std::vector<std::string_view> kept;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      const bool allowed = std::find(std::begin(kAllowedFeatures), std::end(kAllowedFeatures), item) !=
                           std::end(kAllowedFeatures);
      // Names must match exactly, and a repeat within the token is dropped: the list
      // msPdfOOUI,x,msPdfOOUI leaves msPdfOOUI alone.
      if (allowed && std::find(kept.begin(), kept.end(), item) == kept.end()) kept.push_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (kept.empty()) continue;
    std::string t(kDisableFeatures);
    for (std::size_t k = 0; k < kept.size(); ++k) {
      if (k) t += ',';
      t += kept[k];
    }
    out.push_back(std::move(t));
  }
  return out;
}

ArgsOutput webview_args(const ArgsInput& in) {
  ArgsOutput out;
  std::string base;
  // A base that is set wins even when it is empty, as additional may then hold this program's own
  // output from the run before. On the first start additional is copied unfiltered; the filtering
  // below happens on every run.
  if (in.base) {
    base = *in.base;
  } else {
    base = in.additional.value_or("");
    out.set_base = base;
  }
  std::string kept;
  for (const auto& token : allowed_args(base)) {
    if (!kept.empty()) kept += ' ';
    kept += token;
  }
  std::string_view trimmed = kept;
  if (in.vcam) {
    // With nothing kept, the camera feature is added to the default list, giving four names. With
    // the setting off, nothing kept leaves additional none and the variable is removed.
    std::string_view work = trimmed.empty() ? kDefaultArgs : trimmed;
    bool merged = false;
    std::string joined;
    for (auto token : split_ws(work)) {
      if (!joined.empty()) joined += ' ';
      joined += merge_disable_features(token, kVcamFeature, &merged);
    }
    if (!merged) {
      if (!joined.empty()) joined += ' ';
      joined += kDisableFeatures;
      joined += kVcamFeature;
    }
    out.additional = joined;
  } else if (!trimmed.empty()) {
    out.additional = std::string(trimmed);
  }
  return out;
}

void apply_webview_args() {
  // Both texts are copied here, before the writes below replace them.
  ArgsInput in{env_text(kBaseArgsVar), env_text(kAdditionalArgsVar), app::vcam::load()};
  ArgsOutput out = webview_args(in);
  if (out.set_base) ::setenv(std::string(kBaseArgsVar).c_str(), out.set_base->c_str(), 1);
  if (out.additional) {
    ::setenv(std::string(kAdditionalArgsVar).c_str(), out.additional->c_str(), 1);
  } else {
    ::unsetenv(std::string(kAdditionalArgsVar).c_str());
  }
  // The engine takes the arguments as its own switches, after the user's own switches of its
  // variable. Those are remembered like the base, so a restart does not add ours twice.
  auto own = env_text(kChromiumBaseVar);
  if (!own) {
    own = env_text(kChromiumFlagsVar).value_or("");
    ::setenv(std::string(kChromiumBaseVar).c_str(), own->c_str(), 1);
  }
  // If the user had "--x", the variable becomes "--x" followed by our arguments; the next start
  // takes "--x" from the base again, not the combined text.
  std::string flags(trim(*own));
  if (out.additional) {
    if (!flags.empty()) flags += ' ';
    flags += *out.additional;
  }
  if (flags.empty()) {
    ::unsetenv(std::string(kChromiumFlagsVar).c_str());
  } else {
    ::setenv(std::string(kChromiumFlagsVar).c_str(), flags.c_str(), 1);
  }
  // The value the arguments were built from, not a second reading that might differ by now.
  app::calls::vcam_at_start = in.vcam;
}

}  // namespace shell
