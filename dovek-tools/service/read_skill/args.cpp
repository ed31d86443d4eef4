#include "dovek-tools/service/read_skill/args.h"

#include "dovek-tools/codec_support.h"
#include "dovek-tools/schema.h"
#include "formats/record.h"

namespace dovek_tools::read_skill {

constexpr auto describe(dovek_formats::tag_t<ReadSkillArgs>) {
  using namespace dovek_formats;
  return record<ReadSkillArgs>("ReadSkillArgs", req("name", &ReadSkillArgs::name));
}

dovek_formats::json::Value ReadSkillTool::parameters_schema() {
  return schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "name": {
      "description": "The skill's name, exactly as listed in the Skills section.",
      "type": "string"
    }
  },
  "required": [
    "name"
  ],
  "type": "object"
})json");
}

}  // namespace dovek_tools::read_skill

DOVEK_DEFINE_RECORD_CODEC(dovek_tools::read_skill::ReadSkillArgs);
