#include "dovek-tools/service/megaplan/args.h"

#include "dovek-tools/codec_support.h"
#include "dovek-tools/schema.h"
#include "formats/record.h"

namespace dovek_tools::megaplan {

namespace {
constexpr std::string_view kActions[] = {"start", "status", "stop"};
}

constexpr auto describe(dovek_formats::tag_t<MegaplanRepoArg>) {
  using namespace dovek_formats;
  using R = MegaplanRepoArg;
  return record<R>("MegaplanRepoArg", def("untracked", &R::untracked), req("name", &R::name), req("spec", &R::spec));
}
constexpr auto describe(dovek_formats::tag_t<MegaplanArgs>) {
  using namespace dovek_formats;
  using A = MegaplanArgs;
  return record<A>("MegaplanArgs", def("action", &A::action), opt("request", &A::request), opt("repos", &A::repos));
}

dovek_formats::json::Value MegaplanTool::parameters_schema() {
  return schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "action": {
      "description": "Start a run, inspect the active run, or stop it. Defaults to start.",
      "enum": [
        "start",
        "status",
        "stop"
      ],
      "type": "string"
    },
    "repos": {
      "description": "Repositories for the remote run. Null or omitted means the current repository.",
      "items": {
        "additionalProperties": false,
        "properties": {
          "name": {
            "description": "Short display name for this repository.",
            "type": "string"
          },
          "spec": {
            "description": "Repo spec: local path, clone URL, or owner/repo slug.",
            "type": "string"
          },
          "untracked": {
            "description": "Exact nonignored untracked paths to include from this local repository; requires user consent.",
            "items": {
              "type": "string"
            },
            "type": "array"
          }
        },
        "required": [
          "name",
          "spec"
        ],
        "type": "object"
      },
      "type": [
        "array",
        "null"
      ]
    },
    "request": {
      "description": "The task and context for the remote run.",
      "type": [
        "string",
        "null"
      ]
    }
  },
  "type": "object"
})json");
}

std::expected<MegaplanArgs, dovek_formats::ReadError> deserialize_run_arguments(std::string_view text) {
  return dovek_formats::from_json<MegaplanArgs>(text);
}

bool cloud_task_allowed_in_mode(bool plan_mode, const dovek_formats::json::Value& args) {
  if (!plan_mode) return true;
  const auto* action = args.find("action");
  if (action == nullptr || !action->is_string()) return false;
  return action->as_string() == "status" || action->as_string() == "stop";
}

}  // namespace dovek_tools::megaplan

DOVEK_TOOLS_DEFINE_ENUM_CODEC(dovek_tools::megaplan::RunAction, dovek_tools::megaplan::kActions)
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::megaplan::MegaplanRepoArg);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::megaplan::MegaplanArgs);
