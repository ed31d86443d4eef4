#include "dovek-tools/request_user_input/schema.h"

#include "dovek-tools/schema.h"

namespace dovek_tools::request_user_input {

dovek_formats::json::Value RequestUserInputTool::parameters_schema() {
  using namespace schema;
  Value option = object(
      {
          {"description", Object{{"type", "string"},
                                 {"maxLength", 160},
                                 {"description", "One short sentence explaining impact/tradeoff if selected."}}},
          {"label", Object{{"type", "string"}, {"maxLength", 80}, {"description", "User-facing label (1-5 words)."}}},
      },
      {"label", "description"});
  Value question = object(
      {
          {"header", Object{{"type", "string"},
                            {"maxLength", 12},
                            {"description", "Short header label shown in the UI (12 or fewer chars)."}}},
          {"id", Object{{"type", "string"}, {"description", "Stable identifier for mapping answers (snake_case)."}}},
          {"options",
           Object{{"type", "array"},
                  {"minItems", 2},
                  {"maxItems", 3},
                  {"description",
                   "Provide 2-3 mutually exclusive choices. Put the recommended option first and suffix its label "
                   "with \"(Recommended)\". Do not include an \"Other\" option in this list; the client will add a "
                   "free-form \"Other\" option automatically."},
                  {"items", std::move(option)}}},
          {"question",
           Object{
               {"type", "string"}, {"maxLength", 240}, {"description", "Single-sentence prompt shown to the user."}}},
      },
      {"id", "header", "question", "options"});
  return object(
      {
          {"autoResolutionMs",
           Object{{"type", "integer"},
                  {"minimum", 60000},
                  {"maximum", 240000},
                  {"description",
                   "Optional auto-resolution window in milliseconds. Include this only when the question is useful "
                   "but non-blocking and continuing with best judgment is acceptable if the user does not answer."}}},
          {"questions", Object{{"type", "array"},
                               {"minItems", 1},
                               {"maxItems", 3},
                               {"description", "Questions to show the user. Prefer 1 and do not exceed 3."},
                               {"items", std::move(question)}}},
      },
      {"questions"});
}

}  // namespace dovek_tools::request_user_input
