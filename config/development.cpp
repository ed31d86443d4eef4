/*
 * Maps the development settings to their stored keys and tells whether they are all still at the
 * built-in values.
 */
#include "config/development.h"
#include "formats/record.h"

namespace dovek_config::development {

// The quoted keys are separate from the member names, so renaming a member leaves stored files
// readable. managed_agents_url uses `opt` because the field is optional.
constexpr auto describe(dovek_formats::tag_t<DevelopmentConfig>) {
  using namespace dovek_formats;
  using D = DevelopmentConfig;
  return record<D>(
      "DevelopmentConfig", def("api_url", &D::api_url, kSkipIfDefault),
      def("search_api_url", &D::search_api_url, kSkipIfDefault),
      def("image_api_url", &D::image_api_url, kSkipIfDefault),
      def("storage_api_url", &D::storage_api_url, kSkipIfDefault),
      def("voice_api_url", &D::voice_api_url, kSkipIfDefault), def("auth_issuer", &D::auth_issuer, kSkipIfDefault),
      def("auth_audience", &D::auth_audience, kSkipIfDefault), opt("managed_agents_url", &D::managed_agents_url));
}

}  // namespace dovek_config::development

namespace dovek_config::development {

// An unset managed_agents_url is accepted before the dereference. One trailing slash on any
// address is enough to give false.
bool DevelopmentConfig::is_default() const {
  return api_url == kDefaultApiUrl && search_api_url == kDefaultSearchApiUrl && image_api_url == kDefaultImageApiUrl &&
         storage_api_url == kDefaultStorageApiUrl && voice_api_url == kDefaultVoiceApiUrl &&
         auth_issuer == kDefaultAuthIssuer && auth_audience == kDefaultAuthAudience &&
         (!managed_agents_url || *managed_agents_url == kDefaultManagedAgentsUrl);
}

}  // namespace dovek_config::development

DOVEK_DEFINE_RECORD_CODEC(dovek_config::development::DevelopmentConfig);
