#pragma once

// The analysis state the shell reads: the analysis defaults new recordings start with and the
// analysis of the selected recording. Providers, templates and transcript pages join with the
// analysis section.

#include <optional>
#include <string>

#include <QCoro/QCoroTask>

#include "bridge/engine_client.h"
#include "models/observed_model.h"

namespace pellix::app {

// The defaults a recording's analysis starts with until the engine's are read.
bridge::AnalysisSettings initial_analysis_defaults();

class AnalysisModel : public ObservedModel {
  Q_OBJECT

 public:
  explicit AnalysisModel(QObject* parent = nullptr);

  void attach(bridge::EngineClient* client) { client_ = client; }

  const bridge::AnalysisSettings& defaults() const { return defaults_; }
  void set_defaults(bridge::AnalysisSettings defaults) { assign(defaults_, std::move(defaults)); }
  const std::optional<std::string>& recording_id() const { return recording_id_; }
  const std::optional<bridge::AnalysisSnapshot>& snapshot() const { return snapshot_; }

  // Reloads the defaults and the analysis of `recording_id` (none clears it). A later refresh
  // supersedes an earlier one still reading.
  QCoro::Task<> refresh(std::optional<std::string> recording_id);
  // The selected recording's AI work progressed: its analysis, which carries the progress, is
  // read again.
  QCoro::Task<> refresh_progress() { return refresh(recording_id_); }

 private:
  bridge::EngineClient* client_ = nullptr;
  bridge::AnalysisSettings defaults_;
  std::optional<std::string> recording_id_;
  std::optional<bridge::AnalysisSnapshot> snapshot_;
  std::uint64_t revision_ = 0;
};

}  // namespace pellix::app
