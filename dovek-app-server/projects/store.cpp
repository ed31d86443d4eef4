/*
 * Maps the projects catalog file to and from JSON. The two `describe` tables name the keys, and
 * the parse and serialize functions both work from them, so reading and writing cannot drift
 * apart.
 */
#include "dovek-app-server/projects/store.h"

#include "formats/record.h"

namespace dovek_app_server::projects::store {

// The order of the entries is the order of the written keys and of the members in array form;
// changing it changes how array documents are read.
constexpr auto describe(dovek_formats::tag_t<StoredProject>) {
  using namespace dovek_formats;
  using P = StoredProject;
  return record<P>("StoredProject", req("id", &P::id), req("name", &P::name), req("roots", &P::roots),
                   req("created_at", &P::created_at), req("updated_at", &P::updated_at))
      .deny_unknown_fields();
}

// Any version that fits the field is accepted, so version 2 parses too.
constexpr auto describe(dovek_formats::tag_t<File1>) {
  using namespace dovek_formats;
  return record<File1>("File1", req("version", &File1::version), req("projects", &File1::projects))
      .deny_unknown_fields();
}

}  // namespace dovek_app_server::projects::store

DOVEK_DEFINE_RECORD_CODEC(dovek_app_server::projects::store::StoredProject);
DOVEK_DEFINE_RECORD_CODEC(dovek_app_server::projects::store::File1);

namespace dovek_app_server::projects::store {

std::expected<File1, dovek_formats::ReadError> parse_projects_document(std::string_view bytes) {
  return dovek_formats::from_json<File1>(bytes);
}

std::string serialize_projects_document(const File1& file) { return dovek_formats::to_json_pretty(file); }

}  // namespace dovek_app_server::projects::store
