#pragma once

// The extraction model's answer as JSON: task accounts and groups of standing defaults, read
// strictly (a key not listed refuses the record) and told apart by their keys alone.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "formats/codec_fwd.h"
#include "memory/scope.h"

namespace dovek_memory::extraction {

struct Quote {
  std::string source;  // an evidence label
  std::string quote;
  friend bool operator==(const Quote&, const Quote&) = default;
};

// A consequential decision, verified remedy or open work in the project.
struct TaskAccount {
  std::string title;
  std::optional<std::string> supersedes;  // the id of a prior account this one corrects
  std::optional<Quote> decision;
  std::optional<Quote> pending;
  std::optional<std::string> check;  // the label of an observed check
  friend bool operator==(const TaskAccount&, const TaskAccount&) = default;
};

// A standing user default.
struct ExtractionCandidate {
  MemoryScope scope = MemoryScope::Global;
  std::string category;
  std::string evidence_ref;
  std::string text;
  friend bool operator==(const ExtractionCandidate&, const ExtractionCandidate&) = default;
};

struct ExtractionTask {
  std::string outcome;
  std::vector<ExtractionCandidate> candidates;
  friend bool operator==(const ExtractionTask&, const ExtractionTask&) = default;
};

// A task account when its keys fit one, else a group of candidates.
struct ExtractionItem {
  std::variant<TaskAccount, ExtractionTask> value;
  friend bool operator==(const ExtractionItem&, const ExtractionItem&) = default;
};

struct ExtractionResponse {
  std::vector<ExtractionItem> tasks;
  friend bool operator==(const ExtractionResponse&, const ExtractionResponse&) = default;
};

}  // namespace dovek_memory::extraction

DOVEK_DECLARE_CODEC(dovek_memory::extraction::Quote);
DOVEK_DECLARE_CODEC(dovek_memory::extraction::TaskAccount);
DOVEK_DECLARE_CODEC(dovek_memory::extraction::ExtractionCandidate);
DOVEK_DECLARE_CODEC(dovek_memory::extraction::ExtractionTask);
DOVEK_DECLARE_CODEC(dovek_memory::extraction::ExtractionItem);
DOVEK_DECLARE_CODEC(dovek_memory::extraction::ExtractionResponse);
