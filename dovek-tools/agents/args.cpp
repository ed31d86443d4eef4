/*
 * Maps the spawn-agent arguments to and from their serialized record, supplies the JSON schema for
 * message parameters, and writes agent messages as JSON. The compact and the indented message
 * output share one serializer and differ only in how the Writer is set up.
 */
#include "dovek-tools/agents/args.h"

#include "dovek-tools/codec_support.h"
#include "dovek-tools/schema.h"
#include "formats/record.h"

namespace dovek_tools::agents::tools {

namespace {

// Effort names as the reader of tool arguments spells its errors.
struct EffortCodec {
  using E = dovek_config::model_options::ReasoningEffort;
  static void write(dovek_formats::Writer& w, const E& v) { w.string(v.name()); }
  static void read(dovek_formats::In in, E& out) {
    // The result is cast straight to the enum, so the order of kNames has to agree with the
    // enumerator values.
    out = static_cast<E::Value>(dovek_formats::read_unit_variant(in, std::span<const std::string_view>(E::kNames)));
  }
};

}  // namespace

constexpr auto describe(dovek_formats::tag_t<SpawnAgentArgs>) {
  using namespace dovek_formats;
  using A = SpawnAgentArgs;
  // Only message must be given; effort goes through EffortCodec so that it is written and read by
  // name.
  return record<A>("SpawnAgentArgs", req("message", &A::message), opt("task_name", &A::task_name, kSeqRequired),
                   opt("workdir", &A::workdir, kSeqRequired), opt("model", &A::model, kSeqRequired),
                   opt<EffortCodec>("reasoning_effort", &A::reasoning_effort, kSeqRequired));
}

// Both properties are required and additionalProperties is false, so an object with any other key
// does not match.
dovek_formats::json::Value message_parameters_schema() {
  return schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "message": {
      "type": "string"
    },
    "target": {
      "type": "string"
    }
  },
  "required": [
    "target",
    "message"
  ],
  "type": "object"
})json");
}

void agent_message_json(dovek_formats::Writer& w, const dovek_session_store::agent_message::AgentMessage& message) {
  message.serialize(w);
}

std::string agent_message_pretty(const dovek_session_store::agent_message::AgentMessage& message) {
  std::string out;
  dovek_formats::Writer w(out, true);
  agent_message_json(w, message);
  return out;
}

}  // namespace dovek_tools::agents::tools

DOVEK_DEFINE_RECORD_CODEC(dovek_tools::agents::tools::SpawnAgentArgs);
