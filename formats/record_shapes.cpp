/*
 * Converts unions and envelopes between JSON and in-memory records, with descriptor tables
 * supplying names, byte offsets and callbacks, so the code never names a concrete type. Union
 * readers pick an alternative index, emplace that alternative at the table's offset, then fill it
 * through its field table; the writers run the same steps backwards from the active index. A null
 * field table marks an alternative without fields. Envelope reading takes two passes: the record's
 * own fields are stored as they arrive, while kind and data are held back until the whole object
 * has been seen.
 */
#include "formats/record_shapes.h"

namespace dovek_formats {

namespace {

std::span<const std::string_view> names_of(const UnionTable& t) { return {t.names, t.count}; }

void* member_at_offset(void* record, uint32_t offset) { return static_cast<char*>(record) + offset; }
const void* member_at_offset(const void* record, uint32_t offset) { return static_cast<const char*>(record) + offset; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Unions

void read_tagged(In in, void* out, const UnionTable& t) {
  InternalTag tag = read_internal_tag(in, t.tag_key, names_of(t), t.name, t.set_other != nullptr, t.names_only);
  void* alt = t.emplace(member_at_offset(out, t.offset), tag.variant);
  // An index equal to count, such as 3 with names 0 to 2, means the catch-all alternative. It must
  // be handled before the alternatives lookup, which would run past the table.
  if (tag.variant == t.count) {
    t.set_other(alt, std::move(tag.tag));
    return;
  }
  const RecordTable* fields = t.alternatives[tag.variant];
  if (!fields) return;
  if (!t.payload_errors_after) {
    read_record_fields(tag.payload, alt, *fields, {});
    return;
  }
  try {
    read_record_fields(tag.payload, alt, *fields, {});
  } catch (ReadFailure& f) {
    // Catching by reference and rethrowing with a bare throw keeps this adjustment on the error
    // the caller sees.
    in.place_after(f.error);
    throw;
  }
}

void write_tagged(Writer& w, const void* v, const UnionTable& t) {
  const void* variant = member_at_offset(v, t.offset);
  size_t i = t.index(variant);
  w.begin_object();
  w.key(t.tag_key);
  if (i == t.count) {
    w.string(*t.other_tag(t.get(variant)));
  } else {
    w.string(t.names[i]);
    // The fields go into the same object as the tag, not a nested one.
    if (const RecordTable* fields = t.alternatives[i]) write_record_fields(w, t.get(variant), *fields);
  }
  w.end_object();
}

void read_external(In in, void* out, const UnionTable& t) {
  auto [index, data] = read_external_variant(in, names_of(t));
  void* alt = t.emplace(member_at_offset(out, t.offset), index);
  const RecordTable* fields = t.alternatives[index];
  if (fields) {
    // The dereference below relies on this call throwing.
    if (!data) in.fail("invalid type: unit variant, expected struct variant");
    json::Kind k = data->kind();
    if (k != json::Kind::Object && k != json::Kind::Array) data->fail_type("struct variant");
    read_record_fields(*data, alt, *fields, {});
  } else if (data && !data->is_null()) {
    // A buffered value may give a unit variant an empty object; text may not.
    bool empty_object = data->kind() == json::Kind::Object && data->size() == 0;
    if (!empty_object || in.mode() != Mode::Buffered) data->fail_type("unit");
  }
  // Runs last, so a failure inside the value is reported ahead of one from this check.
  if (data) check_single_member(in);
}

void write_external(Writer& w, const void* v, const UnionTable& t) {
  const void* variant = member_at_offset(v, t.offset);
  size_t i = t.index(variant);
  // There is no catch-all here, so the active index must be below count.
  const RecordTable* fields = t.alternatives[i];
  if (!fields) {
    w.string(t.names[i]);
    return;
  }
  w.begin_object();
  w.key(t.names[i]);
  w.begin_object();
  write_record_fields(w, t.get(variant), *fields);
  w.end_object();
  w.end_object();
}

void read_untagged(In in, void* out, const UnionTable& t) {
  // Buffered first, so that a syntax error anywhere in the value is reported as itself rather
  // than as a mismatch of every alternative.
  In whole = in.buffered();
  void* variant = member_at_offset(out, t.offset);
  for (uint32_t i = 0; i < t.count; ++i) {
    void* alt = t.emplace(variant, i);
    const RecordTable* fields = t.alternatives[i];
    if (!fields) {
      // Null selects the first alternative without fields that is reached; other values move on.
      if (whole.is_null()) return;
      continue;
    }
    try {
      read_record_fields(whole, alt, *fields, {});
      // The first success wins, so table order matters: an alternative that accepts loosely hides
      // those after it.
      return;
    } catch (const ReadFailure&) {
      // The next alternative gets the whole value afresh.
    }
  }
  in.fail("data did not match any variant of untagged enum " + std::string(t.name));
}

void write_untagged(Writer& w, const void* v, const UnionTable& t) {
  const void* variant = member_at_offset(v, t.offset);
  const RecordTable* fields = t.alternatives[t.index(variant)];
  if (!fields) {
    w.null();
    return;
  }
  w.begin_object();
  write_record_fields(w, t.get(variant), *fields);
  w.end_object();
}

// ---------------------------------------------------------------------------------------------
// Envelopes

namespace {

// A kind or data member kept aside while the envelope's own keys are read.
struct Kept {
  In value;
  bool is_kind;
};

// The content from its kept kind and data members, in the order they stood: the first member
// and the one after it decide, a third of either name is a repeat.
void resolve_content(const In& at, const std::vector<Kept>& kept, void* member, const EnvelopeTable& t) {
  auto missing = [&](std::string_view key) { at.fail("missing field `" + std::string(key) + "`"); };
  auto duplicate = [&](bool is_kind) {
    at.fail("duplicate field `" + std::string(is_kind ? t.kind_key : t.data_key) + "`");
  };
  auto kind_of = [&](const In& v) { return read_unit_variant(v, {t.kinds, t.kind_count}); };
  // Both helpers must leave by throwing, since kept[0] is read next.
  if (kept.empty()) missing(t.kind_key);
  if (kept[0].is_kind) {
    size_t kind = kind_of(kept[0].value);
    if (kept.size() == 1) {
      // A null pointer tells the callback that data was absent, as distinct from a data member
      // holding JSON null.
      t.read_content(kind, /*data=*/nullptr, at, member);
      return;
    }
    if (kept[1].is_kind) duplicate(/*is_kind=*/true);
    t.read_content(kind, &kept[1].value, at, member);
  } else {
    if (kept.size() == 1) missing(t.kind_key);
    // Two data members in a row fail here, even if a kind follows as the third.
    if (!kept[1].is_kind) duplicate(/*is_kind=*/false);
    size_t kind = kind_of(kept[1].value);
    t.read_content(kind, &kept[0].value, at, member);
  }
  // Checked after the content is read: for kind, data, data, an error in the first data comes
  // before the duplicate error, and the member is already filled when this throws.
  if (kept.size() > 2) duplicate(kept[2].is_kind);
}

}  // namespace

void read_envelope(In in, void* out, const EnvelopeTable& t) {
  const RecordTable& f = t.fields;
  if (in.kind() != json::Kind::Object) in.fail_type("struct " + std::string(f.name));
  // One bit per table field, so the table can hold at most 64.
  uint64_t seen = 0;
  std::vector<Kept> kept;
  in.for_each_member([&](const In::Member& m) {
    for (uint32_t i = 0; i < f.count; ++i) {
      const FieldOps& field = f.fields[i];
      if (field.key != m.name) continue;
      if (seen & (uint64_t{1} << i)) m.key.fail_after_key("duplicate field `" + std::string(m.name) + "`");
      seen |= uint64_t{1} << i;
      // The seen bit is already set, so a null here also satisfies the missing-field check, even
      // for a required field.
      if ((field.flags & kNullAsMissing) && m.value.kind() == json::Kind::Null) {
        field.assign(member_at_offset(out, field.offset), member_at_offset(f.defaults, field.offset));
      } else {
        field.read(m.value, member_at_offset(out, field.offset));
      }
      // Leaves only the lambda; a table field therefore takes precedence over a kind or data key
      // of the same name.
      return;
    }
    // Every other member is read whole now, so a syntax error inside it comes first.
    In value = m.value.buffered();
    if (m.name == t.kind_key) kept.push_back({value, true});
    else if (m.name == t.data_key) kept.push_back({value, false});
  });
  // Missing record fields are reported before any problem with kind or data. Absent optional or
  // defaulted fields are left as they stand in out.
  for (uint32_t i = 0; i < f.count; ++i) {
    if (!(seen & (uint64_t{1} << i)) && !(f.fields[i].flags & (kOptional | kDefault))) {
      in.fail("missing field `" + std::string(f.fields[i].key) + "`");
    }
  }
  In at = in.with_mode(Mode::Buffered);
  try {
    resolve_content(at, kept, member_at_offset(out, t.offset), t);
  } catch (ReadFailure& e) {
    in.place_after(e.error);
    throw;
  }
}

void write_envelope(Writer& w, const void* v, const EnvelopeTable& t) {
  // Thrown before anything is written, so no partial object is produced.
  if (!t.write_data) throw WriteFailure("struct " + std::string(t.fields.name) + " is read only");
  const void* member = member_at_offset(v, t.offset);
  w.begin_object();
  write_record_fields(w, v, t.fields);
  w.key(t.kind_key);
  w.string(t.kinds[t.kind_of(member)]);
  if (t.has_data(member)) {
    w.key(t.data_key);
    t.write_data(w, member);
  }
  w.end_object();
}

}  // namespace dovek_formats
