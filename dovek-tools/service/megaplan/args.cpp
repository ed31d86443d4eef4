/*
 * Describes the argument record of megaplan and cloud_task so that it can be offered as a JSON
 * schema and read from a call. Reading settles types and absent fields only; what a start or a
 * stop may carry is checked in the tools' call methods. The Plan-mode rule looks at the raw JSON
 * value instead and builds no record.
 */
#include "dovek-tools/service/megaplan/args.h"

#include "dovek-tools/codec_support.h"
#include "formats/json_schema.h"
#include "formats/record.h"

namespace dovek_tools::megaplan {

constexpr auto describe(dovek_formats::tag_t<MegaplanRepoArg>) {
  using namespace dovek_formats;
  using R = MegaplanRepoArg;
  // Field order counts: the array form [["u"],"m","s"] reads as untracked, name, spec. Without
  // untracked the list is empty, but a null there is a read error.
  return record<R>(
      "MegaplanRepoArg",
      def("untracked", &R::untracked)
          .with({.description = "Exact nonignored untracked paths to include from this local repository; requires "
                                "user consent."}),
      req("name", &R::name).with({.description = "Short display name for this repository."}),
      req("spec", &R::spec).with({.description = "Repo spec: local path, clone URL, or owner/repo slug."}));
}
constexpr auto describe(dovek_formats::tag_t<MegaplanArgs>) {
  using namespace dovek_formats;
  using A = MegaplanArgs;
  return record<A>(
      "MegaplanArgs",
      def("action", &A::action)
          .with({.description = "Start a run, inspect the active run, or stop it. Defaults to start.",
                 .one_of = kRunActions,
                 .hide_default = true}),
      opt("request", &A::request).with({.description = "The task and context for the remote run.", .nullable = true}),
      opt("repos", &A::repos)
          .with({.description = "Repositories for the remote run. Null or omitted means the current repository.",
                 .nullable = true}));
}

dovek_formats::json::Value MegaplanTool::parameters_schema() { return dovek_formats::json_schema<MegaplanArgs>(); }

std::expected<MegaplanArgs, dovek_formats::ReadError> deserialize_run_arguments(std::string_view text) {
  return dovek_formats::from_json<MegaplanArgs>(text);
}

bool cloud_task_allowed_in_mode(bool plan_mode, const dovek_formats::json::Value& args) {
  if (!plan_mode) return true;
  const auto* action = args.find("action");
  // A missing action would read as start, so {} is refused. So is {"action":{"stop":null}}, which
  // the record reader takes as a stop but which is no string here.
  if (action == nullptr || !action->is_string()) return false;
  return action->as_string() == "status" || action->as_string() == "stop";
}

}  // namespace dovek_tools::megaplan

DOVEK_TOOLS_DEFINE_ENUM_CODEC(dovek_tools::megaplan::RunAction, dovek_tools::megaplan::kRunActions)
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::megaplan::MegaplanRepoArg);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::megaplan::MegaplanArgs);
