#include "formats/url.h"

#include <gtest/gtest.h>

namespace dovek_formats {
namespace {

std::string parsed(std::string_view input, std::string_view base = {}) {
  std::optional<Url> b;
  if (!base.empty()) {
    auto r = Url::parse(base);
    if (!r) return "bad base: " + r.error().message;
    b = std::move(*r);
  }
  auto u = Url::parse(input, b ? &*b : nullptr);
  return u ? u->serialize() : "error: " + u.error().message;
}

TEST(UrlParse, Serialisation) {
  struct Case {
    const char* input;
    const char* base;
    const char* expected;
  } cases[] = {
      // Scheme and host lower-cased; special schemes get "/" as an empty path; default ports go.
      {"HTTPS://Example.COM", "", "https://example.com/"},
      {"http://example.com:80/a", "", "http://example.com/a"},
      {"https://example.com:443", "", "https://example.com/"},
      {"https://example.com:8443", "", "https://example.com:8443/"},
      {"ws://h:80/", "", "ws://h/"},
      {"http://example.com:/x", "", "http://example.com/x"},
      {"  http://example.com/a\tb\n  ", "", "http://example.com/ab"},
      {"http:\\\\example.com\\a\\b", "", "http://example.com/a/b"},
      {"http:example.com/x", "", "http://example.com/x"},
      {"https://user:p%40ss@host/p", "", "https://user:p%40ss@host/p"},
      {"https://us er:pa:ss@host/", "", "https://us%20er:pa%3Ass@host/"},
      {"https://a@b@host/", "", "https://a%40b@host/"},
      // Paths: dot segments, percent-encoding.
      {"http://h/a/./b/../c", "", "http://h/a/c"},
      {"http://h/a/%2e%2E/c", "", "http://h/c"},
      {"http://h/a/..", "", "http://h/"},
      {"http://h/a b/{c}\"", "", "http://h/a%20b/%7Bc%7D%22"},
      {"http://h/\xC3\xA9", "", "http://h/%C3%A9"},
      // Queries and fragments.
      {"http://h/p?a=1&b='x' y#f g", "", "http://h/p?a=1&b=%27x%27%20y#f%20g"},
      {"foo://h/p?b='x'", "", "foo://h/p?b='x'"},
      {"http://h/?", "", "http://h/?"},
      {"http://h/#", "", "http://h/#"},
      // Hosts.
      {"http://EX%41MPLE.com/", "", "http://example.com/"},
      {"http://b\xC3\xBC"
       "cher.de/",
       "", "http://xn--bcher-kva.de/"},
      {"http://192.168.0.1/", "", "http://192.168.0.1/"},
      {"http://0x7f.1/", "", "http://127.0.0.1/"},
      {"http://2130706433/", "", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "", "http://[::1]:8080/"},
      {"http://[2001:DB8::1:0:0:1]/", "", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:192.168.0.1]/", "", "http://[::ffff:c0a8:1]/"},
      // Non-special schemes: opaque hosts and paths keep their case.
      {"Postgres://User:Pw@DB.Example:5432/Name", "", "postgres://User:Pw@DB.Example:5432/Name"},
      {"mailto:Someone@Example.com", "", "mailto:Someone@Example.com"},
      {"data:text/plain,a b", "", "data:text/plain,a b"},
      {"foo:/a/../b", "", "foo:/b"},
      {"foo:", "", "foo:"},
      {"foo://", "", "foo://"},
      {"web+demo:/.//not-a-host/", "", "web+demo:/.//not-a-host/"},
      // Files.
      {"file:///tmp/a%20b/c", "", "file:///tmp/a%20b/c"},
      {"file://localhost/etc/x", "", "file:///etc/x"},
      {"file://Server/share", "", "file://server/share"},
      {"file:/tmp/x", "", "file:///tmp/x"},
      {"file:///C|/x", "", "file:///C:/x"},
      // Relative references.
      {"../c?q", "http://h/a/b/d", "http://h/a/c?q"},
      {"/x", "https://h:8443/a/b", "https://h:8443/x"},
      {"//other/x", "https://h/a", "https://other/x"},
      {"?q", "http://h/a/b?old#f", "http://h/a/b?q"},
      {"#f", "http://h/a/b?old", "http://h/a/b?old#f"},
      {"", "http://h/a/b?old#f", "http://h/a/b?old"},
      {"https://other/", "http://h/a", "https://other/"},
      {"docs/%20x.png", "file:///home/u/proj/", "file:///home/u/proj/docs/%20x.png"},
      {"../../../../etc/passwd", "file:///home/u/proj/", "file:///etc/passwd"},
      {"#frag", "mailto:x", "mailto:x#frag"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.input, c.base), c.expected) << c.input << " against " << c.base;
}

TEST(UrlParse, Errors) {
  struct Case {
    const char* input;
    const char* base;
    const char* message;
  } cases[] = {
      {"", "", "relative URL without a base"},
      {"/relative/path", "", "relative URL without a base"},
      {"example.com", "", "relative URL without a base"},
      {"x", "mailto:a", "relative URL with a cannot-be-a-base base"},
      {"http://", "", "empty host"},
      {"http:", "", "empty host"},
      {"http://user@/", "", "empty host"},
      {"http://:80/", "", "empty host"},
      {"foo://:80/", "", "empty host"},
      {"http://h:65536/", "", "invalid port number"},
      {"http://h:8a/", "", "invalid port number"},
      {"http://h:-1/", "", "invalid port number"},
      {"http://1.2.3.256/", "", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "", "invalid IPv4 address"},
      {"http://0x100000000/", "", "invalid IPv4 address"},
      {"http://[::1/", "", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "", "invalid IPv6 address"},
      {"http://[::1::2]/", "", "invalid IPv6 address"},
      {"http://[g::]/", "", "invalid IPv6 address"},
      {"http://exa mple.com/", "", "invalid domain character"},
      {"http://a%25b/", "", "invalid domain character"},
      {"http://a<b/", "", "invalid domain character"},
      {"foo://a<b/", "", "invalid domain character"},
      {"http://xn--a.com/", "", "invalid international domain name"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.input, c.base), std::string("error: ") + c.message) << c.input;
}

TEST(UrlParts, ComponentsAndOrigin) {
  struct Case {
    const char* input;
    const char* host;  // "-" for none
    HostKind kind;
    const char* path;
    const char* origin;
  } cases[] = {
      {"https://Example.com:8443/a/b?q#f", "example.com", HostKind::Domain, "/a/b", "https://example.com:8443"},
      {"https://example.com:443/x", "example.com", HostKind::Domain, "/x", "https://example.com"},
      {"http://127.0.0.1:3000", "127.0.0.1", HostKind::Ipv4, "/", "http://127.0.0.1:3000"},
      {"http://[::1]/", "[::1]", HostKind::Ipv6, "/", "http://[::1]"},
      {"file:///tmp/x", "", HostKind::Empty, "/tmp/x", "null"},
      {"foo://h/p", "h", HostKind::Opaque, "/p", "null"},
      {"mailto:x@y", "-", HostKind::None, "x@y", "null"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.input);
    ASSERT_TRUE(u.has_value()) << c.input;
    EXPECT_EQ(u->host().value_or("-"), c.host) << c.input;
    EXPECT_EQ(u->host_kind(), c.kind) << c.input;
    EXPECT_EQ(u->path(), c.path) << c.input;
    EXPECT_EQ(u->origin(), c.origin) << c.input;
  }
  auto u = Url::parse("https://u:p@h:8443/a/b%20c?q=1#f");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "u");
  EXPECT_EQ(u->password(), "p");
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->path_segments(), (std::vector<std::string>{"a", "b%20c"}));
  EXPECT_EQ(u->query(), "q=1");
  EXPECT_EQ(u->fragment(), "f");
  EXPECT_EQ(u->serialize(true), "https://u:p@h:8443/a/b%20c?q=1");
  EXPECT_EQ(Url::parse("http://h/")->port_or_known_default(), 80);
  EXPECT_FALSE(Url::parse("mailto:x")->has_password());
}

TEST(UrlParts, Setters) {
  auto u = Url::parse("https://user:secret@h/p?a=1#frag");
  ASSERT_TRUE(u.has_value());
  u->set_username("redacted");
  u->set_password("redacted");
  u->set_query("a=redacted&b c");
  u->set_fragment("redacted");
  EXPECT_EQ(u->serialize(), "https://redacted:redacted@h/p?a=redacted&b%20c#redacted");
  u->set_query(std::nullopt);
  u->set_fragment(std::nullopt);
  EXPECT_EQ(u->serialize(), "https://redacted:redacted@h/p");

  // No credentials where the URL cannot carry them.
  for (const char* text : {"mailto:x", "file:///tmp/x", "foo:///p"}) {
    auto v = Url::parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    v->set_username("redacted");
    v->set_password("redacted");
    EXPECT_EQ(v->serialize(), text);
  }
}

TEST(UrlFile, FromDirectoryPath) {
  auto u = Url::from_directory_path("/home/u/my proj#1");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->serialize(), "file:///home/u/my%20proj%231/");
  EXPECT_FALSE(Url::from_directory_path("relative/dir").has_value());
  auto link = Url::parse("img/a.png", &*u);
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->serialize(), "file:///home/u/my%20proj%231/img/a.png");
}

TEST(Form, ParseAndSerialize) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_form("x=1&x=2&&y"), (Pairs{{"x", "1"}, {"x", "2"}, {"y", ""}}));
  EXPECT_EQ(parse_form("a+b=c%20d%2B&=e&f=g=h"), (Pairs{{"a b", "c d+"}, {"", "e"}, {"f", "g=h"}}));
  EXPECT_EQ(parse_form("bad=%FF%C3"), (Pairs{{"bad", "\xEF\xBF\xBD\xEF\xBF\xBD"}}));
  EXPECT_EQ(parse_form("&"), Pairs{});
  EXPECT_EQ(parse_form(""), Pairs{});
  EXPECT_EQ(serialize_form({{"a b", "x&y=z"}, {"k*-._~", "\xC3\xA9"}}), "a+b=x%26y%3Dz&k*-._%7E=%C3%A9");
  EXPECT_EQ(percent_decode("%41%zz%4"), "A%zz%4");
}

}  // namespace
}  // namespace dovek_formats
