#pragma once
// Full Unicode case and character rules (ICU), for keyword matching, search and name ordering.

#include <string>
#include <string_view>

namespace zolt_client::inline base::text {

// The full lower-case mapping of the Unicode standard (context-sensitive: a capital sigma at the
// end of a word becomes the final sigma; one character may become several).
std::string to_lower_full(std::string_view s);
// Letters and numbers of any script, and "_".
bool is_word_char(char32_t c);

}  // namespace zolt_client::inline base::text
