/*
 * Turns the answers of the device's services into readiness texts and a capability list, and keeps
 * the engine's AI overview current for the window. A readiness is evaluated first; its
 * capabilities then come from the stored result, with only translation asked of the services at
 * that point. The overview is read whole or for one owner, and an owner's answer is merged into
 * the one shown. Both reads are coroutines that can resume after the model is gone or a newer
 * whole read has begun, so they check for both before publishing.
 */
#include "models/ai_activity_model.h"

#include <algorithm>
#include <utility>

#include <QPointer>
#include <QCoro/QCoroFuture>

#include "platform/speech/on_device_status.h"
#include "platform/speech/sphinx_recognizer.h"

namespace pellix::app {

namespace {

constexpr bridge::RecognitionLanguage kLanguages[] = {bridge::RecognitionLanguage::japanese,
                                                       bridge::RecognitionLanguage::english};

TextRef ai_text(const char* key) { return text_ref("AI", QString::fromLatin1(key)); }

// The one speech model this machine has: US English, from the recognizer's Debian package.
constexpr char kEnglishLocale[] = "en-US";

}  // namespace

OnDeviceServices OnDeviceServices::live(bool has_transcriber) {
  OnDeviceServices services;
  services.transcriber_available = [has_transcriber] { return has_transcriber; };
  services.install_locale = [](const std::string&) { return false; };
  services.supported_locale = [](const std::string& locale) -> std::optional<std::string> {
    if (locale == kEnglishLocale) return locale;
    return std::nullopt;
  };
  // Asked again at each call rather than captured once, unlike the transcriber's presence above.
  services.installed_locales = [] {
    return platform::speech::SpeechModel::english().installed()
               ? std::vector<std::string>{kEnglishLocale}
               : std::vector<std::string>{};
  };
  services.summary_model = [] { return SummaryModelState::device_not_eligible; };
  services.translation_capability = [] {
    return records::AICapability{records::AIKind::translation,
                                 records::AvailabilityState::unsupported, "language_pair"};
  };
  return services;
}

std::string speech_locale(bridge::RecognitionLanguage language) {
  return language == bridge::RecognitionLanguage::japanese ? "ja-JP" : "en-US";
}

// Each language ends in one of three states: unsupported (in neither set), installed, or
// installable. With the live services, a transcriber and the English model present, Japanese gets
// "unavailableDevice" because "ja-JP" has no supported locale, and English gets "ready" and enters
// `installed`.
AIReadiness AIReadiness::evaluate(const OnDeviceServices& services) {
  AIReadiness readiness;
  for (const auto language : kLanguages) {
    const std::optional<std::string> supported =
        services.transcriber_available() ? services.supported_locale(speech_locale(language))
                                         : std::nullopt;
    if (!supported) {
      readiness.transcription[language] = ai_text("aiAvailability.unavailableDevice");
      continue;
    }
    const auto installed = services.installed_locales();
    // The search uses the locale the service answered with, which need not be spelled like the one
    // asked for.
    if (std::find(installed.begin(), installed.end(), *supported) != installed.end()) {
      readiness.transcription[language] = ai_text("aiAvailability.ready");
      readiness.installed.insert(language);
    } else {
      readiness.transcription[language] = ai_text("aiAvailability.assetsRequired");
      readiness.can_install.insert(language);
    }
  }
  // Only two states set a flag. The other three leave both false, which the capability list
  // reports as temporarily unavailable.
  switch (services.summary_model()) {
    case SummaryModelState::available:
      readiness.summary = ai_text("aiAvailability.ready");
      readiness.summary_available = true;
      break;
    case SummaryModelState::device_not_eligible:
      readiness.summary = ai_text("aiAvailability.ineligibleDevice");
      readiness.summary_permanently_unavailable = true;
      break;
    case SummaryModelState::intelligence_not_enabled:
      readiness.summary = ai_text("aiAvailability.enableIntelligence");
      break;
    case SummaryModelState::model_not_ready:
      readiness.summary = ai_text("aiAvailability.modelPreparing");
      break;
    case SummaryModelState::unavailable:
      readiness.summary = ai_text("aiAvailability.intelligenceUnavailable");
      break;
  }
  return readiness;
}

std::vector<records::AICapability> AIReadiness::capabilities(
    const OnDeviceServices& services) const {
  using records::AvailabilityState;
  using records::AIKind;
  std::vector<records::AICapability> list;
  // One installed language is enough for transcription to count as available; which one it is does
  // not reach the engine through this list.
  list.push_back(installed.empty()
                     ? records::AICapability{AIKind::transcription, AvailabilityState::needs_setup,
                                             "speech_languages"}
                     : records::AICapability{AIKind::transcription, AvailabilityState::available,
                                             std::nullopt});
  list.push_back({AIKind::recognition, AvailabilityState::available, std::nullopt});
  records::AICapability translation = services.translation_capability();
  // Sets the kind whatever the service filled in, so the third entry is the translation one.
  translation.kind = AIKind::translation;
  list.push_back(std::move(translation));
  // A system without an on-device language model never gets one by waiting: its summaries are
  // unsupported here, so work sent to it fails at once instead of waiting for ever.
  if (summary_available) {
    list.push_back({AIKind::summary, AvailabilityState::available, std::nullopt});
  } else if (summary_permanently_unavailable) {
    list.push_back({AIKind::summary, AvailabilityState::unsupported,
                    std::string(platform::speech::kSummaryModelReason)});
  } else {
    list.push_back(
        {AIKind::summary, AvailabilityState::temporarily_unavailable, "apple_intelligence"});
  }
  return list;
}

records::AIOverview with_owner_overview(records::AIOverview shown, records::AIOverview owner,
                                        const std::string& owner_id) {
  // The engine's own limit of listed jobs.
  constexpr std::size_t kListedJobs = 100;
  // Ids whose shown job and source must go. The owner's shown jobs are included so that one
  // missing from the fresh answer disappears; the fresh ids are added so that a job shown under
  // another owner is not listed twice.
  std::set<std::string> replaced;
  for (const auto& job : shown.jobs) {
    if (job.owner_id == owner_id) replaced.insert(job.id);
  }
  for (const auto& job : owner.jobs) replaced.insert(job.id);
  std::vector<records::AIJob> jobs;
  for (auto& job : shown.jobs) {
    if (!replaced.contains(job.id)) jobs.push_back(std::move(job));
  }
  for (auto& job : owner.jobs) jobs.push_back(std::move(job));
  const auto active = [](records::AnalysisJobState state) {
    using State = records::AnalysisJobState;
    return state == State::Queued || state == State::Running ||
           state == State::WaitingForRecording || state == State::Cancelling;
  };
  // Activity outranks age: a queued job created at 40 stands before a finished one created at 60.
  // Equal jobs keep their places, those of other owners before the fresh ones.
  std::stable_sort(jobs.begin(), jobs.end(), [&](const auto& a, const auto& b) {
    if (active(a.state) != active(b.state)) return active(a.state);
    return a.created_at_ms > b.created_at_ms;
  });
  // Cutting after the sort drops from the end, so settled jobs go before active ones and older
  // before newer.
  if (jobs.size() > kListedJobs) jobs.resize(kListedJobs);
  // The sources follow the listed jobs' order; those of jobs the list leaves out keep theirs.
  std::map<std::string, records::SourceClass> sources;
  std::vector<records::JobExecutionSource> unlisted;
  for (auto& source : shown.job_sources) {
    if (!replaced.contains(source.job_id)) sources.emplace(source.job_id, source.source_class);
  }
  for (auto& source : owner.job_sources) sources[source.job_id] = source.source_class;
  // The result is built inside `owner`, which keeps its other fields fresh. Its sources can be
  // cleared now because the map already holds them.
  owner.job_sources.clear();
  for (const auto& job : jobs) {
    const auto found = sources.find(job.id);
    if (found == sources.end()) continue;
    owner.job_sources.push_back({found->first, found->second});
    // Erasing each source once it is placed leaves only those of unlisted jobs for the loop below.
    sources.erase(found);
  }
  for (auto& source : shown.job_sources) {
    if (sources.contains(source.job_id)) owner.job_sources.push_back(std::move(source));
  }
  owner.jobs = std::move(jobs);
  return owner;
}

QCoro::Task<std::optional<records::AIOverview>> AIActivityModel::refresh() {
  if (!client_) co_return std::nullopt;
  // Raised before the read suspends, so a later refresh makes this token stale. If two overlap,
  // they hold 1 and 2; when the first answers, `revision_` is 2 and its result is dropped.
  const std::int64_t token = ++revision_;
  // Lives in the coroutine's own frame and turns null when the model is destroyed, so it can be
  // tested after the wait without touching a member.
  const QPointer<AIActivityModel> self(this);
  ++whole_reads_;
  auto reading = client_->ai_overview();
  auto overview = co_await reading;
  // A model gone meanwhile is left alone; a later refresh owns what is shown.
  if (!self) co_return std::nullopt;
  // Counted down before the token check, so that a superseded read is counted off too. Otherwise
  // the count would stay above zero and every owner's refresh would read the whole overview from
  // then on.
  --whole_reads_;
  if (token != revision_) co_return std::nullopt;
  if (!overview) {
    // The last good overview stays in place, and `revision_` stays raised, so an owner's read
    // begun before this one is void even though this one failed.
    error_ = PresentationIssue::from(overview.error(), failed_headline());
    emit changed();
    co_return std::nullopt;
  }
  // Every refresh is announced, even one that reads what was shown.
  overview_ = std::move(*overview);
  whole_shown_ = true;
  error_.reset();
  emit changed();
  co_return std::optional<records::AIOverview>(std::in_place, overview_);
}

// Takes the id by value: it is needed again after the wait, when a caller's string may be gone.
QCoro::Task<std::optional<records::AIOverview>> AIActivityModel::refresh_owner(
    std::string owner_id) {
  if (!client_) co_return std::nullopt;
  if (!whole_shown_ || whole_reads_ > 0) {
    auto whole = refresh();
    co_return co_await whole;
  }
  // Copied, not raised. Reads for owners A and B begun at revision 3 both hold 3, so both may
  // publish, in whichever order they answer.
  const std::int64_t token = revision_;
  const QPointer<AIActivityModel> self(this);
  auto reading = client_->ai_overview_of(owner_id);
  auto overview = co_await reading;
  // Refreshes of single owners each apply their own owner; only a whole one begun since voids.
  if (!self || token != revision_) co_return std::nullopt;
  if (!overview) {
    error_ = PresentationIssue::from(overview.error(), failed_headline());
    emit changed();
    co_return std::nullopt;
  }
  // The shown overview is moved out and assigned back with no wait in between, so no other
  // coroutine on this thread resumes to find it emptied.
  overview_ = with_owner_overview(std::move(overview_), std::move(*overview), owner_id);
  error_.reset();
  emit changed();
  co_return std::optional<records::AIOverview>(std::in_place, overview_);
}

}  // namespace pellix::app

#include "moc_ai_activity_model.cpp"
