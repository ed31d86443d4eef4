#pragma once

// An exporter that keeps the outcomes of the turns' completion records, for tests that count
// turns as telemetry sees them.

#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "dovek-telemetry/export.h"

namespace dovek_telemetry::exporting {

class TurnOutcomes : public Exporter {
 public:
  bool export_spans(const std::vector<SpanRecord>&) override { return true; }
  bool export_metrics(const std::vector<MetricRecord>&) override { return true; }
  bool export_logs(const std::vector<LogRecord>& logs) override {
    std::lock_guard lock(mu);
    for (const auto& l : logs)
      if (l.event_name == "dovek.turn.completed")
        for (const auto& a : l.attributes)
          if (a.key == "dovek.turn.outcome") outcomes.push_back(std::get<std::string>(a.value));
    return true;
  }
  std::mutex mu;
  std::vector<std::string> outcomes;
};

}  // namespace dovek_telemetry::exporting
