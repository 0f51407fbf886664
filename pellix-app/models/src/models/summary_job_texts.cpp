#include "models/summary_job_texts.h"

#include <QDateTime>
#include <algorithm>

#include "models/analysis_actions.h"
#include "models/inference_choices.h"
#include "models/provider_connections.h"

namespace pellix::app {

std::optional<TextRef> summary_key_rejection(
    const bridge::SummaryJob& job, const std::vector<records::ProviderSnapshot>& providers,
    DisplayLanguage language) {
  // The engine words a refused key (an HTTP 401 or 403) as this code, whatever the service said.
  if (!job.error || job.error->find("provider_authentication_required") == std::string::npos) {
    return std::nullopt;
  }
  const std::string& id = job.inference.provider;
  if (!takes_api_key(provider_setup_kind(id))) return std::nullopt;
  const auto found = std::find_if(providers.begin(), providers.end(),
                                  [&](const auto& provider) { return provider.id == id; });
  const QString name =
      found == providers.end() ? QString::fromStdString(id) : provider_display_name(*found, language);
  return text_ref("Inference", "provider.apiKeyRejectedIn", {name});
}

std::optional<TextRef> summary_retry_text(const bridge::SummaryJob& job) {
  if (job.state != bridge::AnalysisJobState::waiting_for_provider || !job.retry_at_ms) {
    return std::nullopt;
  }
  const QDateTime at =
      QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(*job.retry_at_ms)).toLocalTime();
  return text_ref("Analysis", "analysisView.summary.retryAt",
                  {at.toString(QStringLiteral("HH:mm:ss"))});
}

bool summary_failure_shown(const bridge::SummaryJob& job) {
  return job.error.has_value() && !summary_retry_text(job);
}

TextRef summary_progress_text(const bridge::SummaryJob& job, DisplayLanguage language) {
  const TextRef state = job_state_title(job.state);
  if (job.completed_chunks == 0 || job.state == bridge::AnalysisJobState::succeeded) return state;
  return text_ref("Analysis", "analysisView.summary.progress",
                  {resolve_text(state, language), QString::number(job.completed_chunks)});
}

QString summary_failure_details(const bridge::SummaryJob& job,
                                const std::vector<records::ProviderSnapshot>& providers,
                                DisplayLanguage language) {
  if (auto rejection = summary_key_rejection(job, providers, language)) {
    return resolve_text(*rejection, language);
  }
  return provider_issue_message(job.error.value_or(std::string()), language);
}

}  // namespace pellix::app
