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

}  // namespace

DovekError::DovekError(ModelStream v) : v_(std::move(v)) {}
DovekError::DovekError(Agents v) : v_(std::move(v)) {}
DovekError::DovekError(ContextCapacityUnavailable v) : v_(std::move(v)) {}
DovekError::DovekError(InvalidContextCapacity v) : v_(std::move(v)) {}
DovekError::DovekError(DocumentContextUnavailable v) : v_(std::move(v)) {}
DovekError::DovekError(CompactionDidNotReduce v) : v_(std::move(v)) {}
DovekError::DovekError(ContextBudget v) : v_(std::move(v)) {}
DovekError::DovekError(EmptyCompactionSummary v) : v_(std::move(v)) {}
DovekError::DovekError(NotAuthenticated v) : v_(std::move(v)) {}
DovekError::DovekError(AttachmentRequestTooLarge v) : v_(std::move(v)) {}
DovekError::DovekError(ChatRequestTooLarge v) : v_(std::move(v)) {}
DovekError::DovekError(InputPreparation v) : v_(std::move(v)) {}
DovekError::DovekError(TokenExpired v) : v_(std::move(v)) {}
DovekError::DovekError(ApiUrlRedirect v) : v_(std::move(v)) {}
DovekError::DovekError(Api v) : v_(std::move(v)) {}
DovekError::DovekError(InvalidGeneratedTitle v) : v_(std::move(v)) {}
DovekError::DovekError(StreamInterrupted v) : v_(std::move(v)) {}
DovekError::DovekError(StreamIdleTimeout v) : v_(std::move(v)) {}
DovekError::DovekError(Config v) : v_(std::move(v)) {}
DovekError::DovekError(Configuration v) : v_(std::move(v)) {}
DovekError::DovekError(ToolNotFound v) : v_(std::move(v)) {}
DovekError::DovekError(ToolArgsInvalid v) : v_(std::move(v)) {}
DovekError::DovekError(ToolExecFailed v) : v_(std::move(v)) {}
DovekError::DovekError(ToolTimeout v) : v_(std::move(v)) {}
DovekError::DovekError(ToolDenied v) : v_(std::move(v)) {}
DovekError::DovekError(Io v) : v_(std::move(v)) {}
DovekError::DovekError(Json v) : v_(std::move(v)) {}
DovekError::DovekError(Http v) : v_(std::move(v)) {}
DovekError::DovekError(Mirel v) : v_(std::move(v)) {}
DovekError::DovekError(Storage v) : v_(std::move(v)) {}
DovekError::DovekError(const DovekError&) = default;
DovekError::DovekError(DovekError&&) noexcept = default;
DovekError& DovekError::operator=(const DovekError&) = default;
DovekError& DovekError::operator=(DovekError&&) noexcept = default;
DovekError::~DovekError() = default;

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
  if (const auto* p = std::get_if<E::ModelStream>(&v_)) {
    const auto& e = *p;
    return model_stream_text(e.kind);
  }
  if (const auto* p = std::get_if<E::Agents>(&v_)) {
    const auto& e = *p;
    return e.text;
  }
  if (const auto* p = std::get_if<E::ContextCapacityUnavailable>(&v_)) {
    const auto& e = *p;
    return "No context capacity reported for " + e.model + ". Set model_context_windows.\"" + e.model +
           "\" in config.toml to the provider's configured context capacity.";
  }
  if (const auto* p = std::get_if<E::InvalidContextCapacity>(&v_)) {
    const auto& e = *p;
    return "The context capacity (" + std::to_string(e.window) +
           " tokens) cannot accommodate the response reservation (" + std::to_string(e.output) +
           " tokens) and estimation headroom. Check the configured capacity or select a larger context "
           "model.";
  }
  if (std::holds_alternative<E::DocumentContextUnavailable>(v_)) {
    return std::string(
        "Could not determine this PDF's page count for context budgeting. Repair the PDF or send extracted "
        "text instead.");
  }
  if (std::holds_alternative<E::CompactionDidNotReduce>(v_)) {
    return std::string(
        "Compaction did not reduce the request size; conversation history was preserved. Reduce input or "
        "select a larger context model.");
  }
  if (const auto* p = std::get_if<E::ContextBudget>(&v_)) {
    const auto& e = *p;
    return "Estimated request context (" + std::to_string(e.estimated) + " tokens) exceeds the safe budget (" +
           std::to_string(e.limit) + " tokens). Use /compact, reduce input, or select a larger context model.";
  }
  if (std::holds_alternative<E::EmptyCompactionSummary>(v_)) {
    return std::string("Compaction returned an empty summary; conversation history was preserved");
  }
  if (std::holds_alternative<E::NotAuthenticated>(v_)) {
    return std::string("not logged in \u2014 run `velmora login`");
  }
  if (std::holds_alternative<E::AttachmentRequestTooLarge>(v_)) {
    return std::string(
        "Attachments in this request, including earlier messages, exceed 50 MiB decoded. Start a new session "
        "or send fewer files.");
  }
  if (std::holds_alternative<E::ChatRequestTooLarge>(v_)) {
    return std::string(
        "The request, including history and tools, exceeds the 96 MiB JSON limit. Start a new session or "
        "reduce the input.");
  }
  if (const auto* p = std::get_if<E::InputPreparation>(&v_)) {
    const auto& e = *p;
    return "could not prepare input: " + e.message;
  }
  if (std::holds_alternative<E::TokenExpired>(v_)) {
    return std::string("token expired \u2014 run `velmora login`");
  }
  if (const auto* p = std::get_if<E::ApiUrlRedirect>(&v_)) {
    const auto& e = *p;
    if (e.suggested_api_url)
      return "configured api_url redirects - run `velmora config set api_url " + *e.suggested_api_url + "`";
    return std::string("configured api_url redirects - set api_url to the final API origin");
  }
  if (const auto* p = std::get_if<E::Api>(&v_)) {
    const auto& e = *p;
    if (auto denial = billing::from_api_error(e.status, e.message))
      return std::string(billing::sentence(*denial)) + " " + std::string(billing::kBillingPageUrl);
    return "api error (" + std::to_string(e.status) + "): " + e.message;
  }
  if (std::holds_alternative<E::InvalidGeneratedTitle>(v_)) {
    return std::string("invalid generated session title");
  }
  if (const auto* p = std::get_if<E::StreamInterrupted>(&v_)) {
    const auto& e = *p;
    return "api stream interrupted: " + e.message;
  }
  if (const auto* p = std::get_if<E::StreamIdleTimeout>(&v_)) {
    const auto& e = *p;
    return "api stream stopped producing model events for " + std::to_string(e.secs) + "s";
  }
  if (const auto* p = std::get_if<E::Config>(&v_)) {
    const auto& e = *p;
    return "config error: " + e.message;
  }
  if (const auto* p = std::get_if<E::Configuration>(&v_)) {
    const auto& e = *p;
    return e.error.to_string();
  }
  if (const auto* p = std::get_if<E::ToolNotFound>(&v_)) {
    const auto& e = *p;
    return "tool not found: " + e.name;
  }
  if (const auto* p = std::get_if<E::ToolArgsInvalid>(&v_)) {
    const auto& e = *p;
    return "tool args invalid for `" + e.name + "`: " + e.reason;
  }
  if (const auto* p = std::get_if<E::ToolExecFailed>(&v_)) {
    const auto& e = *p;
    return "tool `" + e.name + "` execution failed: " + e.reason;
  }
  if (const auto* p = std::get_if<E::ToolTimeout>(&v_)) {
    const auto& e = *p;
    return "tool `" + e.name + "` timed out after " + std::to_string(e.secs) + "s";
  }
  if (const auto* p = std::get_if<E::ToolDenied>(&v_)) {
    const auto& e = *p;
    return "tool `" + e.name + "` denied by approval";
  }
  if (const auto* p = std::get_if<E::Io>(&v_)) {
    const auto& e = *p;
    return e.error.message();
  }
  if (const auto* p = std::get_if<E::Json>(&v_)) {
    const auto& e = *p;
    if (e.line_column)
      return e.description + " at line " + std::to_string(e.line_column->first) + " column " +
             std::to_string(e.line_column->second);
    return e.description;
  }
  if (const auto* p = std::get_if<E::Http>(&v_)) {
    const auto& e = *p;
    return e.error.to_string();
  }
  if (const auto* p = std::get_if<E::Mirel>(&v_)) {
    const auto& e = *p;
    return e.error.to_string();
  }
  return std::get<E::Storage>(v_).error.message();
}

}  // namespace dovek_core::error
