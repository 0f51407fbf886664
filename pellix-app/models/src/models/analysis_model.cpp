#include "models/analysis_model.h"

#include <QPointer>

#include <QCoro/QCoroFuture>

#include "bridge/screen_settings.h"

namespace pellix::app {

bridge::AnalysisSettings initial_analysis_defaults() {
  bridge::AnalysisSettings defaults;
  defaults.summary_template_id = "general";
  defaults.summary_inference = bridge::apple_summary_default();
  return defaults;
}

AnalysisModel::AnalysisModel(QObject* parent)
    : ObservedModel(parent), defaults_(initial_analysis_defaults()) {}

QCoro::Task<> AnalysisModel::refresh(std::optional<std::string> recording_id) {
  const std::uint64_t revision = ++revision_;
  if (recording_id != recording_id_) {
    assign(recording_id_, recording_id);
    assign(snapshot_, std::optional<bridge::AnalysisSnapshot>());
  }
  if (!client_) co_return;
  bridge::EngineClient* client = client_;
  const QPointer<AnalysisModel> self(this);
  auto reading_defaults = client->analysis_defaults();
  auto defaults = co_await reading_defaults;
  // A model gone meanwhile (the application ending) is left alone, and so is its client.
  if (!self || revision != revision_) co_return;
  if (defaults) set_defaults(std::move(*defaults));
  if (!recording_id) co_return;
  auto reading = client->analysis(*recording_id);
  auto snapshot = co_await reading;
  if (!self || revision != revision_) co_return;
  if (snapshot) assign(snapshot_, std::optional(std::move(*snapshot)));
}

}  // namespace pellix::app
