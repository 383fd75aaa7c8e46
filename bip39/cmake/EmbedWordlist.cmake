# Reads the word list, refuses it unless its SHA-256 is the pinned one, and writes a source file
# holding the words. Re-runs whenever the list changes.
function(bip39_embed_wordlist list_file expected_sha256 out_file)
  if(NOT EXISTS "${list_file}")
    message(FATAL_ERROR "BIP-39 word list not found at ${list_file}: install python3-mnemonic (scripts/setup)")
  endif()
  file(SHA256 "${list_file}" actual)
  if(NOT actual STREQUAL expected_sha256)
    message(FATAL_ERROR "BIP-39 word list ${list_file} has SHA-256 ${actual}, expected ${expected_sha256}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list_file}")

  file(STRINGS "${list_file}" words)
  list(LENGTH words count)
  if(NOT count EQUAL 2048)
    message(FATAL_ERROR "BIP-39 word list ${list_file} holds ${count} words, expected 2048")
  endif()
  set(body "")
  foreach(word IN LISTS words)
    if(NOT word MATCHES "^[a-z]+$")
      message(FATAL_ERROR "BIP-39 word list ${list_file}: unexpected entry '${word}'")
    endif()
    string(APPEND body "    \"${word}\",\n")
  endforeach()
  file(WRITE "${out_file}.tmp"
    "// Generated from ${list_file} (SHA-256 ${expected_sha256}); do not edit.\n"
    "#include \"bip39/mnemonic.hpp\"\n\n"
    "namespace bip39 {\n\n"
    "const std::array<std::string_view, kWordCount>& english_words() {\n"
    "  static constexpr std::array<std::string_view, kWordCount> kWords = {\n"
    "${body}"
    "  };\n"
    "  return kWords;\n"
    "}\n\n"
    "}  // namespace bip39\n")
  # Only touch the output when it changed, so a re-configure does not rebuild the library.
  file(COPY_FILE "${out_file}.tmp" "${out_file}" ONLY_IF_DIFFERENT)
  file(REMOVE "${out_file}.tmp")
endfunction()
