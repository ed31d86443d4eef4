#include "config/development.h"
#include "formats/record.h"

namespace dovek_config::development {

constexpr auto describe(dovek_formats::tag_t<DevelopmentConfig>) {
  using namespace dovek_formats;
  using D = DevelopmentConfig;
  return record<D>("DevelopmentConfig", def("api_url", &D::api_url), def("search_api_url", &D::search_api_url),
                   def("image_api_url", &D::image_api_url), def("storage_api_url", &D::storage_api_url),
                   def("voice_api_url", &D::voice_api_url), def("auth_issuer", &D::auth_issuer),
                   def("auth_audience", &D::auth_audience), opt("managed_agents_url", &D::managed_agents_url));
}

}  // namespace dovek_config::development

namespace dovek_config::development {

bool DevelopmentConfig::is_default() const {
  return api_url == kDefaultApiUrl && search_api_url == kDefaultSearchApiUrl && image_api_url == kDefaultImageApiUrl &&
         storage_api_url == kDefaultStorageApiUrl && voice_api_url == kDefaultVoiceApiUrl &&
         auth_issuer == kDefaultAuthIssuer && auth_audience == kDefaultAuthAudience &&
         (!managed_agents_url || *managed_agents_url == kDefaultManagedAgentsUrl);
}

namespace {

// Decodes one UTF-8 character at `i`; invalid bytes count as a one-byte non-space.
char32_t decode(std::string_view s, size_t i, size_t& len) {
  auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  char32_t c = b0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (b & 0x3F);
  }
  len = n;
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len;
    if (!is_white_space(decode(s, begin, len))) break;
    begin += len;
  }
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    size_t len;
    char32_t c = decode(s, i, len);
    i += len;
    if (!is_white_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace dovek_config::development

DOVEK_DEFINE_RECORD_CODEC(dovek_config::development::DevelopmentConfig);
