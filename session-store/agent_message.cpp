/*
 * Converts agent messages and their addresses to and from serialized form. An address is stored as
 * plain text: its codec writes what AgentAddress::to_string gives and passes text it reads through
 * AgentAddress::try_from, so a malformed address fails the read with that function's error. The
 * message is described once as a record of four required fields, and serialize writes through the
 * same formats layer that its codec is defined in.
 */
#include "session-store/agent_message.h"

#include "formats/record_shapes.h"
#include "fs/path.h"
#include "text/debug.h"

namespace dovek_session_store::agent_message {

// The order of the fields is the order of the written keys and also of the elements in the array
// form, so reordering them changes the stored format.
constexpr auto describe(dovek_formats::tag_t<AgentMessage>) {
  using namespace dovek_formats;
  return record<AgentMessage>("AgentMessage", req("sequence", &AgentMessage::sequence),
                              req("from", &AgentMessage::from), req("to", &AgentMessage::to),
                              req("message", &AgentMessage::message));
}

}  // namespace dovek_session_store::agent_message

namespace dovek_session_store::agent_message {

std::expected<AgentId, std::string> AgentId::parse(std::string text) {
  auto checked = dovek_fs::path::validate_path_component(text, "agent_id");
  if (!checked) return std::unexpected(checked.error().message());
  return AgentId(std::move(text));
}

std::expected<AgentAddress, std::string> AgentAddress::try_from(std::string text) {
  static constexpr std::string_view kRoot = "/root";
  static constexpr std::string_view kChild = "/root/";
  if (text == kRoot) return AgentAddress::root();
  // "/root/" gets in here with an empty id and "/root/a/b" with the id "a/b", so both receive the
  // error of AgentId::parse. "/roots" fails the prefix test and falls to the general error below.
  if (text.size() > kRoot.size() && text.starts_with(kChild)) {
    auto id = AgentId::parse(text.substr(kChild.size()));
    if (!id) return std::unexpected(std::move(id.error()));
    return AgentAddress::agent(std::move(*id));
  }
  return std::unexpected("agent address must be /root or /root/<id>, got " + dovek_text::debug_quoted(text));
}

// The inverse of try_from: the text returned here parses back to an equal address.
std::string AgentAddress::to_string() const {
  if (!id_) return "/root";
  return "/root/" + id_->str();
}

void AgentMessage::serialize(dovek_formats::Writer& w) const { dovek_formats::write(w, *this); }

}  // namespace dovek_session_store::agent_message

namespace dovek_session_store::agent_message {
namespace {
std::string address_text(const AgentAddress& a) { return a.to_string(); }
using AddressCodec =
    dovek_formats::CheckedCodec<dovek_formats::Codec<std::string>, &AgentAddress::try_from, &address_text>;
}  // namespace
}  // namespace dovek_session_store::agent_message

void dovek_formats::Codec<dovek_session_store::agent_message::AgentAddress>::write(
    Writer& w, const dovek_session_store::agent_message::AgentAddress& a) {
  dovek_session_store::agent_message::AddressCodec::write(w, a);
}

void dovek_formats::Codec<dovek_session_store::agent_message::AgentAddress>::read(
    In in, dovek_session_store::agent_message::AgentAddress& out) {
  dovek_session_store::agent_message::AddressCodec::read(in, out);
}

DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::agent_message::AgentMessage);
