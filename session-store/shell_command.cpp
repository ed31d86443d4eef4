/*
 * Converts shell command records to and from their serialized form. The describe functions list
 * each struct's fields for the generic record code. The state is a variant, so its codec is
 * written by hand: write puts the active alternative under a single key, and read picks the
 * alternative from that key before filling the matching struct.
 */
#include "session-store/shell_command.h"

#include <array>
#include "formats/record.h"

namespace dovek_session_store::shell_command {

constexpr auto describe(dovek_formats::tag_t<ShellCommandState::Running>) {
  using namespace dovek_formats;
  return record<ShellCommandState::Running>("variant ShellCommandState::Running",
                                            req("process_id", &ShellCommandState::Running::process_id));
}

constexpr auto describe(dovek_formats::tag_t<ShellCommandState::Exited>) {
  using namespace dovek_formats;
  return record<ShellCommandState::Exited>("variant ShellCommandState::Exited",
                                           opt("code", &ShellCommandState::Exited::code, kWriteNull | kSeqRequired));
}

constexpr auto describe(dovek_formats::tag_t<ShellCommand>) {
  using namespace dovek_formats;
  return record<ShellCommand>("ShellCommand", req("command", &ShellCommand::command),
                              req("state", &ShellCommand::state));
}

}  // namespace dovek_session_store::shell_command

namespace {

using dovek_session_store::shell_command::ShellCommandState;

// The order must match the alternatives of ShellCommandState::value, because write indexes this
// array with value.index() and read takes index 0 as Running and the rest as Exited.
constexpr std::array<std::string_view, 2> kStates = {"running", "exited"};

// The variant's own object, or its array form.
template <class V>
void read_inner(dovek_formats::In data, V& out) {
  using dovek_formats::json::Kind;
  Kind k = data.kind();
  if (k != Kind::Object && k != Kind::Array) data.fail_type("struct variant");
  dovek_formats::read_record(data, out);
}

}  // namespace

// An Exited state with code 3 has index 1, so it comes out as {"exited":{"code":3}}.
void dovek_formats::Codec<ShellCommandState>::write(Writer& w, const ShellCommandState& v) {
  w.begin_object();
  w.key(kStates[v.value.index()]);
  std::visit([&](const auto& s) { write_record(w, s); }, v.value);
  w.end_object();
}

void dovek_formats::Codec<ShellCommandState>::read(In in, ShellCommandState& out) {
  auto [index, data] = read_external_variant(in, kStates);
  // Both states are structs, so a variant name without a payload is an error.
  if (!data) in.fail("invalid type: unit variant, expected struct variant");
  if (index == 0) {
    ShellCommandState::Running r;
    read_inner(*data, r);
    out.value = r;
  } else {
    ShellCommandState::Exited e;
    read_inner(*data, e);
    // Assigning the filled local switches the variant to this alternative, whatever it held
    // before.
    out.value = e;
  }
}

DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::shell_command::ShellCommandState::Running);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::shell_command::ShellCommandState::Exited);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::shell_command::ShellCommand);
