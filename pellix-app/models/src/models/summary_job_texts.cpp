/*
 * Turns a summary job's state, error and retry time, plus the known provider snapshots, into text
 * references and display strings. The credentials check comes before the general wording: a job
 * that awaits a key or sign-in gets a notice and its own state title, and is kept out of the
 * failure display. The retry text likewise suppresses the failure while it can name a time. The
 * functions hold no state, so each answer depends on the arguments passed in.
 */
#include "models/summary_job_texts.h"

#include <QDateTime>
#include <algorithm>

#include "models/analysis_actions.h"
#include "models/inference_choices.h"
#include "models/provider_connections.h"

namespace pellix::app {

namespace {

// Falls back to the raw id when no snapshot matches, so a sentence can still name a provider that
// is not listed.
QString summary_provider_name(const std::string& id,
                              const std::vector<records::ProviderSnapshot>& providers,
                              DisplayLanguage language) {
  const auto found = std::find_if(providers.begin(), providers.end(),
                                  [&](const auto& provider) { return provider.id == id; });
  return found == providers.end() ? QString::fromStdString(id)
                                  : provider_display_name(*found, language);
}

}  // namespace

std::optional<TextRef> summary_key_rejection(
    const bridge::SummaryJob& job, const std::vector<records::ProviderSnapshot>& providers,
    DisplayLanguage language) {
  // The engine words a refused key (an HTTP 401 or 403) as this code, whatever the service said.
  if (!job.error || job.error->find("provider_authentication_required") == std::string::npos) {
    return std::nullopt;
  }
  const std::string& id = job.inference.provider;
  // The kind comes from the id alone, so this also works for a provider missing from `providers`.
  if (!takes_api_key(provider_setup_kind(id))) return std::nullopt;
  return text_ref("Inference", "provider.apiKeyRejectedIn",
                  {summary_provider_name(id, providers, language)});
}

std::optional<TextRef> credentials_notice(bridge::AnalysisJobState state,
                                          const std::optional<std::string>& error,
                                          const std::string& provider_id,
                                          const std::vector<records::ProviderSnapshot>& providers,
                                          DisplayLanguage language) {
  if (!awaits_credentials(state, error)) return std::nullopt;
  const ProviderSetupKind kind = provider_setup_kind(provider_id);
  // Neither a key nor a sign-in sentence fits an on-device provider, even if the job's error asks
  // for credentials.
  if (kind == ProviderSetupKind::on_device) return std::nullopt;
  const QString name = summary_provider_name(provider_id, providers, language);
  if (kind == ProviderSetupKind::agent) {
    return text_ref("Inference", "provider.signInNeededIn", {name});
  }
  // The job's error reads the same for a missing and a refused key; the provider tells which.
  const auto found = std::find_if(providers.begin(), providers.end(),
                                  [&](const auto& provider) { return provider.id == provider_id; });
  // The end check must come first, since `found` is dereferenced after it. An unlisted provider
  // therefore counts as having a refused key, not a missing one.
  const bool no_key =
      found != providers.end() && api_key_panel(*found, std::nullopt).state == ApiKeyState::none;
  return text_ref("Inference", no_key ? "provider.apiKeyNeededIn" : "provider.apiKeyRejectedIn",
                  {name});
}

TextRef credentials_state_title(const std::string& provider_id) {
  return text_ref("Analysis", takes_api_key(provider_setup_kind(provider_id))
                                  ? "analysisJobState.needsKey"
                                  : "analysisJobState.needsSignIn");
}

std::optional<TextRef> summary_retry_text(const bridge::SummaryJob& job) {
  // The state is tested as well as the time: a failed job that still carries a retry time gets no
  // retry text, so its failure stays visible.
  if (job.state != bridge::AnalysisJobState::waiting_for_provider || !job.retry_at_ms) {
    return std::nullopt;
  }
  const QDateTime at =
      QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(*job.retry_at_ms)).toLocalTime();
  return text_ref("Analysis", "analysisView.summary.retryAt",
                  {at.toString(QStringLiteral("HH:mm:ss"))});
}

bool summary_failure_shown(const bridge::SummaryJob& job) {
  return job.error.has_value() && !summary_retry_text(job) &&
         !awaits_credentials(job.state, job.error);
}

TextRef summary_progress_text(const bridge::SummaryJob& job, DisplayLanguage language) {
  const TextRef state = awaits_credentials(job.state, job.error)
                            ? credentials_state_title(job.inference.provider)
                            : job_state_title(job.state);
  // Two parts done while running gives the state with "2"; four parts done after success gives the
  // state alone.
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
  // A job without an error passes an empty string here rather than dereferencing an empty
  // optional.
  return provider_issue_message(job.error.value_or(std::string()), language);
}

}  // namespace pellix::app
