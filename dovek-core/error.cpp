#include "dovek-core/error.h"

#include "dovek-core/error/billing.h"
#include "log/log.h"

namespace dovek_core::error {

namespace {

std::string model_stream_text(ModelStreamFailure kind) {
  switch (kind) {
    case ModelStreamFailure::Idle:
      return "The model stopped sending progress. Completed work was preserved; send a new instruction to continue.";
    case ModelStreamFailure::InputLimit:
      return "The model generated more tool input than supported. Completed work was preserved; try a smaller edit.";
    case ModelStreamFailure::Provider:
      break;
  }
  return "The model provider could not complete this request. Completed work was preserved. Send a new instruction "
         "to continue.";
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

DovekError DovekError::api(uint16_t status, std::string body) {
  if (status == 402) {
    std::string s = std::to_string(status);
    dovek_log::warn("dovek_core::billing_diagnostics", "billing admission denied",
                    {{"status", s}, {"raw_message", body}});
  }
  return Api{status, std::move(body)};
}

std::string DovekError::to_string() const {
  using E = DovekError;
  return std::visit(
      Overload{
          [](const E::ModelStream& e) { return model_stream_text(e.kind); },
          [](const E::Agents& e) { return e.text; },
          [](const E::ContextCapacityUnavailable& e) {
            return "No context capacity reported for " + e.model + ". Set model_context_windows.\"" + e.model +
                   "\" in config.toml to the provider's configured context capacity.";
          },
          [](const E::InvalidContextCapacity& e) {
            return "The context capacity (" + std::to_string(e.window) +
                   " tokens) cannot accommodate the response reservation (" + std::to_string(e.output) +
                   " tokens) and estimation headroom. Check the configured capacity or select a larger context "
                   "model.";
          },
          [](const E::DocumentContextUnavailable&) {
            return std::string(
                "Could not determine this PDF's page count for context budgeting. Repair the PDF or send extracted "
                "text instead.");
          },
          [](const E::CompactionDidNotReduce&) {
            return std::string(
                "Compaction did not reduce the request size; conversation history was preserved. Reduce input or "
                "select a larger context model.");
          },
          [](const E::ContextBudget& e) {
            return "Estimated request context (" + std::to_string(e.estimated) + " tokens) exceeds the safe budget (" +
                   std::to_string(e.limit) + " tokens). Use /compact, reduce input, or select a larger context model.";
          },
          [](const E::EmptyCompactionSummary&) {
            return std::string("Compaction returned an empty summary; conversation history was preserved");
          },
          [](const E::NotAuthenticated&) { return std::string("not logged in \u2014 run `velmora login`"); },
          [](const E::AttachmentRequestTooLarge&) {
            return std::string(
                "Attachments in this request, including earlier messages, exceed 50 MiB decoded. Start a new session "
                "or send fewer files.");
          },
          [](const E::ChatRequestTooLarge&) {
            return std::string(
                "The request, including history and tools, exceeds the 96 MiB JSON limit. Start a new session or "
                "reduce the input.");
          },
          [](const E::InputPreparation& e) { return "could not prepare input: " + e.message; },
          [](const E::TokenExpired&) { return std::string("token expired \u2014 run `velmora login`"); },
          [](const E::ApiUrlRedirect& e) {
            if (e.suggested_api_url)
              return "configured api_url redirects - run `velmora config set api_url " + *e.suggested_api_url + "`";
            return std::string("configured api_url redirects - set api_url to the final API origin");
          },
          [](const E::Api& e) {
            if (auto denial = billing::from_api_error(e.status, e.message))
              return std::string(billing::sentence(*denial)) + " " + std::string(billing::kBillingPageUrl);
            return "api error (" + std::to_string(e.status) + "): " + e.message;
          },
          [](const E::InvalidGeneratedTitle&) { return std::string("invalid generated session title"); },
          [](const E::StreamInterrupted& e) { return "api stream interrupted: " + e.message; },
          [](const E::StreamIdleTimeout& e) {
            return "api stream stopped producing model events for " + std::to_string(e.secs) + "s";
          },
          [](const E::Config& e) { return "config error: " + e.message; },
          [](const E::Configuration& e) { return e.error.to_string(); },
          [](const E::ToolNotFound& e) { return "tool not found: " + e.name; },
          [](const E::ToolArgsInvalid& e) { return "tool args invalid for `" + e.name + "`: " + e.reason; },
          [](const E::ToolExecFailed& e) { return "tool `" + e.name + "` execution failed: " + e.reason; },
          [](const E::ToolTimeout& e) {
            return "tool `" + e.name + "` timed out after " + std::to_string(e.secs) + "s";
          },
          [](const E::ToolDenied& e) { return "tool `" + e.name + "` denied by approval"; },
          [](const E::Io& e) { return e.error.message(); },
          [](const E::Json& e) {
            if (e.line_column)
              return e.description + " at line " + std::to_string(e.line_column->first) + " column " +
                     std::to_string(e.line_column->second);
            return e.description;
          },
          [](const E::Http& e) { return e.error.to_string(); },
          [](const E::Mirel& e) { return e.error.to_string(); },
          [](const E::Storage& e) { return e.error.message(); },
      },
      v_);
}

}  // namespace dovek_core::error
