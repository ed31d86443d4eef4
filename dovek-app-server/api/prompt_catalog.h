#pragma once

// The catalog of slash commands, prompts and skills a client offers in the composer: of the
// program's own engine for the state root, an open session or a project folder.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "harness/error.h"
#include "harness/prompt_catalog.h"

namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::prompt_catalog {

// A native agent's catalog in the protocol's form: its entries in order, skills as kind 2 and
// commands as kind 1, no reserved names; the harness's error text becomes code 6.
[[nodiscard]] std::expected<dovek_protocol::v1::PromptCatalogResponse, dovek_protocol::v1::Error> native_catalog(
    std::expected<dovek_harness::prompt_catalog::Catalog, dovek_harness::Error> catalog);

[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::PromptCatalogResponse, dovek_protocol::v1::Error>>
list_prompts(std::shared_ptr<AppServer> app, dovek_protocol::v1::PromptCatalogRequest request);

}  // namespace dovek_app_server::api::prompt_catalog
