/*
 * Seals test plaintext into a file with a matching attachment record, and runs shell commands
 * while capturing their standard output.
 */
#include "support.hpp"

#include <cstdio>

namespace files_test {

zolt_client::Attachment seal_bytes(crypto::ByteView plain, const fs::path& path,
                                   zolt_client::attachments::SealKeys keys) {
  auto sealed = zolt_client::attachments::seal_file(source_of(plain), plain.size(), path, std::move(keys));
  EXPECT_TRUE(sealed) << sealed.error();
  zolt_client::Attachment att;
  // EXPECT_TRUE does not stop the function, so without this return a failed seal would be
  // dereferenced below.
  if (!sealed) return att;
  // No server assigns an id here, so a fixed one of 64 hex digits stands in.
  att.id = std::string(64, 'a');
  att.key = zolt_proto::b64_encode(sealed->key);
  att.digest = sealed->digest;
  att.name = "file.bin";
  att.mime = "application/octet-stream";
  att.size = plain.size();
  att.ct = sealed->ct;
  return att;
}

CommandResult run_command(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // This is a wait status, not the exit code: on Linux exit 3 gives 768, so only comparing with 0
  // is direct.
  r.status = ::pclose(p);
  return r;
}

}  // namespace files_test
