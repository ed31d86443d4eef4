#include "dovek-tools/service/automation/args.h"

#include "dovek-tools/codec_support.h"
#include "dovek-tools/schema.h"
#include "formats/record.h"

namespace dovek_tools::automation {

namespace {
constexpr std::string_view kModes[] = {"create", "list", "remove", "enable", "disable"};
}

constexpr auto describe(dovek_formats::tag_t<AutomationUpdateArgs>) {
  using namespace dovek_formats;
  using A = AutomationUpdateArgs;
  return record<A>("AutomationUpdateArgs", req("mode", &A::mode), opt("schedule", &A::schedule, kSeqRequired),
                   opt("prompt", &A::prompt, kSeqRequired), opt("once", &A::once, kSeqRequired),
                   opt("durable", &A::durable, kSeqRequired),
                   opt("expires_after_days", &A::expires_after_days, kSeqRequired), opt("id", &A::id, kSeqRequired));
}

dovek_formats::json::Value AutomationUpdateTool::parameters_schema() {
  return schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "durable": {
      "description": "True to persist in trusted per-project automation state and survive Velmora restarts; false/null for a session-only automation that dies when this process exits.",
      "type": [
        "boolean",
        "null"
      ]
    },
    "expires_after_days": {
      "description": "Positive number of days after which a created automation expires; null for no expiry or non-create modes.",
      "type": [
        "integer",
        "null"
      ]
    },
    "id": {
      "description": "Automation id for remove/enable/disable; null for create/list.",
      "type": [
        "string",
        "null"
      ]
    },
    "mode": {
      "description": "Operation to perform.",
      "enum": [
        "create",
        "list",
        "remove",
        "enable",
        "disable"
      ],
      "type": "string"
    },
    "once": {
      "description": "True for a one-shot create, false for recurring create; null for other modes.",
      "type": [
        "boolean",
        "null"
      ]
    },
    "prompt": {
      "description": "Prompt to run for create; null for other modes.",
      "type": [
        "string",
        "null"
      ]
    },
    "schedule": {
      "description": "Five-field cron schedule for create; null for other modes.",
      "type": [
        "string",
        "null"
      ]
    }
  },
  "required": [
    "mode",
    "schedule",
    "prompt",
    "once",
    "durable",
    "expires_after_days",
    "id"
  ],
  "type": "object"
})json");
}

bool is_read_only_call(const dovek_formats::json::Value& args) {
  auto read = dovek_formats::from_value<AutomationUpdateArgs>(args);
  return read && read->mode == AutomationMode::List;
}

bool allowed_in_mode(bool plan_mode, const dovek_formats::json::Value& args) {
  return !plan_mode || is_read_only_call(args);
}

}  // namespace dovek_tools::automation

DOVEK_TOOLS_DEFINE_ENUM_CODEC(dovek_tools::automation::AutomationMode, dovek_tools::automation::kModes)
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::automation::AutomationUpdateArgs);
