#pragma once
// The error of sealing and opening drop envelopes. Callers outside the component turn it into
// their own error through its display text.

#include <cstddef>
#include <ostream>
#include <string>
#include <variant>

namespace zolt_drop {

class DropError {
 public:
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

  using Case = std::variant<TooLarge, NotADrop, CannotOpen, Expired, Hpke>;

  DropError(TooLarge e) : case_(e) {}
  DropError(NotADrop e) : case_(e) {}
  DropError(CannotOpen e) : case_(e) {}
  DropError(Expired e) : case_(e) {}
  DropError(Hpke e) : case_(std::move(e)) {}

  const Case& value() const { return case_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(case_);
  }

  std::string to_string() const;

  bool operator==(const DropError&) const = default;

 private:
  Case case_;
};

std::ostream& operator<<(std::ostream& out, const DropError& error);

}  // namespace zolt_drop
