/*
 * Turns the static tables of a described record into a JSON schema. record_schema() walks the
 * fields and has value_schema() combine each one's type with its notes; value_schema() calls
 * itself for array elements and goes back to record_schema() for nested records, which are thus
 * expanded in place. Defaults are read out of the record's default instance through the field's
 * own writer.
 */
#include "formats/json_schema.h"

#include <stdexcept>

#include "formats/json_write.h"

namespace dovek_formats {

namespace {

using Kind = SchemaType::Kind;

std::string_view type_name(Kind k) {
  switch (k) {
    case Kind::Boolean:
      return "boolean";
    case Kind::Integer:
      return "integer";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
    case Kind::Any:
      break;
  }
  return {};
}

// The schema of a value of type `t`, with what `notes` say of it.
json::Value value_schema(const SchemaType& t, const FieldSchema* notes) {
  static const FieldSchema kNone{};
  const FieldSchema& n = notes ? *notes : kNone;
  json::Object o;
  // A nested record's schema is the base, and the notes of the field holding it are added on top.
  if (t.kind == Kind::Object) o = record_schema(t.record()).as_object();
  if (!n.description.empty()) o["description"] = n.description;

  std::span<const std::string_view> names = n.one_of.empty() ? t.names : n.one_of;
  if (!names.empty()) {
    json::Array e;
    // An enum admits nothing outside its list, so null must be in it as well as in the type: names
    // low and high with nullable and null_first give [null,"low","high"] beside ["string","null"].
    if (n.nullable && n.null_first) e.emplace_back(nullptr);
    for (auto name : names) e.emplace_back(name);
    if (n.nullable && !n.null_first) e.emplace_back(nullptr);
    o["enum"] = std::move(e);
  }
  if (n.minimum) o["minimum"] = json::Value::integer(*n.minimum);
  if (n.exclusive_minimum) o["exclusiveMinimum"] = json::Value::integer(*n.exclusive_minimum);
  if (n.maximum) o["maximum"] = json::Value::integer(*n.maximum);
  if (n.min_length) o["minLength"] = *n.min_length;
  if (n.max_length) o["maxLength"] = *n.max_length;
  if (n.min_items) o["minItems"] = *n.min_items;
  if (n.max_items) o["maxItems"] = *n.max_items;
  if (!n.pattern.empty()) o["pattern"] = n.pattern;
  if (t.kind == Kind::Array) {
    json::Value items = value_schema(*t.items(), n.items);
    if (!n.item_descriptions.empty()) {
      // Needs elements that are records, as their schema is what has properties. The descriptions
      // go into this array's own copy, so other uses of the same record keep theirs.
      json::Object& properties = items.as_object()["properties"].as_object();
      for (const auto& [key, description] : n.item_descriptions) {
        auto at = properties.find(key);
        if (at == properties.end()) throw std::logic_error("a schema describes a field its record lacks");
        at->second.as_object()["description"] = description;
      }
    }
    o["items"] = std::move(items);
  }

  if (t.kind != Kind::Any) {
    if (n.nullable) o["type"] = json::Array{type_name(t.kind), "null"};
    else o["type"] = type_name(t.kind);
  }
  return o;
}

// The record's default value of a field, as the record writes it.
json::Value default_value(const FieldOps& f, const RecordTable& t) {
  // Writing and parsing back gives the default in its JSON form, whatever the member's C++ type.
  std::string text;
  Writer w(text);
  f.write(w, static_cast<const char*>(t.defaults) + f.offset);
  return *json::parse(text);
}

// The notes can make an optional or defaulted field required, but cannot lift the requirement from
// one that is neither.
bool required(const FieldOps& f, const FieldSchema& n) { return n.required || (f.flags & (kOptional | kDefault)) == 0; }

}  // namespace

json::Value record_schema(const SchemaRecord& r) {
  json::Object properties;
  json::Array required_keys;
  for (const SchemaField& f : r.fields) {
    if (f.notes->hidden) continue;
    const SchemaType& t = *f.type();
    json::Value v = value_schema(t, f.notes);
    // A fallback in the notes wins over the record's own default, and is shown even for a field
    // without kDefault.
    if (f.notes->fallback) {
      v.as_object()["default"] = json::Value::integer(*f.notes->fallback);
    } else if ((f.ops->flags & kDefault) && !f.notes->hide_default && t.kind != Kind::Array) {
      const void* member = static_cast<const char*>(r.table->defaults) + f.ops->offset;
      // An optional that defaults to none has no default to show.
      if (!f.ops->is_none || !f.ops->is_none(member)) v.as_object()["default"] = default_value(*f.ops, *r.table);
    }
    properties[std::string(f.ops->key)] = std::move(v);
    if (required(*f.ops, *f.notes)) required_keys.emplace_back(f.ops->key);
  }
  json::Object o{{"additionalProperties", false}, {"properties", std::move(properties)}, {"type", "object"}};
  if (!required_keys.empty()) o["required"] = std::move(required_keys);
  return o;
}

}  // namespace dovek_formats
