#include "formats/json_value.h"

#include "formats/json_write.h"

namespace dovek_formats::json {

Value::Value(long long n) {
  if (n >= 0) v_ = static_cast<uint64_t>(n);
  else v_ = static_cast<int64_t>(n);
}

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;
// Written out: clang 16 crashes on the defaulted form once a source earlier in its batch has
// compared values (the fuzz build).
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

std::string Value::dump() const {
  std::string out;
  Writer w(out);
  w.value(*this);
  return out;
}

std::string Value::dump_pretty() const {
  std::string out;
  Writer w(out, /*pretty=*/true);
  w.value(*this);
  return out;
}

}  // namespace dovek_formats::json
