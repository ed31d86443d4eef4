/*
 * Turns text into a Url by the rules browsers use, edits and prints the result, and converts form
 * data to and from key/value pairs. Url::parse hands the input to a UrlParser that lives for one
 * call: its steps share a cursor and a half-built Url, and each step ends by returning the next
 * one's result, so the order of the URL's parts is the order of the calls. Hosts go through
 * parse_host, which picks IPv6, opaque, IPv4 or domain handling. Components are stored already
 * percent-encoded, so serialize only joins them. Failures travel back as UrlError values.
 */
#include "formats/url.h"

#include <array>
#include <cstring>
#include <limits>

#include "dynlib/icu.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_formats {

namespace {

// --- Percent-encoding ------------------------------------------------------------------------

enum class Set : uint8_t { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// True if the byte must be written as %XX in the given component. Controls, 0x7f and non-ASCII
// bytes are in each set; SpecialQuery, Path and Userinfo extend Query, while Fragment stands
// apart. '%' is in none of them, so escapes already present in the input pass through unchanged.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case Set::C0:
      return false;
    case Set::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery:
      return in_set(c, Set::Query) || c == '\'';
    case Set::Path:
      return in_set(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Works byte by byte, so a multi-byte UTF-8 character gives one escape per byte: C3 A9 becomes
// %C3%A9. Running it again on its own output with the same set changes nothing, because '%',
// digits and A-F are in no set.
void encode_into(std::string& out, std::string_view s, Set set) {
  for (unsigned char c : s) {
    if (in_set(c, set)) {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string encode(std::string_view s, Set set) {
  std::string out;
  encode_into(out, s, set);
  return out;
}

// Gives -1 for anything that is not a hex digit; callers rely on the sign to stop or reject.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// --- Schemes -----------------------------------------------------------------------------------

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The comparison is case-sensitive, so schemes must be lowercased first, as scheme_start does.
// "file" is special but has no default port, which is why it is tested separately.
bool special_scheme(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

// --- Hosts -------------------------------------------------------------------------------------

bool forbidden_host(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}
// Stricter than the opaque-host rule: '%' is refused too. As this is checked after
// percent-decoding, a '%' that is still there was either malformed or doubly encoded.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1f || c == '%' || c == 0x7f; }

struct Host {
  std::string text;
  HostKind kind;
};
using HostResult = std::expected<Host, UrlError>;

[[nodiscard]] std::unexpected<UrlError> fail(const char* message) { return std::unexpected(UrlError{message}); }

// One IPv4 part: decimal, octal with a leading 0, hexadecimal with 0x.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  // An empty part is an error, which is how "1..2" is refused once parse_ipv4 has split it.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;  // "0x" alone is zero
  uint64_t v = 0;
  for (char c : s) {
    int d = hex_digit(c);
    // The digit must fit the radix: "08" is read as octal, and 8 is out of range there, so it is
    // no number.
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * radix + d;
    // With v held at 2^32 the next multiplication by at most 16 stays far inside 64 bits, however
    // long the digit string is. 2^32 itself is above the limit parse_ipv4 allows for any part.
    if (v > 0xffffffffull) v = 0x100000000ull;  // saturate: only "too large" matters
  }
  return v;
}

bool ends_in_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  size_t dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && dovek_text::is_ascii_digit(c);
  return digits || ipv4_number(last).has_value();
}

// Accepts one to four parts, where the last part fills all the bytes the others leave over.
// "127.1" gives 127 and 1, so the value is 1 + (127 << 24), or 127.0.0.1.
std::optional<uint32_t> parse_ipv4(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Drops one empty part from a trailing dot, but keeps a lone empty part so that nums is not
  // empty when back() is called.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  // The limit depends on the number of parts: 2^32 for one, 2^24 for two, 2^16 for three and 2^8
  // for four.
  if (nums.back() >= (1ull << (8 * (5 - nums.size())))) return std::nullopt;
  uint64_t v = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return static_cast<uint32_t>(v);
}

std::string serialize_ipv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
         std::to_string(a & 255);
}

// Takes the text between the brackets. piece is the index of the next 16-bit group to fill, and
// compress remembers the index just after "::", so that the groups read later can be moved to the
// end.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> addr{};
  size_t piece = 0, p = 0;
  std::optional<size_t> compress;
  // Returns -1 past the end, which keeps the lookahead in bounds and distinct from a zero byte.
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would make the number of omitted groups ambiguous.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    // Reads at most four hex digits. A fifth one matches none of the branches below and is
    // rejected there.
    while (length < 4 && at(p) != -1 && hex_digit(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + hex_digit(static_cast<char>(at(p)));
      ++p, ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read were taken as hex but belong to a dotted IPv4 tail, so step back and
      // read them again as decimal.
      p -= length;
      // The tail fills two groups, so it can start at index 6 at the latest.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (!dovek_text::is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && dovek_text::is_ascii_digit(static_cast<char>(at(p)))) {
          int n = at(p) - '0';
          // v4 is -1 until the first digit arrives. A digit after a leading 0 is refused, so "01"
          // is not accepted here, unlike in parse_ipv4.
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one group: 192 then 168 gives 192 * 256 + 168 = 0xc0a8. The
        // index moves on after the second and fourth numbers.
        addr[piece] = static_cast<uint16_t>(addr[piece] * 0x100 + v4);
        if (++seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end is an error; "::" at the end passes, since the next character is
      // then a colon.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    addr[piece++] = static_cast<uint16_t>(value);
  }
  // Moves the groups read after "::" to the end, last one first, leaving zeros in between. For
  // "1::2", piece is 3 and compress is 2, so one swap puts addr[2] into addr[7]. Without "::",
  // exactly eight groups are needed.
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(addr[piece], addr[*compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return addr;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  size_t best = 8, best_len = 1;
  // best_len starts at 1 and the comparison is strict, so a lone zero is not compressed and the
  // earlier of two equal runs wins. best stays 8, an index the output loop never reaches, when no
  // run qualifies.
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // In the middle of an address the previous group has already written one colon, so a single
      // colon completes the "::". At the start both are needed. 1,0,0,0,0,0,0,1 prints as [1::1].
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Pure ASCII names without a punycode label are only lowercased, so ICU is not needed for them.
// Everything else goes through ICU, and nullopt means the name was refused or ICU could not be
// used.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool simple = true;
  for (unsigned char c : domain) simple = simple && c < 0x80;
  if (simple) {
    std::string out;
    out.reserve(domain.size());
    for (char c : domain) out += dovek_text::ascii_lower(c);
    // Labels already in punycode still need checking.
    bool punycode = out.starts_with("xn--") || out.find(".xn--") != std::string::npos;
    if (!punycode) return out;
  }
  const auto& icu = dovek_dynlib::icu();
  UErrorCode err = U_ZERO_ERROR;
  // Opened on first use and kept for the life of the process. If opening fails, the null pointer
  // is kept as well, so later calls that need ICU also return nullopt.
  static UIDNA* idna = icu.uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &err);
  if (idna == nullptr) return std::nullopt;
  err = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(domain.size() * 4 + 64, '\0');
  int32_t n = icu.uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &info, &err);
  // On overflow ICU returns the length it needs, so the second call gets a buffer of exactly that
  // size. err and info must be reset first: ICU functions return at once when entered with a
  // failure code.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    err = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    out.assign(static_cast<size_t>(n), '\0');
    n = icu.uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(), n, &info,
                                   &err);
  }
  if (U_FAILURE(err)) return std::nullopt;
  // Hyphen placement and DNS lengths are not checked for URLs.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // ICU reports problems with the name in info.errors, apart from err, so both have to be checked.
  if (info.errors & ~kIgnored) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  // Mapping can remove characters, so input that was not empty may still end up with no host.
  if (out.empty()) return std::nullopt;
  return out;
}

// opaque selects the rules for non-special schemes, where the text is kept apart from encoding.
// Both callers refuse or skip an empty host before the domain branch, so only an opaque host can
// be empty.
[[nodiscard]] HostResult parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("invalid IPv6 address");
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return fail("invalid IPv6 address");
    return Host{serialize_ipv6(*a), HostKind::Ipv6};
  }
  if (opaque) {
    for (unsigned char c : input)
      if (forbidden_host(c)) return fail("invalid domain character");
    return Host{encode(input, Set::C0), input.empty() ? HostKind::Empty : HostKind::Opaque};
  }
  // Decoding comes before the character checks, so "a%2Fb" is tested as "a/b" and refused.
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return fail("invalid international domain name");
  for (unsigned char c : *ascii)
    if (forbidden_domain(c)) return fail("invalid domain character");
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return fail("invalid IPv4 address");
    return Host{serialize_ipv4(*v4), HostKind::Ipv4};
  }
  return Host{std::move(*ascii), HostKind::Domain};
}

// --- Paths -------------------------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s, bool normalized_only = false) {
  // With normalized_only just "C:" matches; otherwise "C|" does too. Stored paths can be tested
  // with the strict form because path() rewrites '|' to ':' in a leading drive segment.
  return s.size() == 2 && dovek_text::is_ascii_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// The letter pair must be a whole segment: "C:/x" and "C:" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// The escaped forms count as dots too, because encode leaves "%2e" as it is.
bool single_dot(std::string_view s) { return s == "." || dovek_text::iequals_ascii(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || dovek_text::iequals_ascii(s, ".%2e") || dovek_text::iequals_ascii(s, "%2e.") ||
         dovek_text::iequals_ascii(s, "%2e%2e");
}

}  // namespace

// --- The parser --------------------------------------------------------------------------------

class UrlParser {
 public:
  // Keeps its own filtered copy of the input; the string_views taken later point into in_, which
  // must not change after this. The base is held by pointer and must outlive the parser.
  UrlParser(std::string_view input, const Url* base) : base_(base) {
    // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
    size_t b = 0, e = input.size();
    while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
    in_.reserve(e - b);
    for (size_t i = b; i < e; ++i)
      if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') in_ += input[i];
  }

  // Moves the result out, so a parser is good for one run.
  [[nodiscard]] std::expected<Url, UrlError> run() {
    if (auto r = scheme_start(); !r) return std::unexpected(r.error());
    return std::move(url_);
  }

 private:
  using Step = std::expected<void, UrlError>;

  int at(size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : -1; }
  // Gives -1 at the end of the input, so steps can compare it with a character without a bounds
  // check.
  int c() const { return at(p_); }
  std::string_view rest() const { return std::string_view(in_).substr(std::min(p_, in_.size())); }
  bool special() const { return special_scheme(url_.scheme_); }
  // A backslash counts as a slash for special schemes only. The answer depends on url_.scheme_, so
  // the scheme has to be set before this is used.
  bool slash(int ch) const { return ch == '/' || (special() && ch == '\\'); }

  // The scheme is written and the cursor moved only once the ':' is found. For "foo/bar" both stay
  // untouched, and no_scheme reads the text from the start as a relative reference.
  Step scheme_start() {
    if (dovek_text::is_ascii_alpha(static_cast<char>(c()))) {
      size_t q = p_;
      while (q < in_.size() && (dovek_text::is_ascii_alpha(in_[q]) || dovek_text::is_ascii_digit(in_[q]) ||
                                in_[q] == '+' || in_[q] == '-' || in_[q] == '.'))
        ++q;
      if (q < in_.size() && in_[q] == ':') {
        for (size_t i = p_; i < q; ++i) url_.scheme_ += dovek_text::ascii_lower(in_[i]);
        p_ = q + 1;
        return after_scheme();
      }
    }
    return no_scheme();
  }

  [[nodiscard]] Step after_scheme() {
    if (url_.scheme_ == "file") return file();
    if (special()) {
      // "http:x" against an http base is a relative reference; without such a base, x becomes the
      // host.
      if (base_ && base_->scheme_ == url_.scheme_ && !rest().starts_with("//")) return relative();
      return special_authority_ignore_slashes();
    }
    if (c() == '/') {
      ++p_;
      if (c() == '/') {
        ++p_;
        return authority();
      }
      // The first slash is already consumed, since path() expects the cursor at the start of a
      // segment.
      return path();
    }
    return opaque_path();
  }

  // An opaque base has no directory to resolve against, so only a bare fragment can be applied to
  // it.
  [[nodiscard]] Step no_scheme() {
    if (!base_) return fail("relative URL without a base");
    if (base_->opaque_) {
      if (c() != '#') return fail("relative URL with a cannot-be-a-base base");
      url_.scheme_ = base_->scheme_;
      url_.opaque_ = true;
      url_.opaque_path_ = base_->opaque_path_;
      url_.query_ = base_->query_;
      ++p_;
      return fragment();
    }
    url_.scheme_ = base_->scheme_;
    if (url_.scheme_ == "file") return file();
    return relative();
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    url_.port_ = base_->port_;
  }

  [[nodiscard]] Step relative() {
    // Must come first, as slash() and special() below look at the scheme.
    url_.scheme_ = base_->scheme_;
    if (slash(c())) {
      ++p_;
      if (slash(c()) && (special() || c() == '/')) {
        ++p_;
        return special() ? special_authority_ignore_slashes() : authority();
      }
      copy_authority_from_base();
      return path();
    }
    // Two slashes bring a new authority, handled above; one slash keeps the base's authority but
    // starts a new path. What reaches this point keeps both the authority and the base's
    // directory.
    copy_authority_from_base();
    return relative_to_base_path();
  }

  // The base's path and query stand unless the rest names its own query or fragment, or a path
  // relative to the base's directory (for a file URL, one starting with a drive letter is not).
  [[nodiscard]] Step relative_to_base_path() {
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    // A query in the input replaces the inherited one, and a fragment leaves it in place. The
    // base's own fragment is never copied.
    if (c() == '?' || c() == '#' || c() == -1) return query_or_fragment();
    url_.query_.reset();
    // Removing the last segment leaves the base's directory: /a/b with "c" becomes /a/c. A drive
    // letter in the input starts over from an empty path.
    if (url_.scheme_ == "file" && starts_with_windows_drive_letter(rest())) url_.path_.clear();
    else shorten_path();
    return path();
  }

  [[nodiscard]] Step special_authority_ignore_slashes() {
    while (c() == '/' || c() == '\\') ++p_;
    return authority();
  }

  [[nodiscard]] Step authority() {
    size_t end = p_;
    while (end < in_.size() && in_[end] != '/' && in_[end] != '?' && in_[end] != '#' &&
           !(special() && in_[end] == '\\'))
      ++end;
    std::string_view auth = std::string_view(in_).substr(p_, end - p_);
    std::string_view hostport = auth;
    // The last '@' ends the credentials, so "a@b@host" has the user name "a%40b". The first ':'
    // inside them starts the password.
    size_t atsign = auth.rfind('@');
    if (atsign != std::string_view::npos) {
      std::string_view creds = auth.substr(0, atsign);
      size_t colon = creds.find(':');
      url_.username_ = encode(creds.substr(0, colon), Set::Userinfo);
      if (colon != std::string_view::npos) url_.password_ = encode(creds.substr(colon + 1), Set::Userinfo);
      hostport = auth.substr(atsign + 1);
      if (hostport.empty()) return fail("empty host");
    }
    p_ = end;
    size_t colon = std::string_view::npos;
    bool brackets = false;
    // Colons inside brackets belong to an IPv6 address; the first one outside them starts the
    // port.
    for (size_t i = 0; i < hostport.size(); ++i) {
      if (hostport[i] == '[') brackets = true;
      else if (hostport[i] == ']') brackets = false;
      else if (hostport[i] == ':' && !brackets) {
        colon = i;
        break;
      }
    }
    std::string_view host = hostport.substr(0, colon);
    if (host.empty() && (special() || colon != std::string_view::npos)) return fail("empty host");
    auto h = parse_host(host, !special());
    if (!h) return std::unexpected(h.error());
    url_.host_ = std::move(h->text);
    url_.host_kind_ = h->kind;
    if (colon != std::string_view::npos) {
      std::string_view port = hostport.substr(colon + 1);
      uint32_t v = 0;
      for (char ch : port) {
        if (!dovek_text::is_ascii_digit(ch)) return fail("invalid port number");
        v = v * 10 + static_cast<uint32_t>(ch - '0');
        // Checking after each digit also keeps v from overflowing on long input.
        if (v > 65535) return fail("invalid port number");
      }
      if (!port.empty() && default_port(url_.scheme_) != v) url_.port_ = static_cast<uint16_t>(v);
    }
    return path_start();
  }

  [[nodiscard]] Step file() {
    url_.scheme_ = "file";
    url_.host_ = "";
    url_.host_kind_ = HostKind::Empty;
    if (c() == '/' || c() == '\\') {
      ++p_;
      return file_slash();
    }
    if (base_ && base_->scheme_ == "file") {
      url_.host_ = base_->host_;
      url_.host_kind_ = base_->host_kind_;
      return relative_to_base_path();
    }
    return path();
  }

  [[nodiscard]] Step file_slash() {
    if (c() == '/' || c() == '\\') {
      ++p_;
      return file_host();
    }
    if (base_ && base_->scheme_ == "file") {
      url_.host_ = base_->host_;
      url_.host_kind_ = base_->host_kind_;
      if (!starts_with_windows_drive_letter(rest()) && !base_->path_.empty() &&
          is_windows_drive_letter(base_->path_[0], /*normalized_only=*/true)) {
        url_.path_.push_back(base_->path_[0]);
      }
    }
    return path();
  }

  [[nodiscard]] Step file_host() {
    size_t end = p_;
    while (end < in_.size() && in_[end] != '/' && in_[end] != '\\' && in_[end] != '?' && in_[end] != '#') ++end;
    std::string_view buf = std::string_view(in_).substr(p_, end - p_);
    if (is_windows_drive_letter(buf)) return path();
    p_ = end;
    if (!buf.empty()) {
      auto h = parse_host(buf, /*opaque=*/false);
      if (!h) return std::unexpected(h.error());
      if (h->text == "localhost") h->text.clear(), h->kind = HostKind::Empty;
      url_.host_ = std::move(h->text);
      url_.host_kind_ = h->kind;
    }
    return path_start();
  }

  [[nodiscard]] Step path_start() {
    if (special()) {
      if (c() == '/' || c() == '\\') ++p_;
      return path();
    }
    if (c() == '?' || c() == '#' || c() == -1) return query_or_fragment();
    if (c() == '/') ++p_;
    return path();
  }

  // Drops the last segment for ".." or relative resolution, except a lone drive letter in a file
  // URL, so ".." cannot climb above "C:". On an empty path it does nothing.
  void shorten_path() {
    if (url_.scheme_ == "file" && url_.path_.size() == 1 &&
        is_windows_drive_letter(url_.path_[0], /*normalized_only=*/true))
      return;
    if (!url_.path_.empty()) url_.path_.pop_back();
  }

  // Appends segments to whatever path_ already holds, resolving dots on the way: "a/b/../c" pushes
  // a and b, pops b, then pushes c. The cursor must stand just after a slash or at the start of a
  // relative path.
  [[nodiscard]] Step path() {
    for (;;) {
      size_t end = p_;
      while (end < in_.size() && in_[end] != '/' && !(special() && in_[end] == '\\') && in_[end] != '?' &&
             in_[end] != '#')
        ++end;
      std::string seg = encode(std::string_view(in_).substr(p_, end - p_), Set::Path);
      p_ = end;
      const bool more = slash(c());
      if (double_dot(seg)) {
        shorten_path();
        // A dot segment at the end leaves an empty segment behind, which keeps the trailing slash:
        // "/a/.." becomes "/" and "/a/." becomes "/a/".
        if (!more) url_.path_.emplace_back();
      } else if (single_dot(seg)) {
        if (!more) url_.path_.emplace_back();
      } else {
        if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(seg)) seg[1] = ':';
        url_.path_.push_back(std::move(seg));
      }
      if (more) {
        ++p_;
        continue;
      }
      break;
    }
    return query_or_fragment();
  }

  [[nodiscard]] Step opaque_path() {
    url_.opaque_ = true;
    size_t end = p_;
    while (end < in_.size() && in_[end] != '?' && in_[end] != '#') ++end;
    // Only the smallest set applies, so spaces and quotes stay literal, and dot segments are not
    // resolved.
    url_.opaque_path_ = encode(std::string_view(in_).substr(p_, end - p_), Set::C0);
    p_ = end;
    return query_or_fragment();
  }

  // What may follow a path: a query, a fragment, or the end.
  [[nodiscard]] Step query_or_fragment() {
    if (c() == '?') {
      ++p_;
      return query();
    }
    if (c() == '#') {
      ++p_;
      return fragment();
    }
    return {};
  }

  [[nodiscard]] Step query() {
    size_t end = in_.find('#', p_);
    if (end == std::string::npos) end = in_.size();
    // Special schemes also escape the single quote.
    url_.query_ = encode(std::string_view(in_).substr(p_, end - p_), special() ? Set::SpecialQuery : Set::Query);
    p_ = end;
    if (c() == '#') {
      ++p_;
      return fragment();
    }
    return {};
  }

  [[nodiscard]] Step fragment() {
    url_.fragment_ = encode(rest(), Set::Fragment);
    p_ = in_.size();
    return {};
  }

  std::string in_;
  size_t p_ = 0;
  const Url* base_;
  Url url_;
};

// base may be null, in which case the input needs a scheme of its own. The result holds copies of
// the base's parts and does not refer to it.
std::expected<Url, UrlError> Url::parse(std::string_view input, const Url* base) {
  if (input.size() > std::numeric_limits<uint32_t>::max()) return fail("URLs more than 4 GB are not supported");
  return UrlParser(input, base).run();
}

// Builds the Url directly, without the parser. File names are literal text, so '%' is escaped here
// too: "50%" becomes "50%25". A relative dir gives nullopt.
std::optional<Url> Url::from_directory_path(const std::filesystem::path& dir) {
  if (!dir.is_absolute()) return std::nullopt;
  Url u;
  u.scheme_ = "file";
  u.host_ = "";
  u.host_kind_ = HostKind::Empty;
  for (const auto& part : dir.relative_path()) {
    std::string s = part.string();
    if (s.empty()) continue;
    std::string seg;
    for (unsigned char c : s) {
      // Characters that would change the meaning of the path are escaped as well.
      if (in_set(c, Set::Path) || c == '%' || c == '\\' || c == '/') {
        seg += '%';
        seg += kHexUpper[c >> 4];
        seg += kHexUpper[c & 15];
      } else {
        seg += static_cast<char>(c);
      }
    }
    u.path_.push_back(std::move(seg));
  }
  // The empty last segment prints as a trailing slash. Relative references then resolve inside the
  // directory, because shorten_path removes this segment rather than the directory's name.
  u.path_.emplace_back();
  return u;
}

bool Url::is_special() const { return special_scheme(scheme_); }

// Fills in the default that the parser leaves out of port_.
std::optional<uint16_t> Url::port_or_known_default() const { return port_ ? port_ : default_port(scheme_); }

std::string Url::path() const {
  if (opaque_) return opaque_path_;
  std::string out;
  for (const auto& seg : path_) {
    out += '/';
    out += seg;
  }
  return out;
}

// The credential setters silently do nothing when this is false, that is, without a non-empty host
// or for a file URL.
bool Url::can_have_credentials() const { return host_ && !host_->empty() && scheme_ != "file"; }

void Url::set_username(std::string_view v) {
  if (can_have_credentials()) username_ = encode(v, Set::Userinfo);
}
void Url::set_password(std::string_view v) {
  if (can_have_credentials()) password_ = encode(v, Set::Userinfo);
}
// nullopt removes the query, while an empty string keeps it and prints as a bare "?". A '#' in the
// value is escaped and so cannot start a fragment. set_fragment makes the same distinction.
void Url::set_query(std::optional<std::string_view> q) {
  if (!q) return query_.reset();
  query_ = encode(*q, is_special() ? Set::SpecialQuery : Set::Query);
}
void Url::set_fragment(std::optional<std::string_view> f) {
  if (!f) return fragment_.reset();
  fragment_ = encode(*f, Set::Fragment);
}

// Presence and emptiness are kept apart: host_, query_ and fragment_ print their delimiters even
// when empty. Without a host, the segments "" and "x" print as "/.//x", which path() reads back as
// the same two.
std::string Url::serialize(bool exclude_fragment) const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "//" at the start of the path from reading back as an authority.
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_ && !exclude_fragment) out += "#" + *fragment_;
  return out;
}

// "null" covers file and non-special schemes, as neither has a default port. A default port does
// not show up, because the parser does not store it.
std::string Url::origin() const {
  if (!default_port(scheme_) || !host_) return "null";
  std::string out = scheme_ + "://" + *host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

// --- Free functions ----------------------------------------------------------------------------

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int hi, lo;
    if (s[i] == '%' && i + 2 < s.size() && (hi = hex_digit(s[i + 1])) >= 0 && (lo = hex_digit(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at '&', then at the first '=' of each piece: "a=b=c" gives a and "b=c". Empty pieces are
// skipped, and a piece without '=' gets an empty value. Order and duplicates are kept.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view s) {
    // '+' has to become a space before percent-decoding; the other way round, an escaped plus,
    // %2B, would turn into a space as well.
    std::string plus(s);
    for (char& c : plus)
      if (c == '+') c = ' ';
    return dovek_text::lossy_utf8(percent_decode(plus));
  };
  size_t start = 0;
  // start may equal the size after a trailing '&'; substr then yields an empty piece, which is
  // skipped.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      out.emplace_back(decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

// Leaves only letters, digits and four marks unescaped, which is stricter than the URL sets. '%',
// '&', '=' and '+' are escaped, so parse_form can split the result again without confusion.
std::string form_encode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (dovek_text::is_ascii_alpha(static_cast<char>(c)) || dovek_text::is_ascii_digit(static_cast<char>(c)) ||
        c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 15];
    }
  }
  return out;
}

std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Each pair writes at least its '=', so out is non-empty from the second pair on, even when
    // the first had an empty key and value.
    if (!out.empty()) out += '&';
    out += form_encode(k);
    out += '=';
    out += form_encode(v);
  }
  return out;
}

}  // namespace dovek_formats
