/*
 * Binds the keys of five small configuration tables to the members of their structs, through one
 * describe overload for each struct, chosen by its tag type. The overloads sit in the structs' own
 * namespace, which argument-dependent lookup searches when it is given a tag_t of such a struct.
 */
#include "config/feature_tables.h"
#include "formats/record.h"

namespace dovek_config {

constexpr auto describe(dovek_formats::tag_t<TelemetryConfig>) {
  using namespace dovek_formats;
  using T = TelemetryConfig;
  return record<T>("TelemetryConfig", def("enabled", &T::enabled), def("endpoint", &T::endpoint),
                   def("allow_insecure_http", &T::allow_insecure_http));
}

constexpr auto describe(dovek_formats::tag_t<SkillsConfig>) {
  using namespace dovek_formats;
  return record<SkillsConfig>("SkillsConfig", def("enabled", &SkillsConfig::enabled),
                              def("disabled", &SkillsConfig::disabled));
}

constexpr auto describe(dovek_formats::tag_t<MemoryConfig>) {
  using namespace dovek_formats;
  // Both flags are std::optional and therefore listed with opt, while plain members use def; an
  // unset flag stays distinct from false.
  return record<MemoryConfig>("MemoryConfig", opt("use_memories", &MemoryConfig::use_memories),
                              opt("generate_memories", &MemoryConfig::generate_memories));
}

constexpr auto describe(dovek_formats::tag_t<IntegrationsConfig>) {
  using namespace dovek_formats;
  return record<IntegrationsConfig>("IntegrationsConfig", opt("organization", &IntegrationsConfig::organization),
                                    opt("connections_url", &IntegrationsConfig::connections_url));
}

constexpr auto describe(dovek_formats::tag_t<AppServerConfig>) {
  using namespace dovek_formats;
  return record<AppServerConfig>("AppServerConfig", def("allowed_roots", &AppServerConfig::allowed_roots));
}

}  // namespace dovek_config

// These lines must stay below the describe overloads, whose auto return types cannot be deduced
// before their bodies have been seen.
DOVEK_DEFINE_RECORD_CODEC(dovek_config::TelemetryConfig);
DOVEK_DEFINE_RECORD_CODEC(dovek_config::SkillsConfig);
DOVEK_DEFINE_RECORD_CODEC(dovek_config::MemoryConfig);
DOVEK_DEFINE_RECORD_CODEC(dovek_config::IntegrationsConfig);
DOVEK_DEFINE_RECORD_CODEC(dovek_config::AppServerConfig);
