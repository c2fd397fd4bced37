#pragma once
// The value type of Flutter's standard codec, with the names and shapes of the
// embedding's client wrapper, so plugin code compiles against either. Written for
// this project from Flutter's public API reference.
#include <any>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace flutter {

static_assert(sizeof(double) == 8, "the standard codec carries 64-bit doubles");

// A value of a type the standard codec does not know; needs a custom serializer.
class CustomEncodableValue {
 public:
  explicit CustomEncodableValue(const std::any& value) : value_(value) {}
  ~CustomEncodableValue() = default;
  operator std::any&() { return value_; }
  operator const std::any&() const { return value_; }
  // Only identity: the contents cannot be compared in general.
  bool operator<(const CustomEncodableValue& other) const { return this < &other; }
  bool operator==(const CustomEncodableValue& other) const { return this == &other; }

 private:
  std::any value_;
};

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue>;

namespace internal {
using EncodableValueVariant = std::variant<std::monostate, bool, int32_t, int64_t, double, std::string,
                                           std::vector<uint8_t>, std::vector<int32_t>, std::vector<int64_t>,
                                           std::vector<double>, EncodableList, EncodableMap, CustomEncodableValue,
                                           std::vector<float>>;
}  // namespace internal

class EncodableValue : public internal::EncodableValueVariant {
 public:
  using super = internal::EncodableValueVariant;
  using super::super;
  using super::operator=;

  explicit EncodableValue() = default;
  explicit EncodableValue(const char* string) : super(std::string(string)) {}
  EncodableValue& operator=(const char* other) {
    *this = std::string(other);
    return *this;
  }
  EncodableValue(const CustomEncodableValue& v) : super(v) {}
  template <class T>
  constexpr explicit EncodableValue(T&& t) noexcept : super(t) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(*this); }
  // The integer, whichever width it arrived in.
  int64_t LongValue() const {
    if (std::holds_alternative<int32_t>(*this)) return std::get<int32_t>(*this);
    return std::get<int64_t>(*this);
  }

  friend bool operator<(const EncodableValue& lhs, const EncodableValue& rhs) {
    return static_cast<const super&>(lhs) < static_cast<const super&>(rhs);
  }
};

}  // namespace flutter
