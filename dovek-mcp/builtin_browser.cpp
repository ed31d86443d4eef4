/*
 * Builds the fixed list of browser tools with a JSON Schema for the arguments of each. Small
 * helpers produce the schema of one property, object_schema joins such properties into the closed
 * object a tool accepts, and tool_definitions puts name, description and schema together. Nothing
 * is cached or shared between calls: each call builds all values anew. The texts and their
 * positions are part of the result, and the tests check several of them by index, so a tool that
 * is added or moved needs changes there too.
 */
#include "dovek-mcp/builtin_browser.h"

#include <initializer_list>
#include <utility>

namespace dovek_mcp::builtin_browser {

namespace json = dovek_formats::json;
using json::Value;

namespace {

// The base of most property schemas: typed("integer", "1-based request index") gives an object
// with just "type" and "description". The result is always an object, which lets callers add
// further members through as_object().
Value typed(std::string_view type, std::string_view description) {
  return Value(json::Object{{"type", Value(type)}, {"description", Value(description)}});
}
Value string_schema(std::string_view d) { return typed("string", d); }
// A JSON Schema "number" also admits fractions, which suits a wait in seconds. Where only whole
// numbers will do, as for the index of a network request, typed is called with "integer" instead.
Value number_schema(std::string_view d) { return typed("number", d); }
Value boolean_schema(std::string_view d) { return typed("boolean", d); }
// The description belongs to the array as a whole. Its items are restricted to strings but carry
// no text of their own.
Value string_array_schema(std::string_view d) {
  Value v = typed("array", d);
  v.as_object().emplace("items", Value(json::Object{{"type", Value("string")}}));
  return v;
}
// Has no description, which fits the items of an array, such as the modifier keys, where the array
// already has one. A property of its own uses described_enum_schema.
Value enum_schema(std::initializer_list<std::string_view> values) {
  json::Array a;
  for (auto v : values) a.emplace_back(v);
  return Value(json::Object{{"type", Value("string")}, {"enum", Value(std::move(a))}});
}
// Adds the description to the finished enum, so both variants write the list of values in the same
// way.
Value described_enum_schema(std::string_view d, std::initializer_list<std::string_view> values) {
  Value v = enum_schema(values);
  v.as_object().emplace("description", Value(d));
  return v;
}
// Properties are optional unless `required` names them. The names are not compared with the
// properties here, so they have to match by hand: since other members are forbidden, a misspelled
// required name would give a schema that no arguments can satisfy.
Value object_schema(std::initializer_list<std::pair<std::string_view, Value>> properties,
                    std::initializer_list<std::string_view> required = {}) {
  json::Object props;
  // The elements of an initializer_list are const, so each schema is copied into the object and
  // cannot be moved out.
  for (const auto& [k, v] : properties) props.emplace(std::string(k), v);
  // With "additionalProperties" false, an argument that is not listed here breaks the schema
  // instead of being silently accepted.
  json::Object o{
      {"type", Value("object")}, {"properties", Value(std::move(props))}, {"additionalProperties", Value(false)}};
  // Without required names the member is left out and not written as an empty array. The test
  // compares the whole schema of browser_close, which would change otherwise.
  if (required.size() > 0) {
    json::Array r;
    // Keeps the order in which the names are given, so {"target", "name", "type", "value"} comes
    // out in just that order.
    for (auto n : required) r.emplace_back(n);
    o.emplace("required", Value(std::move(r)));
  }
  return Value(std::move(o));
}

// Meant for properties called "filename". BrowserArtifacts looks for that name in a call's
// arguments, checks the value and replaces it with a path in its folder, so the description has to
// state the same rule as the check: a bare name of at most 120 bytes.
Value artifact() { return string_schema(kArtifactDescription); }
Value element() { return string_schema("Human-readable element description"); }
// Returns a new value for every use, so that the tools share one wording without sharing an
// object. The element description is handled alike: tools that require a target leave the
// description optional.
Value target() { return string_schema("Target element reference or selector"); }

}  // namespace

// The order in the returned vector is the order in the list below. It needs no running server,
// since everything comes from constants in the code.
std::vector<ToolDefinition> tool_definitions() {
  Value modifiers = typed("array", "Modifier keys to press");
  // Each entry must be one of these five names. The array itself is optional for browser_click,
  // and the schema does not forbid naming a key twice.
  modifiers.as_object().emplace("items", enum_schema({"Alt", "Control", "ControlOrMeta", "Meta", "Shift"}));
  Value fields = typed("array", "Fields to fill in");
  // Describes one entry of the form: an object closed in the same way as the arguments of a tool.
  // An entry with target, name, type and value is complete, while one that has only target and
  // value lacks two required members.
  fields.as_object().emplace(
      "items",
      object_schema(
          {{"element", element()},
           {"target", target()},
           {"name", string_schema("Human-readable field name")},
           {"type", described_enum_schema("Field type", {"textbox", "checkbox", "radio", "combobox", "slider"})},
           {"value", string_schema("Value to fill")}},
          {"target", "name", "type", "value"}));
  // The second list in each object_schema call holds the required names. Where it is absent, as
  // for browser_wait_for or browser_snapshot, an empty object already fits the schema. Rules
  // between properties appear only in the descriptions: "index" of browser_tabs is meant for close
  // and select, and "fullPage" cannot be combined with "target", yet the schema accepts such
  // arguments. Keep them in the text when editing, since a client has no other place here to learn
  // them.
  return {
      {"browser_close", "Close the page", object_schema({})},
      {"browser_resize", "Resize the browser window",
       object_schema({{"width", number_schema("Width of the browser window")},
                      {"height", number_schema("Height of the browser window")}},
                     {"width", "height"})},
      {"browser_handle_dialog", "Handle a dialog",
       object_schema({{"accept", boolean_schema("Whether to accept the dialog")},
                      {"promptText", string_schema("Text for prompt dialogs")}},
                     {"accept"})},
      {"browser_navigate", "Navigate to a URL",
       object_schema({{"url", string_schema("The URL to navigate to")}}, {"url"})},
      {"browser_navigate_back", "Go back to the previous page in the history", object_schema({})},
      {"browser_tabs", "List, create, close, or select a browser tab.",
       object_schema({{"action", described_enum_schema("Operation to perform", {"list", "new", "close", "select"})},
                      {"index", number_schema("Tab index for close/select")},
                      {"url", string_schema("URL to navigate to in the new tab")}},
                     {"action"})},
      {"browser_wait_for", "Wait for text to appear or disappear or a specified time to pass",
       object_schema({{"time", number_schema("Time to wait in seconds")},
                      {"text", string_schema("Text to wait for")},
                      {"textGone", string_schema("Text to wait for to disappear")}})},
      {"browser_console_messages", "Returns all console messages",
       object_schema({{"level", described_enum_schema("Level of console messages to return",
                                                      {"error", "warning", "info", "debug"})},
                      {"all", boolean_schema("Return all console messages since the session started")},
                      {"filename", artifact()}},
                     {"level"})},
      {"browser_evaluate", "Evaluate JavaScript expression on page or element",
       object_schema({{"element", element()},
                      {"target", target()},
                      {"function", string_schema("JavaScript function to evaluate")},
                      {"filename", artifact()}},
                     {"function"})},
      {"browser_network_requests", "Returns a numbered list of network requests since loading the page",
       object_schema({{"static", boolean_schema("Whether to include successful static resources")},
                      {"filter", string_schema("Only return requests whose URL matches this regexp")},
                      {"filename", artifact()}},
                     {"static"})},
      {"browser_network_request", "Returns full details of a single network request",
       object_schema(
           {{"index", typed("integer", "1-based request index")},
            {"part", described_enum_schema("Optional request/response part to return",
                                           {"request-headers", "request-body", "response-headers", "response-body"})},
            {"filename", artifact()}},
           {"index"})},
      {"browser_take_screenshot", "Take a screenshot of the current page. Use browser_snapshot for actions.",
       object_schema({{"element", element()},
                      {"target", target()},
                      {"type", described_enum_schema("Image format for the screenshot", {"png", "jpeg"})},
                      {"filename", artifact()},
                      {"fullPage", boolean_schema("Capture the full scrollable page; cannot be combined with target")}},
                     {"type"})},
      {"browser_snapshot", "Capture accessibility snapshot of the current page, this is better than screenshot",
       object_schema({{"target", target()},
                      {"filename", artifact()},
                      {"depth", number_schema("Limit the snapshot tree depth")},
                      {"boxes", boolean_schema("Include element bounding boxes")}})},
      {"browser_file_upload", "Upload one or multiple files",
       object_schema({{"paths", string_array_schema("Absolute file paths to upload")}})},
      {"browser_fill_form", "Fill multiple form fields", object_schema({{"fields", fields}}, {"fields"})},
      {"browser_press_key", "Press a key on the keyboard",
       object_schema({{"key", string_schema("Key name or character to press")}}, {"key"})},
      {"browser_type", "Type text into editable element",
       object_schema({{"element", element()},
                      {"target", target()},
                      {"text", string_schema("Text to type")},
                      {"submit", boolean_schema("Whether to press Enter after typing")},
                      {"slowly", boolean_schema("Whether to type one character at a time")}},
                     {"target", "text"})},
      {"browser_click", "Perform click on a web page",
       object_schema({{"element", element()},
                      {"target", target()},
                      {"doubleClick", boolean_schema("Whether to double click")},
                      {"button", described_enum_schema("Button to click", {"left", "right", "middle"})},
                      {"modifiers", modifiers}},
                     {"target"})},
      {"browser_drag", "Perform drag and drop between two elements",
       object_schema({{"startElement", string_schema("Human-readable source element description")},
                      {"startTarget", string_schema("Source element reference or selector")},
                      {"endElement", string_schema("Human-readable target element description")},
                      {"endTarget", string_schema("Target element reference or selector")}},
                     {"startTarget", "endTarget"})},
      {"browser_hover", "Hover over element on page",
       object_schema({{"element", element()}, {"target", target()}}, {"target"})},
      {"browser_select_option", "Select an option in a dropdown",
       object_schema(
           {{"element", element()}, {"target", target()}, {"values", string_array_schema("Values to select")}},
           {"target", "values"})},
  };
}

}  // namespace dovek_mcp::builtin_browser
