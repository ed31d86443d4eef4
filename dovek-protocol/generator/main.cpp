// protoc plugin: writes, for each .proto file of the protocol, the C++ message structs
// (<name>.pb.h), their tables on the record layer's protobuf codec (<name>.pb.cpp: one merge
// switch, one writer and one length function per message) and the round-trip samples of the
// tests (<name>.samples.cpp: for each message, canonical bytes with every field set).
//
// Parameter: "<include prefix of the generated headers>;<number of source files>", e.g.
// "dovek-protocol/v1;4": the message tables are split over dovek.pb.0.cpp .. dovek.pb.3.cpp.

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "text/ascii.h"

namespace dovek_protocol::generator {

namespace pb = google::protobuf;

using FD = pb::FieldDescriptor;

namespace {

std::string strip_ext(const std::string& name) {
  std::string base = name.substr(name.find_last_of('/') + 1);
  return base.substr(0, base.rfind(".proto"));
}

// velmora.dovek.v1 -> dovek_protocol::v1; velmora.<other>.v1 -> dovek_<other>_protocol::v1, the
// namespaces of the folders that hold them.
std::string ns_of(const std::string& package) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = package.find('.', start);
    parts.push_back(package.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() == 3 && parts[0] == "velmora")
    return (parts[1] == "dovek" ? "dovek_protocol::" : "dovek_" + parts[1] + "_protocol::") + parts[2];
  std::string out;
  for (auto& p : parts) out += (out.empty() ? "" : "::") + p;
  return out;
}

std::string qualified(const pb::Descriptor* d) { return "::" + ns_of(d->file()->package()) + "::" + d->name(); }
std::string qualified(const pb::EnumDescriptor* d) { return "::" + ns_of(d->file()->package()) + "::" + d->name(); }

std::string camel(const std::string& snake) {
  std::string out;
  bool up = true;
  for (char c : snake) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up ? dovek_text::ascii_upper(c) : c;
    up = false;
  }
  return out;
}

// A field's C++ member name: a C++ keyword gets a trailing underscore.
std::string member(const FD* f) {
  static const std::set<std::string> keywords = {
      "alignas",  "alignof",  "and",       "asm",      "auto",     "bool",      "break",    "case",   "catch",
      "char",     "class",    "const",     "continue", "default",  "delete",    "do",       "double", "else",
      "enum",     "explicit", "export",    "extern",   "false",    "float",     "for",      "friend", "goto",
      "if",       "inline",   "int",       "long",     "mutable",  "namespace", "new",      "not",    "operator",
      "or",       "private",  "protected", "public",   "register", "return",    "short",    "signed", "sizeof",
      "static",   "struct",   "switch",    "template", "this",     "throw",     "true",     "try",    "typedef",
      "typename", "union",    "unsigned",  "using",    "virtual",  "void",      "volatile", "while",  "xor"};
  return keywords.count(f->name()) ? f->name() + "_" : f->name();
}

bool is_optional(const FD* f) { return f->has_optional_keyword(); }
const pb::OneofDescriptor* real_oneof(const FD* f) { return f->real_containing_oneof(); }

std::string scalar_type(const FD* f) {
  switch (f->type()) {
    case FD::TYPE_BOOL:
      return "bool";
    case FD::TYPE_INT32:
      return "int32_t";
    case FD::TYPE_UINT32:
      return "uint32_t";
    case FD::TYPE_INT64:
      return "int64_t";
    case FD::TYPE_UINT64:
      return "uint64_t";
    case FD::TYPE_DOUBLE:
      return "double";
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES:
      return "std::string";
    case FD::TYPE_ENUM:
      return qualified(f->enum_type());
    case FD::TYPE_MESSAGE:
      return qualified(f->message_type());
    default:
      return "";
  }
}

bool supported(const FD* f) { return !scalar_type(f).empty() || f->is_map(); }

// The C++ member type of a field outside a oneof.
std::string member_type(const FD* f) {
  if (f->is_map()) {
    const FD* k = f->message_type()->field(0);
    const FD* v = f->message_type()->field(1);
    return "std::map<" + scalar_type(k) + ", " + scalar_type(v) + ">";
  }
  std::string t = scalar_type(f);
  if (f->is_repeated()) return "std::vector<" + t + ">";
  if (f->type() == FD::TYPE_MESSAGE || is_optional(f)) return "std::optional<" + t + ">";
  return t;
}

std::string default_init(const FD* f) {
  if (f->is_repeated() || is_optional(f) || f->type() == FD::TYPE_MESSAGE) return "";
  switch (f->type()) {
    case FD::TYPE_BOOL:
      return " = false";
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES:
      return "";
    case FD::TYPE_ENUM:
      return "{}";
    default:
      return " = 0";
  }
}

std::string table_of(const pb::Descriptor* d) {
  return "::dovek_formats::protobuf::Message<" + qualified(d) + ">::table()";
}

// Encoding order: ascending number, a oneof at the place of its lowest member.
struct Item {
  int key;
  const FD* field;                   // a plain field, or null
  const pb::OneofDescriptor* oneof;  // or a oneof
};
std::vector<Item> encoding_order(const pb::Descriptor* d) {
  std::vector<Item> items;
  std::set<const pb::OneofDescriptor*> seen;
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (auto* o = real_oneof(f)) {
      if (!seen.insert(o).second) continue;
      int low = INT32_MAX;
      for (int j = 0; j < o->field_count(); ++j) low = std::min(low, o->field(j)->number());
      items.push_back({low, nullptr, o});
    } else {
      items.push_back({f->number(), f, nullptr});
    }
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
  return items;
}

// ----------------------------------------------------------------------------------------------
// Reading, writing and sizing one value (an lvalue expression `v` of the field's scalar type).

std::string read_value(const FD* f, const std::string& v) {
  switch (f->type()) {
    case FD::TYPE_BOOL:
      return "gen::read_bool(r, t, " + v + ");";
    case FD::TYPE_INT32:
      return "gen::read_int32(r, t, " + v + ");";
    case FD::TYPE_UINT32:
      return "gen::read_uint32(r, t, " + v + ");";
    case FD::TYPE_INT64:
      return "gen::read_int64(r, t, " + v + ");";
    case FD::TYPE_UINT64:
      return "gen::read_uint64(r, t, " + v + ");";
    case FD::TYPE_DOUBLE:
      return "gen::read_double(r, t, " + v + ");";
    case FD::TYPE_STRING:
      return "gen::read_string(r, t, " + v + ");";
    case FD::TYPE_BYTES:
      return "gen::read_bytes(r, t, " + v + ");";
    case FD::TYPE_ENUM:
      return "{ int32_t e = 0; gen::read_int32(r, t, e); " + v + " = static_cast<" + scalar_type(f) + ">(e); }";
    case FD::TYPE_MESSAGE:
      return "merge_nested(&" + v + ", " + table_of(f->message_type()) + ", r, t);";
    default:
      return "";
  }
}

std::string varint_expr(const FD* f, const std::string& v) {
  switch (f->type()) {
    case FD::TYPE_BOOL:
      return "(" + v + " ? 1u : 0u)";
    case FD::TYPE_INT32:
      return "gen::int32_bits(" + v + ")";
    case FD::TYPE_ENUM:
      return "gen::int32_bits(static_cast<int32_t>(" + v + "))";
    default:
      return "static_cast<uint64_t>(" + v + ")";
  }
}

std::string put_value(const FD* f, const std::string& v) {
  std::string n = std::to_string(f->number());
  switch (f->type()) {
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES:
      return "gen::put_bytes(w, " + n + ", " + v + ");";
    case FD::TYPE_DOUBLE:
      return "gen::put_double(w, " + n + ", " + v + ");";
    case FD::TYPE_MESSAGE:
      return "gen::put_message(w, " + n + ", &" + v + ", " + table_of(f->message_type()) + ");";
    default:
      return "gen::put_varint(w, " + n + ", " + varint_expr(f, v) + ");";
  }
}

std::string size_value(const FD* f, const std::string& v) {
  std::string n = std::to_string(f->number());
  switch (f->type()) {
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES:
      return "gen::size_bytes(" + n + ", " + v + ")";
    case FD::TYPE_DOUBLE:
      return "gen::size_double(" + n + ")";
    case FD::TYPE_MESSAGE:
      return "gen::size_message(" + n + ", &" + v + ", " + table_of(f->message_type()) + ")";
    default:
      return "gen::size_varint(" + n + ", " + varint_expr(f, v) + ")";
  }
}

std::string is_default(const FD* f, const std::string& v) {
  switch (f->type()) {
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES:
      return v + ".empty()";
    case FD::TYPE_BOOL:
      return "!" + v;
    case FD::TYPE_ENUM:
      return "static_cast<int32_t>(" + v + ") == 0";
    default:
      return v + " == 0";
  }
}

bool packable(const FD* f) {
  return f->type() != FD::TYPE_STRING && f->type() != FD::TYPE_BYTES && f->type() != FD::TYPE_MESSAGE;
}

std::string repeated_read(const FD* f, const std::string& v) {
  switch (f->type()) {
    case FD::TYPE_INT32:
      return "gen::read_int32s(r, t, " + v + ");";
    case FD::TYPE_UINT32:
      return "gen::read_uint32s(r, t, " + v + ");";
    case FD::TYPE_INT64:
      return "gen::read_int64s(r, t, " + v + ");";
    case FD::TYPE_UINT64:
      return "gen::read_uint64s(r, t, " + v + ");";
    case FD::TYPE_BOOL:
      return "gen::read_bools(r, t, " + v + ");";
    case FD::TYPE_ENUM:
      return "{ std::vector<int32_t> x; gen::read_int32s(r, t, x); for (int32_t e : x) " + v +
             ".push_back(static_cast<" + scalar_type(f) + ">(e)); }";
    default:
      // An element is appended only once it decoded.
      return "{ " + scalar_type(f) + " e{}; " + read_value(f, "e") + " " + v + ".push_back(std::move(e)); }";
  }
}

std::string oneof_scalar(const FD* f) {
  switch (f->type()) {
    case FD::TYPE_STRING:
      return "string";
    case FD::TYPE_UINT64:
      return "uint64";
    case FD::TYPE_INT32:
      return "int32";
    case FD::TYPE_BOOL:
      return "bool";
    default:
      return "";
  }
}

std::string map_reader(const FD* f) {
  switch (f->type()) {
    case FD::TYPE_STRING:
      return "gen::read_string_any";
    case FD::TYPE_INT32:
      return "gen::read_int32_any";
    case FD::TYPE_UINT64:
      return "gen::read_uint64_any";
    case FD::TYPE_BOOL:
      return "gen::read_bool_any";
    default:
      return "";
  }
}

// ----------------------------------------------------------------------------------------------
// Sample bytes: every field set, for the round-trip tests.

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void put_key(std::string& out, int number, int wire) { put_varint(out, (uint64_t(number) << 3) | wire); }
void put_ld(std::string& out, int number, const std::string& body) {
  put_key(out, number, /*wire=*/2);
  put_varint(out, body.size());
  out += body;
}

uint64_t sample_varint(const FD* f, int variant) {
  int n = f->number();
  switch (f->type()) {
    case FD::TYPE_BOOL:
      return 1;
    case FD::TYPE_INT32:
    case FD::TYPE_ENUM:
      // Negative numbers on every other sample: ten bytes on the wire.
      return variant % 2 ? static_cast<uint64_t>(static_cast<int64_t>(-n)) : uint64_t(n + 1);
    case FD::TYPE_UINT64:
    case FD::TYPE_INT64:
      return variant % 2 ? (uint64_t{1} << 40) + n : uint64_t(n + 300);
    default:
      return uint64_t(n + 1);
  }
}

std::string sample_message(const pb::Descriptor* d, int variant, int depth);

// One value with its key; `present_default`: an optional field present with its default value.
void sample_value(std::string& out, const FD* f, int variant, int depth, bool present_default) {
  int n = f->number();
  switch (f->type()) {
    case FD::TYPE_STRING:
      put_ld(out, n, present_default ? "" : f->name() + (variant % 2 ? " \xc3\xa9" : ""));
      break;
    case FD::TYPE_BYTES:
      put_ld(out, n, present_default ? "" : std::string("\xff\xfe\x00b", 4));
      break;
    case FD::TYPE_DOUBLE: {
      put_key(out, n, /*wire=*/1);
      double v = present_default ? 0.0 : 1.5 + n;
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
      break;
    }
    case FD::TYPE_MESSAGE:
      put_ld(out, n, depth > 3 ? "" : sample_message(f->message_type(), variant, depth + 1));
      break;
    default:
      put_key(out, n, /*wire=*/0);
      put_varint(out, present_default ? 0 : sample_varint(f, variant));
  }
}

std::string sample_message(const pb::Descriptor* d, int variant, int depth) {
  std::string out;
  for (const Item& it : encoding_order(d)) {
    if (it.oneof) {
      const FD* m = it.oneof->field(variant % it.oneof->field_count());
      sample_value(out, m, variant, depth, /*present_default=*/false);
      continue;
    }
    const FD* f = it.field;
    if (f->is_map()) {
      const FD* k = f->message_type()->field(0);
      const FD* v = f->message_type()->field(1);
      for (int e = 0; e < 2; ++e) {
        std::string entry;
        if (k->type() == FD::TYPE_STRING) {
          put_ld(entry, /*number=*/1, e == 0 ? "a" : "b");
        } else {
          put_key(entry, /*number=*/1, /*wire=*/0);
          put_varint(entry, e + 1);
        }
        std::string val;
        sample_value(val, v, variant, depth, /*present_default=*/false);
        if (!(v->type() == FD::TYPE_MESSAGE && val.size() == 2)) entry += val;
        put_ld(out, f->number(), entry);
      }
    } else if (f->is_repeated()) {
      if (packable(f)) {
        std::string run;
        put_varint(run, sample_varint(f, variant));
        put_varint(run, f->type() == FD::TYPE_BOOL ? 0 : sample_varint(f, variant + 1));
        put_ld(out, f->number(), run);
      } else {
        sample_value(out, f, variant, depth, /*present_default=*/false);
        sample_value(out, f, variant + 1, depth, /*present_default=*/false);
      }
    } else {
      sample_value(out, f, variant, depth, is_optional(f) && variant % 2 == 1);
    }
  }
  return out;
}

int sample_count(const pb::Descriptor* d) {
  int count = 2;
  for (int i = 0; i < d->real_oneof_decl_count(); ++i) count = std::max(count, d->oneof_decl(i)->field_count());
  return count;
}

std::string c_string(const std::string& bytes) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out + "\"";
}

// ----------------------------------------------------------------------------------------------

class Generator : public pb::compiler::CodeGenerator {
 public:
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

  bool Generate(const pb::FileDescriptor* file, const std::string& parameter, pb::compiler::GeneratorContext* ctx,
                std::string* error) const override {
    std::string prefix = parameter.substr(0, parameter.find(';'));
    if (!prefix.empty()) prefix += "/";
    int chunks = parameter.find(';') == std::string::npos ? 1 : std::stoi(parameter.substr(parameter.find(';') + 1));
    std::string base = strip_ext(file->name());
    std::string ns = ns_of(file->package());

    for (int i = 0; i < file->message_type_count(); ++i) {
      const pb::Descriptor* d = file->message_type(i);
      if (d->nested_type_count() > 0 && !all_maps(d)) {
        *error = d->full_name() + ": nested messages are not supported";
        return false;
      }
      for (int j = 0; j < d->field_count(); ++j)
        if (!supported(d->field(j))) {
          *error = d->full_name() + "." + d->field(j)->name() + ": field type not supported";
          return false;
        }
    }

    std::vector<const pb::Descriptor*> order;
    if (!topological(file, order, error)) return false;

    // Header.
    std::string h =
        "// Generated from " + file->name() + " by dovek-protocol/generator. Do not edit.\n#pragma once\n\n";
    h += "#include <cstdint>\n#include <map>\n#include <optional>\n#include <string>\n#include <vector>\n\n";
    h += "#include \"formats/protobuf.h\"\n";
    for (int i = 0; i < file->dependency_count(); ++i)
      h += "#include \"" + prefix + strip_ext(file->dependency(i)->name()) + ".pb.h\"\n";
    h += "\nnamespace " + ns + " {\n\n";
    // Open enumerations: a field holds any number it was sent, listed or not, and writes it back
    // unchanged; number() gives it, known() tells a listed value other than the unset 0.
    for (int i = 0; i < file->enum_type_count(); ++i) {
      const pb::EnumDescriptor* e = file->enum_type(i);
      auto value = [&](int j) { return camel(dovek_text::to_ascii_lower(strip_enum_prefix(e, e->value(j)->name()))); };
      h += "enum class " + e->name() + " : int32_t {\n";
      for (int j = 0; j < e->value_count(); ++j)
        h += "  " + value(j) + " = " + std::to_string(e->value(j)->number()) + ",\n";
      h += "};\n";
      h += "constexpr int32_t number(" + e->name() + " v) { return static_cast<int32_t>(v); }\n";
      h += "constexpr bool known(" + e->name() + " v) {\n  switch (v) {\n";
      bool any = false;
      for (int j = 0; j < e->value_count(); ++j) {
        if (e->value(j)->number() == 0) continue;
        h += "    case " + e->name() + "::" + value(j) + ":\n";
        any = true;
      }
      if (any) h += "      return true;\n";
      h += "    default:\n      return false;\n  }\n}\n\n";
    }
    for (int i = 0; i < file->message_type_count(); ++i) h += "struct " + file->message_type(i)->name() + ";\n";
    h += "\n";
    for (const pb::Descriptor* d : order) h += struct_text(d);
    h += "}  // namespace " + ns + "\n\n";
    for (int i = 0; i < file->message_type_count(); ++i)
      h += "DOVEK_DECLARE_MESSAGE(" + qualified(file->message_type(i)) + ");\n";
    write(ctx, base + ".pb.h", h);

    // Sources: the messages in `chunks` files of about equal weight, so that no one file is slow to
    // compile. The weight is the text of the codec functions, which instantiate the members'
    // templates; the oneof accessors are plain functions that cost little.
    int count = file->message_type_count();
    std::vector<std::string> ops(count), defs(count);
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
      const pb::Descriptor* d = file->message_type(i);
      ops[i] = ops_text(d);
      defs[i] = "const MessageTable& dovek_formats::protobuf::Message<" + qualified(d) + ">::table() {\n";
      defs[i] += "  static const MessageTable table(\"" + d->name() + "\", " +
                 (d->field_count() ? "k" + d->name() + "Fields" : std::string("{}")) + ", &k" + d->name() + "Ops);\n";
      defs[i] += "  return table;\n}\n";
      defs[i] += accessors_text(d);
      total += ops[i].size();
    }
    int next = 0;
    size_t done = 0;
    for (int k = 0; k < chunks; ++k) {
      std::string c = "// Generated from " + file->name() + " by dovek-protocol/generator. Do not edit.\n";
      c += "#include \"" + prefix + base + ".pb.h\"\n\n#include \"formats/protobuf_gen.h\"\n\n";
      c += "using namespace ::dovek_formats::protobuf;\n\n";
      // Up to this chunk's share of the whole; every chunk but the last leaves a message for each
      // chunk after it.
      size_t goal = total * (k + 1) / chunks;
      int from = next;
      while (next < count - (chunks - 1 - k) &&
             (k == chunks - 1 || next == from || done + ops[next].size() / 2 <= goal)) {
        done += ops[next].size();
        ++next;
      }
      c += "namespace {\n\n";
      for (int i = from; i < next; ++i) c += ops[i];
      c += "}  // namespace\n\n";
      for (int i = from; i < next; ++i) c += defs[i];
      write(ctx, base + ".pb." + std::to_string(k) + ".cpp", c);
    }

    // Samples for the tests.
    std::string s = "// Generated from " + file->name() + " by dovek-protocol/generator. Do not edit.\n";
    s += "#include \"" + prefix + base + ".pb.h\"\n#include \"" + prefix + "samples.h\"\n\n";
    s += "namespace " + ns + "::samples {\n\nconst std::vector<::dovek_formats::protobuf::gen::MessageSample>& " +
         ident(base) + "() {\n";
    s += "  static const std::vector<::dovek_formats::protobuf::gen::MessageSample> all = {\n";
    for (int i = 0; i < file->message_type_count(); ++i) {
      const pb::Descriptor* d = file->message_type(i);
      for (int v = 0; v < sample_count(d); ++v) {
        std::string bytes = sample_message(d, v, /*depth=*/0);
        s += "      {\"" + d->full_name() + "\", &" + table_of(d) + ", std::string_view(" + c_string(bytes) + ", " +
             std::to_string(bytes.size()) + ")},\n";
      }
    }
    s += "  };\n  return all;\n}\n\n}  // namespace " + ns + "::samples\n";
    write(ctx, base + ".samples.cpp", s);
    return true;
  }

 private:
  static bool all_maps(const pb::Descriptor* d) {
    for (int i = 0; i < d->nested_type_count(); ++i)
      if (!d->nested_type(i)->options().map_entry()) return false;
    return true;
  }
  static std::string ident(std::string s) {
    for (char& c : s)
      if (!dovek_text::is_ascii_alnum(c)) c = '_';
    return s;
  }
  // ERROR_CODE_NOT_FOUND in enum ErrorCode -> NOT_FOUND
  static std::string strip_enum_prefix(const pb::EnumDescriptor* e, const std::string& value) {
    std::string p;
    for (char c : e->name()) {
      if (dovek_text::is_ascii_upper(c) && !p.empty()) p += '_';
      p += dovek_text::ascii_upper(c);
    }
    p += '_';
    return value.rfind(p, 0) == 0 ? value.substr(p.size()) : value;
  }

  static void write(pb::compiler::GeneratorContext* ctx, const std::string& name, const std::string& text) {
    std::unique_ptr<pb::io::ZeroCopyOutputStream> out(ctx->Open(name));
    void* data;
    int size;
    size_t done = 0;
    while (done < text.size() && out->Next(&data, &size)) {
      size_t n = std::min<size_t>(size, text.size() - done);
      std::memcpy(data, text.data() + done, n);
      done += n;
      if (n < static_cast<size_t>(size)) out->BackUp(size - static_cast<int>(n));
    }
  }

  // Messages of this file, each after those it holds by value.
  static bool topological(const pb::FileDescriptor* file, std::vector<const pb::Descriptor*>& order,
                          std::string* error) {
    std::map<const pb::Descriptor*, int> state;
    std::function<bool(const pb::Descriptor*)> visit = [&](const pb::Descriptor* d) {
      if (d->file() != file) return true;
      int& s = state[d];
      if (s == 2) return true;
      if (s == 1) {
        *error = d->full_name() + ": messages hold each other by value";
        return false;
      }
      s = 1;
      for (int i = 0; i < d->field_count(); ++i) {
        const FD* f = d->field(i);
        const pb::Descriptor* sub = nullptr;
        if (f->is_map()) {
          const FD* v = f->message_type()->field(1);
          if (v->type() == FD::TYPE_MESSAGE) sub = v->message_type();
        } else if (f->type() == FD::TYPE_MESSAGE) {
          sub = f->message_type();
        }
        // std::vector holds an incomplete type: a repeated field of itself is fine.
        if (sub && !(f->is_repeated() && !f->is_map() && sub == d) && !visit(sub)) return false;
      }
      state[d] = 2;
      order.push_back(d);
      return true;
    };
    for (int i = 0; i < file->message_type_count(); ++i)
      if (!visit(file->message_type(i))) return false;
    return true;
  }

  static std::string struct_text(const pb::Descriptor* d) {
    std::string s = "struct " + d->name() + " {\n";
    std::set<const pb::OneofDescriptor*> done;
    for (const Item& it : encoding_order(d)) {
      if (it.oneof) {
        const pb::OneofDescriptor* o = it.oneof;
        s += "  // oneof " + o->name() + ": the number of the member held, 0 for none\n";
        for (int j = 0; j < o->field_count(); ++j)
          s += "  static constexpr uint32_t k" + camel(o->field(j)->name()) + " = " +
               std::to_string(o->field(j)->number()) + ";\n";
        s += "  ::dovek_formats::protobuf::Oneof " + o->name() + ";\n";
        continue;
      }
      const FD* f = it.field;
      s += "  " + member_type(f) + " " + member(f) + default_init(f) + ";  // " + std::to_string(f->number()) + "\n";
    }
    // Oneof members: null unless held; set_ holds a fresh default value.
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      if (!real_oneof(f)) continue;
      std::string t = scalar_type(f);
      s += "  const " + t + "* " + member(f) + "() const;\n  " + t + "* " + member(f) + "();\n  " + t + "& set_" +
           f->name() + "();\n";
    }
    return s + "};\n\n";
  }

  static std::string accessors_text(const pb::Descriptor* d) {
    std::string s;
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      if (!real_oneof(f)) continue;
      std::string t = scalar_type(f);
      std::string T = qualified(d);
      std::string o = real_oneof(f)->name();
      std::string N = std::to_string(f->number());
      std::string ops = f->type() == FD::TYPE_MESSAGE ? table_of(f->message_type()) + ".ops()->value"
                        : oneof_scalar(f) == "string" ? "kStringValue"
                        : oneof_scalar(f) == "uint64" ? "kUInt64Value"
                        : oneof_scalar(f) == "int32"  ? "kInt32Value"
                                                      : "kBoolValue";
      s += "const " + t + "* " + T + "::" + member(f) + "() const { return static_cast<const " + t + "*>(" + o +
           ".get(" + N + ")); }\n";
      s += t + "* " + T + "::" + member(f) + "() { return static_cast<" + t + "*>(" + o + ".get(" + N + ")); }\n";
      s += t + "& " + T + "::set_" + f->name() + "() { return *static_cast<" + t + "*>(" + o + ".emplace(" + N + ", " +
           ops + ")); }\n";
    }
    return s;
  }

  static std::string ops_text(const pb::Descriptor* d) {
    std::string T = qualified(d);
    std::string n = d->name();
    std::string s;
    // Merge of one known field.
    s += "void merge" + n + "(void* p, uint32_t number, Reader& r, WireType t) {\n";
    if (d->field_count() == 0) {
      s += "  (void)p;\n  (void)number;\n  (void)r;\n  (void)t;\n}\n";
    } else {
      s += "  auto& m = *static_cast<" + T + "*>(p);\n  switch (number) {\n";
      for (int i = 0; i < d->field_count(); ++i) {
        const FD* f = d->field(i);
        s += "    case " + std::to_string(f->number()) + ":\n      ";
        std::string v = "m." + member(f);
        if (auto* o = real_oneof(f)) {
          std::string var = "m." + o->name() + ", " + std::to_string(f->number());
          if (f->type() == FD::TYPE_MESSAGE)
            s += "gen::read_oneof_message(r, t, " + var + ", " + table_of(f->message_type()) + ".ops()->value, " +
                 table_of(f->message_type()) + ");\n";
          else s += "gen::read_oneof_" + oneof_scalar(f) + "(r, t, " + var + ");\n";
        } else if (f->is_map()) {
          const FD* k = f->message_type()->field(0);
          const FD* vf = f->message_type()->field(1);
          std::string vread = vf->type() == FD::TYPE_MESSAGE ? "[](Reader& r, WireType t, void* x) { merge_nested(x, " +
                                                                   table_of(vf->message_type()) + ", r, t); }"
                                                             : map_reader(vf);
          if (vf->type() == FD::TYPE_ENUM) vread = "gen::read_int32_any";
          s += "{\n        " + scalar_type(k) + " k{};\n        " + scalar_type(vf) +
               " x{};\n        gen::read_map_entry(r, t, &k, " + map_reader(k) + ", &x, " + vread + ");\n        " + v +
               ".insert_or_assign(std::move(k), std::move(x));\n      }\n";
        } else if (f->is_repeated()) {
          s += repeated_read(f, v) + "\n";
        } else if (f->type() == FD::TYPE_MESSAGE || is_optional(f)) {
          s += "if (!" + v + ") " + v + ".emplace();\n      " + read_value(f, "*" + v) + "\n";
        } else {
          s += read_value(f, v) + "\n";
        }
        s += "      break;\n";
      }
      s += "    default:\n      break;\n  }\n}\n";
    }

    // Writer and length function share one walk.
    for (int pass = 0; pass < 2; ++pass) {
      bool put = pass == 0;
      s += put ? "void encode" + n + "(const void* p, Writer& w) {\n" : "size_t size" + n + "(const void* p) {\n";
      if (!put) s += "  size_t n = 0;\n";
      if (d->field_count() == 0) {
        s += put ? "  (void)p;\n  (void)w;\n}\n" : "  (void)p;\n  return n;\n}\n";
        continue;
      }
      s += "  const auto& m = *static_cast<const " + T + "*>(p);\n";
      auto emit = [&](const FD* f, const std::string& v) {
        return put ? put_value(f, v) : "n += " + size_value(f, v) + ";";
      };
      for (const Item& it : encoding_order(d)) {
        if (it.oneof) {
          const pb::OneofDescriptor* o = it.oneof;
          s += "  switch (m." + o->name() + ".number()) {\n";
          for (int j = 0; j < o->field_count(); ++j) {
            const FD* f = o->field(j);
            std::string N = std::to_string(f->number());
            s += "    case " + N + ":\n      " +
                 emit(f, "*static_cast<const " + scalar_type(f) + "*>(m." + o->name() + ".get(" + N + "))") +
                 "\n      break;\n";
          }
          s += "    default:\n      break;\n  }\n";
          continue;
        }
        const FD* f = it.field;
        std::string v = "m." + member(f);
        std::string num = std::to_string(f->number());
        if (f->is_map()) {
          const FD* k = f->message_type()->field(0);
          const FD* vf = f->message_type()->field(1);
          std::string kind;
          std::string arg;
          if (vf->type() == FD::TYPE_MESSAGE) {
            kind = "message";
            arg = "&v, " + table_of(vf->message_type());
          } else if (vf->type() == FD::TYPE_STRING || vf->type() == FD::TYPE_BYTES) {
            kind = "string";
            arg = "v";
          } else {
            kind = "varint";
            arg = varint_expr(vf, "v");
          }
          (void)k;
          s += "  for (const auto& [k, v] : " + v + ") " +
               (put ? "gen::put_map_entry_string_" + kind + "(w, " + num + ", k, " + arg + ");\n"
                    : "n += gen::size_map_entry_string_" + kind + "(" + num + ", k, " + arg + ");\n");
        } else if (f->is_repeated()) {
          if (packable(f) && f->type() != FD::TYPE_DOUBLE) {
            // Packed: the run's length first, with no buffer in between.
            std::string x = varint_expr(f, "e");
            s += "  if (!" + v + ".empty()) {\n    size_t len = 0;\n    for (auto e : " + v +
                 ") len += gen::varint_size(" + x + ");\n";
            if (put)
              s += "    w.key(" + num + ", WireType::LengthDelimited);\n    w.varint(len);\n    for (auto e : " + v +
                   ") w.varint(" + x + ");\n  }\n";
            else s += "    n += gen::key_size(" + num + ") + gen::varint_size(len) + len;\n  }\n";
          } else {
            s += "  for (const auto& e : " + v + ") " + emit(f, "e") + "\n";
          }
        } else if (f->type() == FD::TYPE_MESSAGE || is_optional(f)) {
          s += "  if (" + v + ") " + emit(f, "*" + v) + "\n";
        } else {
          s += "  if (!(" + is_default(f, v) + ")) " + emit(f, v) + "\n";
        }
      }
      s += put ? "}\n" : "  return n;\n}\n";
    }
    s += "void* create" + n + "() { return new " + T + "(); }\n";
    s += "void destroy" + n + "(void* p) { delete static_cast<" + T + "*>(p); }\n";
    s += "void* copy" + n + "(const void* p) { return new " + T + "(*static_cast<const " + T + "*>(p)); }\n";
    s += "constexpr MessageOps k" + n + "Ops{&merge" + n + ", &encode" + n + ", &size" + n + ", {&create" + n +
         ", &destroy" + n + ", &copy" + n + "}};\n";
    if (d->field_count()) {
      s += "constexpr FieldEntry k" + n + "Fields[] = {\n";
      for (int i = 0; i < d->field_count(); ++i) {
        const FD* f = d->field(i);
        std::string name = real_oneof(f) ? real_oneof(f)->name() : f->name();
        s += "    {" + std::to_string(f->number()) + ", \"" + name + "\", nullptr, nullptr},\n";
      }
      s += "};\n";
    }
    return s + "\n";
  }
};

}  // namespace

}  // namespace dovek_protocol::generator

int main(int argc, char* argv[]) {
  dovek_protocol::generator::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
