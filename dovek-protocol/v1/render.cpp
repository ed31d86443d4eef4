#include "dovek-protocol/v1/render.h"

#include <memory>
#include <optional>
#include <vector>

#include "text/debug.h"

namespace dovek_protocol::v1 {

namespace {

// A value as the rendering sees it: a leaf text, a struct `Name { f: v }`, a tuple `Name(v)` or
// a list `[v, w]`. A field is a struct of its own, declared ahead: a std::pair of a Node would
// need Node complete where Node is still being defined, which clang with libstdc++ rejects.
struct Field;
struct Node {
  enum class Shape { Leaf, Struct, Tuple, List } shape = Shape::Leaf;
  std::string text;  // the leaf, or the struct's or tuple's name
  std::vector<Field> fields;
};
struct Field {
  std::string name;  // empty for a tuple's or a list's member
  Node value;
};

Node leaf(std::string text) { return {Node::Shape::Leaf, std::move(text), {}}; }

// A text in double quotes, escaped as every diagnostic text is: a character that would not show
// as itself (a control, a format character such as a direction override, a combining mark) as
// its code point.
Node quoted(const std::string& s) { return leaf(dovek_text::debug_quoted(s)); }

Node optional(const std::optional<std::string>& v) {
  if (!v) return leaf("None");
  Node n{Node::Shape::Tuple, "Some", {}};
  n.fields.push_back({"", quoted(*v)});
  return n;
}

Node list(const std::vector<std::string>& v) {
  Node n{Node::Shape::List, "", {}};
  for (const auto& s : v) n.fields.push_back({"", quoted(s)});
  return n;
}

Node tuple(std::string name, Node inner) {
  Node n{Node::Shape::Tuple, std::move(name), {}};
  n.fields.push_back({"", std::move(inner)});
  return n;
}

Node record(std::string name, std::vector<Field> fields) {
  return {Node::Shape::Struct, std::move(name), std::move(fields)};
}

void write(std::string& out, const Node& n, bool pretty, size_t indent) {
  if (n.shape == Node::Shape::Leaf) {
    out += n.text;
    return;
  }
  const char* open = n.shape == Node::Shape::Struct ? " {" : n.shape == Node::Shape::Tuple ? "(" : "[";
  const char* close = n.shape == Node::Shape::Struct ? "}" : n.shape == Node::Shape::Tuple ? ")" : "]";
  out += n.text;
  out += open;
  if (n.fields.empty()) {
    out += close;
    return;
  }
  std::string inner(indent + 4, ' ');
  for (size_t i = 0; i < n.fields.size(); ++i) {
    if (pretty) {
      out += '\n' + inner;
    } else if (i > 0) {
      out += ", ";
    } else if (n.shape == Node::Shape::Struct) {
      out += ' ';
    }
    if (!n.fields[i].name.empty()) out += n.fields[i].name + ": ";
    write(out, n.fields[i].value, pretty, indent + 4);
    if (pretty) out += ',';
  }
  if (pretty) out += '\n' + std::string(indent, ' ');
  else if (n.shape == Node::Shape::Struct) out += ' ';
  out += close;
}

std::string text(const Node& n, bool pretty) {
  std::string out;
  write(out, n, pretty, 0);
  return out;
}

Node s(const std::string& v) { return quoted(v); }

// A code outside the known names prints as its number: lowercase hexadecimal digits of its 32 bits
// when asked for, with a "0x" in front in the multi-line form.
std::string code_text(ErrorCode code, bool pretty, bool hex) {
  auto n = static_cast<int32_t>(code);
  if (!hex || (n >= 0 && n <= 8)) return error_code_name(code);
  static const char* digits = "0123456789abcdef";
  auto u = static_cast<uint32_t>(n);
  std::string out;
  do {
    out.insert(out.begin(), digits[u & 15]);
    u >>= 4;
  } while (u != 0);
  return pretty ? "0x" + out : out;
}

Node error_node(const Error& e, bool pretty = false, bool hex = false) {
  return record("Error", {{"code", leaf(code_text(e.code, pretty, hex))}, {"message", s(e.message)}});
}

Node kind_node(const ApprovalRequest& r) {
  Node member;
  if (auto* a = r.service_connection()) {
    member = tuple("ServiceConnection", record("ServiceConnectionApproval", {{"tool", s(a->tool)},
                                                                             {"service_id", s(a->service_id)},
                                                                             {"name", s(a->name)},
                                                                             {"sign_in_url", optional(a->sign_in_url)},
                                                                             {"reason", s(a->reason)}}));
  } else if (auto* a = r.plugin_install()) {
    member = tuple("PluginInstall", record("PluginInstallApproval", {{"tool", s(a->tool)},
                                                                     {"organization_id", s(a->organization_id)},
                                                                     {"plugin_id", s(a->plugin_id)},
                                                                     {"revision", s(a->revision)},
                                                                     {"name", s(a->name)},
                                                                     {"version", s(a->version)},
                                                                     {"capabilities", list(a->capabilities)},
                                                                     {"reason", s(a->reason)}}));
  } else if (auto* a = r.source_snapshot()) {
    member =
        tuple("SourceSnapshot", record("SourceSnapshotApproval", {{"tool", s(a->tool)}, {"summary", s(a->summary)}}));
  } else if (auto* a = r.browser_origin()) {
    member = tuple("BrowserOrigin", record("BrowserOriginApproval", {{"tool", s(a->tool)},
                                                                     {"server", s(a->server)},
                                                                     {"origin", s(a->origin)},
                                                                     {"reason", optional(a->reason)}}));
  } else if (auto* a = r.computer_capture()) {
    member = tuple("ComputerCapture", record("ComputerApproval", {{"tool", s(a->tool)}, {"target", s(a->target)}}));
  } else if (auto* a = r.computer_control()) {
    member = tuple("ComputerControl", record("ComputerApproval", {{"tool", s(a->tool)}, {"target", s(a->target)}}));
  } else if (auto* a = r.external_command()) {
    member =
        tuple("ExternalCommand", record("ExternalCommandApproval", {{"command", s(a->command)}, {"cwd", s(a->cwd)}}));
  } else if (auto* a = r.external_tool()) {
    member = tuple(
        "ExternalTool",
        record("ExternalToolApproval", {{"tool", s(a->tool)}, {"input_json", s(a->input_json)}, {"cwd", s(a->cwd)}}));
  } else {
    return leaf("None");
  }
  return tuple("Some", std::move(member));
}

}  // namespace

std::string error_code_name(ErrorCode code) {
  static const char* const names[] = {"Unspecified", "InvalidRequest", "NotInitialized", "InvalidParams", "Conflict",
                                      "NotFound",    "Internal",       "Forbidden",      "Attachment"};
  auto n = static_cast<int32_t>(code);
  return n >= 0 && n <= 8 ? names[n] : std::to_string(n);
}

std::string render(const Error& e, bool pretty, bool hex_integers) {
  return text(error_node(e, pretty, hex_integers), pretty);
}

std::string render(const ApprovalRequest& r, bool pretty) {
  return text(record("ApprovalRequest", {{"kind", kind_node(r)}}), pretty);
}

std::string render_kind(const ApprovalRequest& r, bool pretty) { return text(kind_node(r), pretty); }

}  // namespace dovek_protocol::v1
