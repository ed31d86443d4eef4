/*
 * Gives the codecs the field names of a shell command and its state. The state nests as an object
 * with one key, as in {"command":"ls","state":{"exited":{"code":0}}}.
 */
#include "session-store/records/shell_command.h"

#include "formats/record_shapes.h"

namespace dovek_session_store::shell_command {

constexpr auto describe(dovek_formats::tag_t<ShellCommandState::Running>) {
  using namespace dovek_formats;
  return record<ShellCommandState::Running>("variant ShellCommandState::Running",
                                            req("process_id", &ShellCommandState::Running::process_id));
}

constexpr auto describe(dovek_formats::tag_t<ShellCommandState::Exited>) {
  using namespace dovek_formats;
  // An exit without a code is written as {"code":null} rather than {}, and the array form must
  // hold the slot, so a missing code stays visible in the record.
  return record<ShellCommandState::Exited>("variant ShellCommandState::Exited",
                                           opt("code", &ShellCommandState::Exited::code, kWriteNull | kSeqRequired));
}

constexpr auto describe(dovek_formats::tag_t<ShellCommand>) {
  using namespace dovek_formats;
  return record<ShellCommand>("ShellCommand", req("command", &ShellCommand::command),
                              req("state", &ShellCommand::state));
}

constexpr auto describe(dovek_formats::tag_t<ShellCommandState>) {
  // The names pair with the variant's alternatives by position, Running first, so both lists must
  // be reordered together.
  return dovek_formats::external<ShellCommandState>("ShellCommandState", &ShellCommandState::value,
                                                    {"running", "exited"});
}

}  // namespace dovek_session_store::shell_command

DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::shell_command::ShellCommandState::Running);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::shell_command::ShellCommandState::Exited);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::shell_command::ShellCommand);
DOVEK_DEFINE_SHAPE_CODEC(dovek_session_store::shell_command::ShellCommandState);
