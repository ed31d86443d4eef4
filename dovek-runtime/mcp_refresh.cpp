#include "dovek-runtime/mcp_refresh.h"

#include "dovek-mcp/manager.h"
#include "text/utf8.h"

namespace dovek_runtime::mcp_refresh {

namespace {

constexpr size_t kMaxServiceIdBytes = 64;
constexpr size_t kMaxDisplayNameChars = 160;

bool is_segment_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

bool is_valid_service_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxServiceIdBytes) return false;
  bool segment_open = false;  // the current segment has at least one byte
  for (char c : id) {
    if (c == '_') {
      if (!segment_open) return false;
      segment_open = false;
    } else if (is_segment_byte(c)) {
      segment_open = true;
    } else {
      return false;
    }
  }
  return segment_open;
}

std::string sanitize_display_name(std::string_view name) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < name.size() && kept < kMaxDisplayNameChars;) {
    auto d = dovek_text::decode(name, i);
    bool control = d.c <= 0x1F || (d.c >= 0x7F && d.c <= 0x9F);
    if (!control) {
      dovek_text::append_utf8(out, d.c);
      ++kept;
    }
    i += d.len;
  }
  return out;
}

std::string failure_entry_name(const dovek_mcp::manager::McpManager& manager) {
  auto own = manager.without_managed();
  std::string name = "velmora_integrations";
  while (own.servers.contains(name)) name += '_';
  return name;
}

}  // namespace dovek_runtime::mcp_refresh
