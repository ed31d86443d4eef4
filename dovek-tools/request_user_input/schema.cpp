#include "dovek-tools/request_user_input/schema.h"

#include "dovek-tools/schema.h"

namespace dovek_tools::request_user_input {

dovek_formats::json::Value RequestUserInputTool::parameters_schema() {
  return schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "autoResolutionMs": {
      "description": "Optional auto-resolution window in milliseconds. Include this only when the question is useful but non-blocking and continuing with best judgment is acceptable if the user does not answer.",
      "maximum": 240000,
      "minimum": 60000,
      "type": "integer"
    },
    "questions": {
      "description": "Questions to show the user. Prefer 1 and do not exceed 3.",
      "items": {
        "additionalProperties": false,
        "properties": {
          "header": {
            "description": "Short header label shown in the UI (12 or fewer chars).",
            "maxLength": 12,
            "type": "string"
          },
          "id": {
            "description": "Stable identifier for mapping answers (snake_case).",
            "type": "string"
          },
          "options": {
            "description": "Provide 2-3 mutually exclusive choices. Put the recommended option first and suffix its label with \"(Recommended)\". Do not include an \"Other\" option in this list; the client will add a free-form \"Other\" option automatically.",
            "items": {
              "additionalProperties": false,
              "properties": {
                "description": {
                  "description": "One short sentence explaining impact/tradeoff if selected.",
                  "maxLength": 160,
                  "type": "string"
                },
                "label": {
                  "description": "User-facing label (1-5 words).",
                  "maxLength": 80,
                  "type": "string"
                }
              },
              "required": [
                "label",
                "description"
              ],
              "type": "object"
            },
            "maxItems": 3,
            "minItems": 2,
            "type": "array"
          },
          "question": {
            "description": "Single-sentence prompt shown to the user.",
            "maxLength": 240,
            "type": "string"
          }
        },
        "required": [
          "id",
          "header",
          "question",
          "options"
        ],
        "type": "object"
      },
      "maxItems": 3,
      "minItems": 1,
      "type": "array"
    }
  },
  "required": [
    "questions"
  ],
  "type": "object"
})json");
}

}  // namespace dovek_tools::request_user_input
