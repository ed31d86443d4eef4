#pragma once

// The catalog of slash commands, prompts and skills a client offers in the composer: of the
// program's own engine for the state root, an open session or a project folder.

#include <expected>
#include <memory>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::prompt_catalog {

[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::PromptCatalogResponse, dovek_protocol::v1::Error>>
list_prompts(std::shared_ptr<AppServer> app, dovek_protocol::v1::PromptCatalogRequest request);

}  // namespace dovek_app_server::api::prompt_catalog
