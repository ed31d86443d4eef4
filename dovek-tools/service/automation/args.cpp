#include "dovek-tools/service/automation/args.h"

#include "dovek-tools/codec_support.h"
#include "dovek-tools/service/automation/tool.h"
#include "formats/json_schema.h"
#include "formats/record.h"

namespace dovek_tools::automation {

namespace {
constexpr std::string_view kModes[] = {"create", "list", "remove", "enable", "disable"};
}

constexpr auto describe(dovek_formats::tag_t<AutomationUpdateArgs>) {
  using namespace dovek_formats;
  using A = AutomationUpdateArgs;
  // The model is asked for every key, null where a mode takes none; reading lets them be left out.
  constexpr bool kAsked = true;
  return record<A>(
      "AutomationUpdateArgs", req("mode", &A::mode).with({.description = "Operation to perform.", .one_of = kModes}),
      opt("schedule", &A::schedule, kSeqRequired)
          .with({.description = "Five-field cron schedule for create; null for other modes.",
                 .nullable = true,
                 .required = kAsked}),
      opt("prompt", &A::prompt, kSeqRequired)
          .with(
              {.description = "Prompt to run for create; null for other modes.", .nullable = true, .required = kAsked}),
      opt("once", &A::once, kSeqRequired)
          .with({.description = "True for a one-shot create, false for recurring create; null for other modes.",
                 .nullable = true,
                 .required = kAsked}),
      opt("durable", &A::durable, kSeqRequired)
          .with({.description = "True to persist in trusted per-project automation state and survive Velmora "
                                "restarts; false/null for a session-only automation that dies when this process "
                                "exits.",
                 .nullable = true,
                 .required = kAsked}),
      opt("expires_after_days", &A::expires_after_days, kSeqRequired)
          .with({.description = "Positive number of days after which a created automation expires; null for no "
                                "expiry or non-create modes.",
                 .nullable = true,
                 .required = kAsked}),
      opt("id", &A::id, kSeqRequired)
          .with({.description = "Automation id for remove/enable/disable; null for create/list.",
                 .nullable = true,
                 .required = kAsked}));
}

dovek_formats::json::Value AutomationUpdateTool::parameters_schema() {
  return dovek_formats::json_schema<AutomationUpdateArgs>();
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
