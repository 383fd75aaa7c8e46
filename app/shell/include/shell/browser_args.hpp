// The web view's browser arguments: the user's own arguments, kept across restarts of this
// program, with the video-capture feature switched off while the virtual-camera setting is on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

inline constexpr std::string_view kBaseArgsVar = "ZOLT_WEBVIEW2_BASE_ARGS";
inline constexpr std::string_view kAdditionalArgsVar = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
// The Chromium engine of this platform reads its switches from here.
inline constexpr std::string_view kChromiumFlagsVar = "QTWEBENGINE_CHROMIUM_FLAGS";
// The user's own engine switches, as they were before this program first added to them.
inline constexpr std::string_view kChromiumBaseVar = "ZOLT_QTWEBENGINE_BASE_FLAGS";

inline constexpr std::string_view kDisableFeatures = "--disable-features=";
inline constexpr std::string_view kDefaultArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";
inline constexpr std::string_view kVcamFeature = "MediaFoundationVideoCapture";
// The only features the two variables may switch off: the ones of the arguments above.
inline constexpr std::string_view kAllowedFeatures[] = {"msWebOOUI", "msPdfOOUI", "msSmartScreenProtection",
                                                        kVcamFeature};

// What of the variables' text reaches the engine: its "--disable-features=" tokens with only the
// allowed features (in their order, each once per token), a token left with none dropped. Every
// other switch or text is ignored: the environment never adds its own switches to the engine's
// command line.
std::vector<std::string> allowed_args(std::string_view base);

// One token of the argument list: the first "--disable-features=" token (while `*merged` is
// false) gets `feature` added to its list unless it names it already, and sets `*merged`.
std::string merge_disable_features(std::string_view token, std::string_view feature, bool* merged);

// What the two variables hold before (none: absent or not valid UTF-8) ...
struct ArgsInput {
  std::optional<std::string> base;        // ZOLT_WEBVIEW2_BASE_ARGS
  std::optional<std::string> additional;  // WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS
  bool vcam = false;
};
// ... and what they are to hold after: `set_base` is the value to store in the base variable when
// it was not set yet; `additional` none means the variable is removed.
struct ArgsOutput {
  std::optional<std::string> set_base;
  std::optional<std::string> additional;
};

ArgsOutput webview_args(const ArgsInput& in);

// Reads the variables and the virtual-camera setting, writes the result back into the process
// environment, mirrors it into QTWEBENGINE_CHROMIUM_FLAGS (the engine's switches are kept ahead of
// anything already there) and records the setting in force. Runs before the web view exists.
void apply_webview_args();

// Whether `text` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

}  // namespace shell
