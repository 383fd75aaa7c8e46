#pragma once
// What the proof of the state's age (age.cpp) reads and sets of a data folder's saves
// (database.cpp).

#include <cstdint>
#include <memory>

#include "zolt_client/state/state_file.hpp"

namespace zolt_client::inline state {

struct AgeKeeper;

struct SaveMarks {
  std::uint64_t opened = 0;   // the number of the last save the database held when it was opened
  std::uint64_t durable = 0;  // the number of the last save on disk
  std::shared_ptr<AgeKeeper> age;
};
SaveMarks save_marks(const StateFile& file);
void set_age_keeper(const StateFile& file, std::shared_ptr<AgeKeeper> keeper);
// The next save that changes something is numbered above `n`.
void count_saves_from(const StateFile& file, std::uint64_t n);

}  // namespace zolt_client::inline state
