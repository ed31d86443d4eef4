#include "config/redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace dovek_config::redaction {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(IsSecretKeyName, MatchesFragmentsAnywhere) {
  for (const char* name : {"github_token", "MY_API_KEY", "x-api-key", "Cookie", "db_password", "my_jwt", "SESSION_ID",
                           "keyboard_layout", "author", "passwd", "aws_credentials", "private"}) {
    EXPECT_TRUE(is_secret_key_name(name)) << name;
  }
  for (const char* name : {"HOME", "PATH", "user", ""}) EXPECT_FALSE(is_secret_key_name(name)) << name;
}

TEST(RedactEnvPair, HidesSecretNamesAndUrlCredentials) {
  EXPECT_EQ(redact_env_pair("GITHUB_TOKEN", "ghp_x"), "GITHUB_TOKEN=<redacted>");
  EXPECT_EQ(redact_env_pair("GITHUB_TOKEN", ""), "GITHUB_TOKEN=<redacted>");
  EXPECT_EQ(redact_env_pair("HTTPS_PROXY", "http://bob:pw@proxy.local:3128/?k=v"),
            "HTTPS_PROXY=http://redacted:redacted@proxy.local:3128/?k=redacted");
  EXPECT_EQ(redact_env_pair("HOME", "/home/bob"), "HOME=/home/bob");
}

TEST(RedactAuthorization, ReplacesBearerTokens) {
  const Case cases[] = {
      {"no tokens here", "no tokens here"},
      {"Authorization: bearer abc.def more words", "Authorization: Bearer <redacted> more words"},
      {"BEARER abc", "Bearer <redacted>"},
      {"Bearer abc", "Bearer <redacted>"},
      {"the bearer", "the bearer"},
      {"bearer  word", "Bearer <redacted> word"},
      {"bearer a bearer b", "Bearer <redacted> Bearer <redacted>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_authorization(c.input), c.expected) << c.input;
}

TEST(RedactUrl, HidesCredentialsQueryValuesAndFragment) {
  const Case cases[] = {
      {"https://user:pass@example.com/p?a=1&b=2#frag",
       "https://redacted:redacted@example.com/p?a=redacted&b=redacted#redacted"},
      {"https://example.com/path?x=1&x=2&&y", "https://example.com/path?x=redacted&x=redacted&y=redacted"},
      {"https://example.com", "https://example.com/"},
      {"https://EXAMPLE.com/a?", "https://example.com/a?"},
      {"https://example.com/a?&", "https://example.com/a?"},
      {"https://example.com/a#", "https://example.com/a#redacted"},
      {"https://example.com/?a+b=1&c%20d=2", "https://example.com/?a+b=redacted&c+d=redacted"},
      {"not a url bearer tok", "not a url Bearer <redacted>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.input), c.expected) << c.input;
}

TEST(RedactJwts, ReplacesTokenCoresOnly) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_-x";
  const Case cases[] = {
      {"token \"" + jwt + "\" end", "token \"<redacted>\" end"},
      {"(" + jwt + "),\n", "(<redacted>),\n"},
      {"eyJhbGci.only-one-dot", "eyJhbGci.only-one-dot"},
      {"eyJa.b.c.d", "eyJa.b.c.d"},
      {"plain words", "plain words"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_jwts(c.input), c.expected) << c.input;
}

TEST(RedactValue, HidesSecretsInFreeText) {
  const std::string pat = "ghp_" + std::string(36, 'a');
  const Case cases[] = {
      {"nothing secret here", "nothing secret here"},
      {"https://example.com", "https://example.com/"},
      {"postgres://admin:hunter2@db.local/app", "postgres://redacted:redacted@db.local/app"},
      // With white space the text is prose: a URL in it does not take the words after it.
      {"https://api.example.com/v1 api_key=abc123", "https://api.example.com/v1 api_key=<redacted>"},
      {"connect to postgres://user:s3cr3t@db/x now", "connect to postgres://redacted:redacted@db/x now"},
      {"cache at redis://:pa55word@cache:6379/0 today", "cache at redis://:redacted@cache:6379/0 today"},
      {"redis://:pa55word@cache:6379/0", "redis://:redacted@cache:6379/0"},
      {"via (ftp://bob@files.local/x) ok", "via (ftp://redacted@files.local/x) ok"},
      {"go to https://a:b@x.y/p now", "go to https://redacted:redacted@x.y/p now"},
      {"see svn+ssh://host/repo and a@b", "see svn+ssh://host/repo and a@b"},
      {"see https://example.com/cb?token=1, then continue", "see https://example.com/cb?token=redacted, then continue"},
      // Each embedded URL in turn, whichever scheme comes first.
      {"httpx http://a.io/?k=1 and https://b.io/?t=2", "httpx http://a.io/?k=redacted and https://b.io/?t=redacted"},
      {"https://x.io/?a=1 then http://y.io/?b=2", "https://x.io/?a=redacted then http://y.io/?b=redacted"},
      {"at httphttps://z.io/?c=3 now", "at httphttps://z.io/?c=redacted now"},
      {"password=s3cret user=bob", "password=<redacted> user=bob"},
      {R"({"api_key": "abc", "name": "x"})", R"({"api_key": "<redacted>", "name": "x"})"},
      {"user=password=abc", "user=password=<redacted>"},
      {"token=abc&b=c", "token=<redacted>&b=c"},
      {"token=&b=c", "token=<redacted>&b=c"},
      {R"(secret="a\"b" rest)", R"(secret="<redacted>" rest)"},
      {R"(secret="a\\" rest)", R"(secret="<redacted>" rest)"},
      {"secret='unterminated rest of text", "secret='<redacted>"},
      {"secret=redacted and key=<redacted>", "secret=redacted and key=<redacted>"},
      {"--password hunter2", "--password hunter2"},
      {"header: Bearer abc123 next", "header: Bearer <redacted> next"},
      {"(" + pat + ")", "(<redacted>)"},
      {"ghp_" + std::string(10, 'a'), "ghp_" + std::string(10, 'a')},
      {"use sk-abc.defghijklmnopqrstuv now", "use sk-abc.defghijklmnopqrstuv now"},
      {"use sk-abcdefghijklmnopqrstuv now", "use <redacted> now"},
      {"github_pat_" + std::string(13, 'A'), "<redacted>"},
      {"AKIAABCDEFGHIJKLMNOP.", "<redacted>."},
      {"AKIAabcdefghijklmnop", "AKIAabcdefghijklmnop"},
      // A secret key joined to its value by a colon parses as a URL of that scheme; it is
      // still a key/value pair.
      {"password:hunter2", "password:<redacted>"},
      {"api-key:abc123", "api-key:<redacted>"},
      {"mailto:bob@example.com", "mailto:bob@example.com"},
      // A colon-joined word keeps the case of what stands before its colon.
      {"Build:ninja", "Build:ninja"},
      {"Note:ABC", "Note:ABC"},
      {"Note:caf\u00e9", "Note:caf\u00e9"},
      {"Paths:/usr/local/../bin", "Paths:/usr/local/../bin"},
      {"Docs:/guide?token=1", "docs:/guide?token=redacted"},
      {"File:/etc/hosts", "file:///etc/hosts"},
      {"Password:hunter2", "Password:<redacted>"},
      {"Mailto:bob@example.com?subject=x", "mailto:bob@example.com?subject=redacted"},
      {"HTTP://user:pass@host", "http://redacted:redacted@host/"},
      // Basic credentials are hidden behind their scheme word.
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic <redacted>"},
      {"-H 'Proxy-Authorization: basic dXNlcjpwYXNz' -v", "-H 'Proxy-Authorization: basic <redacted>' -v"},
      {"password: basic hello", "password: <redacted> hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_value(c.input), c.expected) << c.input;
}

TEST(ContainsLikelySecret, SeparatesSecretsFromColonJoinedWords) {
  const std::string pat = "ghp_" + std::string(36, 'a');
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_-x";
  struct Flag {
    std::string text;
    bool secret;
  };
  const Flag cases[] = {
      {"Build:ninja", false},
      {"Note:ABC", false},
      {"Step:1", false},
      {"Paths:/usr/local/bin", false},
      {"Use ninja for builds", false},
      {"--password hunter2", false},
      {"ghp_" + std::string(10, 'a'), false},
      {"eyJa.b.c.d", false},
      {"http://user:pass@host", true},
      {"https://example.com/cb?token=1, then continue", true},
      {"Authorization: bearer abc", true},
      {"password=s3cret user=bob", true},
      {R"({"api_key": "abc"})", true},
      {"token=abc&b=c", true},
      {"(" + pat + ")", true},
      {"\"" + jwt + "\"", true},
      {"AKIAABCDEFGHIJKLMNOP", true},
      {"Note:ABC#frag", true},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_likely_secret(c.text), c.secret) << c.text;
}

TEST(ContainsLikelySecret, FlagsSecretShapes) {
  for (const char* text : {"Fix the parser for nested lists", "Refactor session store", ""}) {
    EXPECT_FALSE(contains_likely_secret(text)) << text;
  }
  for (const char* text : {"Authorization: Bearer abc", "https://example.com/?q=1", "api_key=xyz",
                           "eyJhbGciOi.eyJzdWIi.c2ln", "use ghp_aaaaaaaaaaaaaaaaaaaaaaaa", "password:hunter2",
                           "Authorization: Basic dXNlcjpwYXNz", "connect to postgres://user:s3cr3t@db/x now",
                           "redis://:pa55word@cache:6379/0", "https://api.example.com/v1 api_key=abc123"}) {
    EXPECT_TRUE(contains_likely_secret(text)) << text;
  }
}

}  // namespace
}  // namespace dovek_config::redaction
