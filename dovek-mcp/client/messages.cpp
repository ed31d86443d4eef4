#include "dovek-mcp/client/messages.h"

#include "formats/record.h"

namespace dovek_mcp::client {

constexpr auto describe(dovek_formats::tag_t<RpcErrorObject>) {
  using namespace dovek_formats;
  return record<RpcErrorObject>("RpcErrorObject", req("code", &RpcErrorObject::code),
                                req("message", &RpcErrorObject::message), opt("data", &RpcErrorObject::data));
}

constexpr auto describe(dovek_formats::tag_t<RpcMessage>) {
  using namespace dovek_formats;
  return record<RpcMessage>("RpcMessage", def("jsonrpc", &RpcMessage::jsonrpc), opt("id", &RpcMessage::id),
                            opt("method", &RpcMessage::method), opt("params", &RpcMessage::params),
                            opt("result", &RpcMessage::result), opt("error", &RpcMessage::error));
}

constexpr auto describe(dovek_formats::tag_t<Tool>) {
  using namespace dovek_formats;
  return record<Tool>("Tool", req("name", &Tool::name), opt("title", &Tool::title),
                      opt("description", &Tool::description), def("inputSchema", &Tool::input_schema),
                      opt("outputSchema", &Tool::output_schema), opt("annotations", &Tool::annotations));
}

constexpr auto describe(dovek_formats::tag_t<ListToolsResult>) {
  using namespace dovek_formats;
  return record<ListToolsResult>("ListToolsResult", def("tools", &ListToolsResult::tools),
                                 opt("nextCursor", &ListToolsResult::next_cursor));
}

std::string encode_message(const RpcMessage& m) { return dovek_formats::to_json(m); }

std::expected<RpcMessage, std::string> decode_message(std::string_view text) {
  auto m = dovek_formats::from_json<RpcMessage>(text);
  if (!m) return std::unexpected(m.error().message);
  return std::move(*m);
}

std::expected<ListToolsResult, std::string> decode_tools_page(const dovek_formats::json::Value& v) {
  auto page = dovek_formats::from_value<ListToolsResult>(v);
  if (!page) return std::unexpected(page.error().to_string());
  return std::move(*page);
}

std::expected<dovek_formats::json::Value, std::string> parse_json(std::string_view text) {
  auto v = dovek_formats::from_json<dovek_formats::json::Value>(text);
  if (!v) return std::unexpected(v.error().message);
  return std::move(*v);
}

}  // namespace dovek_mcp::client

DOVEK_DEFINE_RECORD_CODEC(dovek_mcp::client::RpcErrorObject);
DOVEK_DEFINE_RECORD_CODEC(dovek_mcp::client::RpcMessage);
DOVEK_DEFINE_RECORD_CODEC(dovek_mcp::client::Tool);
DOVEK_DEFINE_RECORD_CODEC(dovek_mcp::client::ListToolsResult);
