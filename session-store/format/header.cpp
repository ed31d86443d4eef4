/*
 * Maps the session header and its sub-agent link to JSON. The order of each list is the key order
 * on writing and the position in the array form, so a field inserted in the middle would shift the
 * meaning of arrays already written.
 */
#include "session-store/format/header.h"
#include "formats/record.h"

namespace dovek_session_store::format {

constexpr auto describe(dovek_formats::tag_t<SubagentOrigin>) {
  using namespace dovek_formats;
  return record<SubagentOrigin>("SubagentOrigin", req("root_session_id", &SubagentOrigin::root_session_id),
                                req("child_id", &SubagentOrigin::child_id),
                                req("task_name", &SubagentOrigin::task_name));
}

constexpr auto describe(dovek_formats::tag_t<SessionMeta>) {
  using namespace dovek_formats;
  using M = SessionMeta;
  // An absent profile reads as Dovek yet is written out; an optional field without a value is
  // dropped from the output.
  return record<M>("SessionMeta", def("profile", &M::profile), opt("forked_from", &M::forked_from), req("id", &M::id),
                   opt("owner_account_id", &M::owner_account_id), req("model_provider", &M::model_provider),
                   req("model", &M::model), req("cli_version", &M::cli_version), req("created_at", &M::created_at),
                   req("cwd", &M::cwd), opt("subagent", &M::subagent));
}

}  // namespace dovek_session_store::format

DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::SubagentOrigin);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::SessionMeta);
