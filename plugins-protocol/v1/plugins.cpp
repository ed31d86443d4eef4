/*
 * Ties the members of the plugin service's message structs to their Protobuf field numbers and
 * names. Decoding and encoding follow these tables: the number forms the key on the wire, and the
 * name appears in decode errors, as in `Installation.generation: invalid varint`. A changed number
 * therefore breaks exchange with the other side, while a changed name alters only texts.
 */
#include "plugins-protocol/v1/plugins.h"

#include "formats/protobuf_fields.h"

using namespace dovek_plugins_protocol::v1;

// Number 4 has no entry, so a field 4 that arrives is skipped as unknown. A key is the number
// times 8 plus the wire type: `generation`, number 5 as a varint, has key 0x28.
DOVEK_DEFINE_MESSAGE(Installation, "Installation", field<&Installation::organization_id>(1, "organization_id"),
                     field<&Installation::plugin_id>(2, "plugin_id"), field<&Installation::revision>(3, "revision"),
                     field<&Installation::generation>(5, "generation"),
                     field<&Installation::updated_by>(6, "updated_by"),
                     field<&Installation::updated_at>(7, "updated_at"));

DOVEK_DEFINE_MESSAGE(SkillCapability, "SkillCapability", field<&SkillCapability::description>(1, "description"),
                     field<&SkillCapability::requires_workspace>(2, "requires_workspace"));

DOVEK_DEFINE_MESSAGE(ListRequest, "ListRequest", field<&ListRequest::organization_id>(1, "organization_id"));
DOVEK_DEFINE_MESSAGE(ListResponse, "ListResponse", field<&ListResponse::installations>(1, "installations"));
DOVEK_DEFINE_MESSAGE(InstallRequest, "InstallRequest", field<&InstallRequest::organization_id>(1, "organization_id"),
                     field<&InstallRequest::plugin_id>(2, "plugin_id"), field<&InstallRequest::revision>(3, "revision"),
                     field<&InstallRequest::installation_generation>(4, "installation_generation"));
DOVEK_DEFINE_MESSAGE(UninstallRequest, "UninstallRequest",
                     field<&UninstallRequest::organization_id>(1, "organization_id"),
                     field<&UninstallRequest::plugin_id>(2, "plugin_id"),
                     field<&UninstallRequest::generation>(3, "generation"));
// The second template argument selects the member within `kind` and the first call argument is the
// wire number, one higher because `id` takes number 1: member 1 travels as field 2.
DOVEK_DEFINE_MESSAGE(Capability, "Capability", field<&Capability::id>(1, "id"), oneof<&Capability::kind, 1>(2, "kind"),
                     oneof<&Capability::kind, 2>(3, "kind"), oneof<&Capability::kind, 3>(4, "kind"));
// `icon_png` is marked as bytes because PNG data is not valid UTF-8 and would fail the check made
// on text fields.
DOVEK_DEFINE_MESSAGE(Package, "Package", field<&Package::plugin_id>(1, "plugin_id"),
                     field<&Package::revision>(2, "revision"), field<&Package::display_name>(3, "display_name"),
                     field<&Package::description>(4, "description"), field<&Package::version>(5, "version"),
                     field<&Package::author>(6, "author"), field<&Package::license>(7, "license"),
                     field<&Package::capabilities>(8, "capabilities"),
                     field<&Package::installation_generation>(9, "installation_generation"),
                     field<&Package::icon_png, Kind::Bytes>(10, "icon_png"));
DOVEK_DEFINE_MESSAGE(CatalogRequest, "CatalogRequest", field<&CatalogRequest::organization_id>(1, "organization_id"),
                     field<&CatalogRequest::offset>(2, "offset"));
DOVEK_DEFINE_MESSAGE(CatalogResponse, "CatalogResponse", field<&CatalogResponse::packages>(1, "packages"),
                     field<&CatalogResponse::next_offset>(2, "next_offset"),
                     field<&CatalogResponse::organization_id>(3, "organization_id"));
DOVEK_DEFINE_MESSAGE(ResourceInfo, "ResourceInfo", field<&ResourceInfo::path>(1, "path"),
                     field<&ResourceInfo::size>(2, "size"), field<&ResourceInfo::executable>(3, "executable"));
