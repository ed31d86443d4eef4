#include "dovek-tools/service/canvas/tool.h"

#include "dovek-tools/schema.h"

namespace dovek_tools::canvas::tool {

mirel_core::completion::request::ToolDefinition CanvasTool::definition() {
  return {"canvas",
          "Open a saved visual by ID, or create a local visual beside chat with a title and format. Choose canvas "
          "for an editable spatial diagram, explainer for worked examples or interactive controls, and note for a "
          "written plan. Creation returns a starter folder and the next authoring step. For the full workflow use "
          "read_skill with name visualize.",
          schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "format": {"enum": ["explainer", "canvas", "note"], "type": "string"},
    "id": {"description": "ID of an existing saved visual", "type": "string"},
    "path": {"description": "Existing workspace canvas folder", "type": "string"},
    "title": {"description": "Title for a new visual", "type": "string"}
  },
  "type": "object"
})json")};
}

}  // namespace dovek_tools::canvas::tool
