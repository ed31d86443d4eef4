/*
 * Gathers what a replay needs to point at stored images, then builds the links. The context holds
 * the transcript path and two environment values, each left empty when not found. An image name
 * and media type are checked and joined to the folder beside the transcript, and a file that is
 * present gets a link. That link is sftp when the SSH value can be used, otherwise a file URL.
 */
#include "dovek-chat/session/replay/image_link.h"

#include <vector>

#include "config/paths.h"
#include "env/environment.h"
#include "formats/url.h"
#include "formats/uuid.h"
#include "fs/entry.h"
#include "session-store/index.h"

namespace dovek_chat::session::replay {

ImageContext image_context(std::string_view session_id, const dovek_env::Environment& env) {
  ImageContext context;
  // The id must parse as a whole UUID before the store is asked, so a text such as "not-a-uuid"
  // leaves the transcript empty. A failure in either later step does the same.
  if (dovek_formats::Uuid::parse(session_id))
    if (auto paths = dovek_config::paths::Paths::discover(env))
      if (auto path = dovek_session_store::index::resolve_prefix(*paths, session_id)) context.transcript = *path;
  if (auto v = env.get("SSH_CONNECTION")) context.ssh_connection = std::string(*v);
  if (auto v = env.get("USER")) context.user = std::string(*v);
  return context;
}

}  // namespace dovek_chat::session::replay

namespace dovek_chat::session::replay::server {

namespace {

// The bytes the URL parser would read as the end of a path, escaped first.
std::string escape_path(std::string_view path) {
  std::string out;
  for (char c : path) {
    // A name holding "%23" would otherwise be read back as "#". Other bytes, such as a space, are
    // left for the parser to encode.
    if (c == '%' || c == '#' || c == '?' || c == '\\') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      // High half first, then low: '#' is 0x23 and becomes "%23".
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// Splits on runs of spaces, so no field is empty. The views point into the caller's text, which
// must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string image_link(const ImageContext& context, const std::filesystem::path& path) {
  std::string p = path.string();
  if (context.ssh_connection) {
    // "client address, client port, server address, server port": the link leads back to the
    // server the session runs on.
    auto f = fields(*context.ssh_connection);
    // With fewer than four fields there is no server port, and the file URL below is used.
    if (f.size() >= 4) {
      std::string host(f[2]);
      // An IPv6 address needs brackets, or its colons would run into the port: "fe80::2" becomes
      // "[fe80::2]".
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      std::string url = "sftp://";
      if (context.user) {
        // A throwaway URL encodes the user name, so that "me@corp" becomes "me%40corp" and its '@'
        // does not end the user part early.
        auto user = dovek_formats::Url::parse("sftp://localhost");
        if (user) {
          user->set_username(*context.user);
          url += user->username() + "@";
        }
      }
      url += host + ":" + std::string(f[3]) + (p.starts_with('/') ? "" : "/") + escape_path(p);
      if (auto parsed = dovek_formats::Url::parse(url)) return parsed->serialize();
    }
  }
  const std::string absolute = path.is_absolute() ? p : std::filesystem::absolute(path).string();
  if (auto parsed = dovek_formats::Url::parse("file://" + escape_path(absolute))) return parsed->serialize();
  // Reached when even the file URL does not parse; the path is then shown unescaped.
  return "file://" + absolute;
}

std::string image_file_line(const ImageContext& context, std::string_view name, std::string_view media_type) {
  constexpr std::string_view kUnavailable = "Image unavailable";
  // Exactly 64 lowercase hex digits are let through, which keeps separators and dots out of the
  // file name built below.
  if (name.size() != 64) return std::string(kUnavailable);
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::string(kUnavailable);
  std::string_view ext;
  if (media_type == "image/png") ext = "png";
  else if (media_type == "image/jpeg") ext = "jpg";
  else if (media_type == "image/webp") ext = "webp";
  else if (media_type == "image/gif") ext = "gif";
  if (ext.empty() || !context.transcript) return std::string(kUnavailable);
  std::filesystem::path folder = *context.transcript;
  // The folder sits beside the transcript: "rollout-1.jsonl" gives "rollout-1.images".
  folder.replace_extension("images");
  const std::filesystem::path file = folder / (std::string(name) + "." + std::string(ext));
  if (!dovek_fs::file::symlink_status(file)) return std::string(kUnavailable);
  return "Image: " + image_link(context, file);
}

}  // namespace dovek_chat::session::replay::server
