// Writes the MLS fuzz target's seed corpus into the folder named: a stored group record of the
// fuzz target's own group, which the target reads beside that group's other records.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fixture.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  const mls::fuzz::Fixture f;
  const mls::Bytes record = f.group_record();
  std::ofstream file(folder / "group-record", std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
  if (!file) {
    std::fprintf(stderr, "cannot write %s\n", (folder / "group-record").c_str());
    return 1;
  }
  return 0;
}
