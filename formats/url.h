#pragma once

// URLs by the rules browsers follow (the WHATWG URL Standard), for the subset the program needs:
// parsing against an optional base, host normalisation (lower-cased domains, international
// domains to ASCII, IPv4 and IPv6 addresses), serialisation, origins, and
// application/x-www-form-urlencoded reading and writing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovek_formats {

// The parser's description of a fault, e.g. "relative URL without a base", "invalid port number".
struct UrlError {
  std::string message;
};

enum class HostKind : uint8_t { None, Domain, Ipv4, Ipv6, Opaque, Empty };

class Url {
 public:
  // Parses `input` (an absolute URL, or a reference relative to `base`).
  [[nodiscard]] static std::expected<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);
  // "file:///a/b/" for an absolute directory path, with the trailing slash; nothing for a
  // relative path.
  static std::optional<Url> from_directory_path(const std::filesystem::path& dir);

  const std::string& scheme() const { return scheme_; }  // lower-case
  bool is_special() const;
  const std::string& username() const { return username_; }  // percent-encoded
  const std::string& password() const { return password_; }  // percent-encoded; empty when none
  bool has_password() const { return !password_.empty(); }
  // The serialised host: a lower-case domain, a dotted IPv4 address, "[...]" for IPv6.
  const std::optional<std::string>& host() const { return host_; }
  HostKind host_kind() const { return host_kind_; }
  // The port as given, none when absent or the scheme's default.
  std::optional<uint16_t> port() const { return port_; }
  std::optional<uint16_t> port_or_known_default() const;
  bool has_opaque_path() const { return opaque_; }
  // "/a/b" (or the opaque path, as "mailto:x" has "x").
  std::string path() const;
  // The segments of a hierarchical path, still percent-encoded.
  const std::vector<std::string>& path_segments() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }        // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"

  // Only URLs with a non-empty host, other than file URLs, can carry credentials; the setters
  // do nothing on the others. Values are percent-encoded as user information.
  bool can_have_credentials() const;
  void set_username(std::string_view v);
  void set_password(std::string_view v);
  // Replaces the query (none removes it); the text is percent-encoded as a query.
  void set_query(std::optional<std::string_view> q);
  void set_fragment(std::optional<std::string_view> f);

  std::string serialize(bool exclude_fragment = false) const;
  // The ASCII serialisation of the origin: "https://host:port" (port only when not the
  // default) for http, https, ws, wss and ftp; "null" for every other scheme.
  std::string origin() const;

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class UrlParser;
  std::string scheme_, username_, password_;
  std::optional<std::string> host_;
  HostKind host_kind_ = HostKind::None;
  std::optional<uint16_t> port_;
  std::vector<std::string> path_;
  std::string opaque_path_;
  bool opaque_ = false;
  std::optional<std::string> query_, fragment_;
};

// Percent-decoding of bytes ("%41" to "A"; a "%" not followed by two hex digits stays).
std::string percent_decode(std::string_view s);

// application/x-www-form-urlencoded: pairs split at "&", empty pieces skipped, name and value
// split at the first "=", "+" read as space, percent escapes decoded, invalid UTF-8 replaced.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);
// One name or value: alphanumerics and "*-._" kept, space as "+", every other byte as "%XX".
std::string form_encode(std::string_view s);
// Pairs as name=value joined with "&".
std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace dovek_formats
