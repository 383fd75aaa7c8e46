// The client's own protocol code, driven from the test server's interop test: it signs requests
// with zolt_proto and checks the server's attestations and key-transparency replies with zolt_kt,
// so the server and the client are tested against each other and not only against themselves.
//
//   client_tool public-key SEED_HEX
//   client_tool sign SEED_HEX DEVICE METHOD PATH BODY_FILE       -> device, time, nonce, sig lines
//   client_tool check HOME_KEYS WITNESSES COSIGNED INCLUSION LEAF [OLD_HEAD CONSISTENCY]
//                                                                -> one "name: ok" or error line each

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "zolt_kt/proofs.hpp"
#include "zolt_kt/records.hpp"
#include "zolt_kt/witness.hpp"
#include "zolt_proto/attestation.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/signing.hpp"

namespace {

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes two digits a step, so "0aff" becomes the bytes 10 and 255. An odd length gives nullopt,
// and empty text gives an empty vector.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(std::string(text.substr(i, 2)).c_str(), "%2x", &value) != 1) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

// Text that is not hex and bytes that signing_key_from_bytes turns down both come back as nullopt,
// so main needs a single test before it uses the key.
std::optional<zolt_proto::SigningKey> key_from(const char* seed_hex) {
  const auto seed = from_hex(seed_hex);
  if (!seed) return std::nullopt;
  auto key = zolt_proto::signing_key_from_bytes(*seed);
  if (!key) return std::nullopt;
  return std::move(*key);
}

// A file that cannot be opened and text that does not parse as T both give nullopt; the caller
// cannot tell which happened.
template <typename T>
std::optional<T> read_record(const char* path) {
  const auto text = read_file(path);
  if (!text) return std::nullopt;
  auto record = jsonrec::from_str<T>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Works with a result that tests as true on success and has an error() with to_string(). The error
// is read only on failure, since a successful result holds none.
template <typename Result>
void report(const char* name, const Result& result) {
  std::cout << name << ": " << (result ? std::string("ok") : result.error().to_string()) << "\n";
}

// Relies on main for the argument count: argv[2] to argv[6] are read without a test. A check that
// fails still ends with 0, its error being on its output line; 2 means a record could not be read.
// A caller must therefore read the lines and not only the exit status.
int check(int argc, char** argv) {
  const auto home_keys = read_record<zolt_proto::HomeKeys>(argv[2]);
  const auto witnesses = read_record<std::vector<zolt_proto::HomeKey>>(argv[3]);
  const auto cosigned = read_record<zolt_kt::CosignedTreeHead>(argv[4]);
  const auto inclusion = read_record<zolt_kt::InclusionBundle>(argv[5]);
  const auto leaf = read_record<zolt_proto::SignedAttestation>(argv[6]);
  if (!home_keys || !witnesses || !cosigned || !inclusion || !leaf) {
    std::cerr << "a record does not read\n";
    return 2;
  }
  report("attestation", zolt_proto::verify_attestation(*leaf, *home_keys, zolt_proto::unix_now()));
  // When no set can be built, a line under the same name is printed in place of the verdict, and
  // the checks after it still run.
  const auto set = zolt_kt::witness_set(*witnesses, 1);
  if (!set) {
    std::cout << "witnesses: no usable witness key\n";
  } else {
    report("witnesses", set->verify(*cosigned));
  }
  // Uses the head inside the cosigned record whatever the witness check said, so this line can
  // read ok while the one before it shows an error.
  report("inclusion", zolt_kt::verify_inclusion(cosigned->head, *leaf, *inclusion));
  // main lets through 7 or 9 arguments, so here both the old head and the consistency bundle are
  // present.
  if (argc >= 9) {
    const auto old_head = read_record<zolt_kt::TreeHead>(argv[7]);
    const auto consistency = read_record<zolt_kt::ConsistencyBundle>(argv[8]);
    if (!old_head || !consistency) {
      std::cerr << "a record does not read\n";
      return 2;
    }
    // The older head goes first and the cosigned one second.
    report("consistency", zolt_kt::verify_consistency(*old_head, cosigned->head, *consistency));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "public-key" && argc == 3) {
    const auto key = key_from(argv[2]);
    if (!key) return 2;
    std::cout << zolt_proto::public_key_b64(*key) << "\n";
    return 0;
  }
  // Seven counts the program name, the command and its five arguments.
  if (command == "sign" && argc == 7) {
    const auto key = key_from(argv[2]);
    const auto body = read_file(argv[6]);
    if (!key || !body) return 2;
    // The body is read in binary and copied byte for byte, so a final newline in the file is
    // signed too.
    const std::vector<std::uint8_t> bytes(body->begin(), body->end());
    const auto signed_request = zolt_proto::sign_request(*key, argv[3], argv[4], argv[5], bytes);
    // Time and nonce come back from sign_request and not from the command line, so the caller has
    // to send the printed values along with the signature.
    std::cout << signed_request.device << "\n"
              << signed_request.time << "\n"
              << signed_request.nonce << "\n"
              << signed_request.sig << "\n";
    return 0;
  }
  // Eight arguments, an old head without its consistency bundle, fall through to the usage text.
  if (command == "check" && (argc == 7 || argc == 9)) return check(argc, argv);
  std::cerr << "usage: client_tool public-key SEED | sign SEED DEVICE METHOD PATH BODY_FILE | check ...\n";
  return 2;
}
