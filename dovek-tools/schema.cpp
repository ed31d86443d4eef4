#include "dovek-tools/schema.h"

namespace dovek_tools::schema {

Value strings(std::initializer_list<std::string_view> items) {
  Array out;
  out.reserve(items.size());
  for (auto s : items) out.emplace_back(s);
  return out;
}

Value object(Object properties, std::initializer_list<std::string_view> required) {
  Object o;
  o.emplace("additionalProperties", false);
  o.emplace("properties", std::move(properties));
  if (required.size() != 0) o.emplace("required", strings(required));
  o.emplace("type", "object");
  return o;
}

}  // namespace dovek_tools::schema
