/*
 * Ties ReadSkillArgs to JSON: one field description feeds both the schema shown to the model and
 * the codec.
 */
#include "dovek-tools/service/read_skill/args.h"

#include "dovek-tools/codec_support.h"
#include "formats/json_schema.h"
#include "formats/record.h"

namespace dovek_tools::read_skill {

constexpr auto describe(dovek_formats::tag_t<ReadSkillArgs>) {
  using namespace dovek_formats;
  // The text given to `with` becomes part of the schema, so rewording it changes what the model is
  // told.
  return record<ReadSkillArgs>(
      "ReadSkillArgs", req("name", &ReadSkillArgs::name)
                           .with({.description = "The skill's name, exactly as listed in the Skills section."}));
}

dovek_formats::json::Value ReadSkillTool::parameters_schema() { return dovek_formats::json_schema<ReadSkillArgs>(); }

}  // namespace dovek_tools::read_skill

DOVEK_DEFINE_RECORD_CODEC(dovek_tools::read_skill::ReadSkillArgs);
