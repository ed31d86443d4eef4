#include "plugins-protocol/v1/plugins.h"

#include "formats/protobuf_fields.h"

using dovek_plugins_protocol::v1::Installation;
using dovek_plugins_protocol::v1::SkillCapability;

DOVEK_DEFINE_MESSAGE(Installation, "Installation", field<&Installation::organization_id>(1, "organization_id"),
                     field<&Installation::plugin_id>(2, "plugin_id"), field<&Installation::revision>(3, "revision"),
                     field<&Installation::generation>(5, "generation"),
                     field<&Installation::updated_by>(6, "updated_by"),
                     field<&Installation::updated_at>(7, "updated_at"));

DOVEK_DEFINE_MESSAGE(SkillCapability, "SkillCapability", field<&SkillCapability::description>(1, "description"),
                     field<&SkillCapability::requires_workspace>(2, "requires_workspace"));
