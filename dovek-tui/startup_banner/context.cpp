#include "dovek-tui/startup_banner/context.h"

#include <cstdio>

#include "text/utf8.h"

namespace dovek_tui::startup_banner::context {

namespace {

// `path` relative to `base` when it lies inside it, whole components compared.
std::optional<std::filesystem::path> relative_inside(const std::filesystem::path& path,
                                                     const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) break;  // a trailing separator ends the base
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p)
    if (!p->empty()) rest /= *p;
  return rest;
}

}  // namespace

std::string escape_label(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto d = dovek_text::decode(text, i);
    const char32_t c = d.c;
    const bool escape =
        c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    if (!escape) {
      dovek_text::append_utf8(out, c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    }
    i += d.len;
  }
  return out;
}

ContextSources ContextSources::make(const std::vector<InstructionSource>& sources, bool truncated,
                                    const std::filesystem::path& workspace,
                                    const std::optional<std::filesystem::path>& home) {
  ContextSources out{.labels = {}, .truncated = truncated};
  for (const auto& s : sources) {
    std::string label;
    if (auto rel = relative_inside(s.path, workspace)) {
      label = dovek_text::lossy_utf8(rel->string());
    } else if (auto under = home ? relative_inside(s.path, *home) : std::nullopt) {
      label = "~/" + dovek_text::lossy_utf8(under->string());
    } else {
      label = dovek_text::lossy_utf8(s.path.string());
    }
    label = escape_label(label);
    if (s.partial) label += " (partial)";
    out.labels.push_back(std::move(label));
  }
  return out;
}

}  // namespace dovek_tui::startup_banner::context
