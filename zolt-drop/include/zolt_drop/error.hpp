#pragma once
// The error of sealing and opening drop envelopes. Callers outside the component turn it into
// their own error through its display text.

#include <cstddef>
#include <ostream>
#include <string>
#include <variant>

#include "zolt_proto/case_error.hpp"

namespace zolt_drop {

// The cases of DropError, each with its display text.
namespace drop_cases {

// "message is larger than the biggest bucket ({} bytes)": the largest message a bucket takes.
struct TooLarge {
  std::size_t limit;
  bool operator==(const TooLarge&) const = default;
};
// "not a ZOLT drop or unsupported version".
struct NotADrop {
  bool operator==(const NotADrop&) const = default;
};
// "cannot open: wrong key or tampered envelope".
struct CannotOpen {
  bool operator==(const CannotOpen&) const = default;
};
// "drop expired".
struct Expired {
  bool operator==(const Expired&) const = default;
};
// "hpke: {}": the HPKE implementation's name for the failure.
struct Hpke {
  std::string name;
  bool operator==(const Hpke&) const = default;
};

}  // namespace drop_cases

class DropError
    : public zolt_proto::CaseError<drop_cases::TooLarge, drop_cases::NotADrop, drop_cases::CannotOpen,
                                   drop_cases::Expired, drop_cases::Hpke> {
 public:
  using TooLarge = drop_cases::TooLarge;
  using NotADrop = drop_cases::NotADrop;
  using CannotOpen = drop_cases::CannotOpen;
  using Expired = drop_cases::Expired;
  using Hpke = drop_cases::Hpke;

  using CaseError::CaseError;

  std::string to_string() const;

  bool operator==(const DropError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const DropError& error);

}  // namespace zolt_drop
