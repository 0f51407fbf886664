#include "models/summary_job_texts.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <string>

#include "models/analysis_actions.h"
#include "models/provider_connections.h"

namespace pellix::app {
namespace {

records::ProviderSnapshot summary_texts_provider(const char* id, const char* name) {
  records::ProviderSnapshot provider;
  provider.id = id;
  provider.name = name;
  return provider;
}

TEST(SummaryJobTexts, ARefusedKeyNamesTheProviderAndWhereTheKeyIsEntered) {
  struct Case {
    const char* provider;
    const char* error;
    bool names_key;
    QString name;
  };
  const Case kCases[] = {
      {"opencode-go", "provider_authentication_required", true, "OpenCode Go"},
      {"command-code", "failed: provider_authentication_required", true, "Command Code"},
      // A provider the window does not list yet is named by its id.
      {"command-code", "provider_authentication_required", true, "command-code"},
      // Agents sign in, they take no key.
      {"codex", "provider_authentication_required", false, {}},
      {"opencode-go", "provider_rate_limited", false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.error);
    bridge::SummaryJob job;
    job.state = bridge::AnalysisJobState::failed;
    job.inference.provider = c.provider;
    job.error = c.error;
    std::vector<records::ProviderSnapshot> providers{
        summary_texts_provider("opencode-go", "OpenCode Go")};
    if (c.name == "Command Code") {
      providers.push_back(summary_texts_provider("command-code", "Command Code"));
    }
    const auto rejection = summary_key_rejection(job, providers, DisplayLanguage::english);
    ASSERT_EQ(rejection.has_value(), c.names_key);
    const QString details = summary_failure_details(job, providers, DisplayLanguage::english);
    if (!c.names_key) {
      EXPECT_FALSE(details.contains("API key"));
      continue;
    }
    EXPECT_EQ(rejection->arguments, QStringList{c.name});
    for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
      const QString text = resolve_text(*rejection, language);
      EXPECT_EQ(text.count(c.name), 2) << text.toStdString();
      EXPECT_TRUE(
          text.contains(resolve_text(text_ref("Settings", "settings.page.connections"), language)))
          << text.toStdString();
    }
    EXPECT_EQ(details, resolve_text(*rejection, DisplayLanguage::english));
  }
}

TEST(SummaryJobTexts, AJobWaitingForItsProviderSaysWhenItTriesAgain) {
  bridge::SummaryJob job;
  job.state = bridge::AnalysisJobState::waiting_for_provider;
  EXPECT_FALSE(summary_retry_text(job));
  const QDateTime at = QDateTime::currentDateTime().addSecs(90);
  job.retry_at_ms = static_cast<std::uint64_t>(at.toMSecsSinceEpoch());
  const auto text = summary_retry_text(job);
  ASSERT_TRUE(text);
  const QString shown = resolve_text(*text, DisplayLanguage::english);
  EXPECT_TRUE(shown.contains(at.toString("HH:mm:ss"))) << shown.toStdString();
  EXPECT_FALSE(resolve_text(*text, DisplayLanguage::japanese).contains("retryAt"));
  job.state = bridge::AnalysisJobState::running;
  EXPECT_FALSE(summary_retry_text(job));
}

TEST(SummaryJobTexts, AJobThatWaitsForAKnownTimeIsNotShownAsFailed) {
  struct Case {
    bridge::AnalysisJobState state;
    bool retry_time;
    bool failure_shown;
  };
  const Case kCases[] = {
      {bridge::AnalysisJobState::waiting_for_provider, true, false},
      // Without a time nothing says when it runs again: the failure stays in view.
      {bridge::AnalysisJobState::waiting_for_provider, false, true},
      {bridge::AnalysisJobState::failed, true, true},
  };
  for (const Case& c : kCases) {
    bridge::SummaryJob job;
    job.state = c.state;
    job.error = "provider_rate_limited";
    if (c.retry_time) job.retry_at_ms = 1'900'000'000'000;
    EXPECT_EQ(summary_failure_shown(job), c.failure_shown)
        << static_cast<int>(c.state) << " " << c.retry_time;
  }
  bridge::SummaryJob clean;
  EXPECT_FALSE(summary_failure_shown(clean));
}

// "Done · 0 parts done" told nothing: a finished summary says it is done, a job says how many
// parts it has done only once it has done one, and one that stopped halfway still says so.
TEST(SummaryJobTexts, TheProgressLineCountsPartsOnlyWhileTheyTellSomething) {
  using State = bridge::AnalysisJobState;
  struct Case {
    State state;
    std::uint64_t parts;
    bool counts;
  };
  const Case kCases[] = {
      {State::succeeded, 0, false}, {State::succeeded, 4, false}, {State::running, 0, false},
      {State::running, 2, true},    {State::failed, 3, true},     {State::cancelled, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.state)) + " " + std::to_string(c.parts));
    bridge::SummaryJob job;
    job.state = c.state;
    job.completed_chunks = c.parts;
    for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
      const QString shown = resolve_text(summary_progress_text(job, language), language);
      const QString state = resolve_text(job_state_title(c.state), language);
      EXPECT_TRUE(shown.startsWith(state)) << shown.toStdString();
      EXPECT_EQ(shown.contains(QString::number(c.parts)), c.counts) << shown.toStdString();
      EXPECT_EQ(shown == state, !c.counts) << shown.toStdString();
    }
  }
}

}  // namespace
}  // namespace pellix::app

namespace pellix::app {
namespace {

// A summary held for its provider's key (an HTTP 401) or sign-in is one state: it says what the
// provider needs and where that is done, it is not a failure, its line does not say "Needs
// setup", and Retry is not offered (the engine runs it by itself once the provider is set up).
// Any other job that needs setup, or a refused key on a job that already ended, stays as it was.
TEST(SummaryJobTexts, AJobHeldForItsProvidersKeyOrSignInIsNeitherFailedNorWaiting) {
  using State = bridge::AnalysisJobState;
  struct Case {
    const char* provider;
    const char* provider_state;  // none: the window does not list it
    const char* provider_error;
    State state;
    const char* error;
    const char* notice;  // none: no notice
    bool failure_shown;
    const char* line;
    bool retry;
  };
  constexpr const char* kRefused = "provider_authentication_required";
  const Case kCases[] = {
      {"opencode-go", "needs_auth", kRefused, State::awaiting_setup, kRefused,
       "provider.apiKeyRejectedIn", false, "analysisJobState.needsKey", false},
      {"command-code", "needs_auth", nullptr, State::awaiting_setup,
       "AI unavailable: provider_authentication_required", "provider.apiKeyNeededIn", false,
       "analysisJobState.needsKey", false},
      {"command-code", nullptr, nullptr, State::awaiting_setup, kRefused,
       "provider.apiKeyRejectedIn", false, "analysisJobState.needsKey", false},
      {"claude-code", "needs_auth", nullptr, State::awaiting_setup, kRefused,
       "provider.signInNeededIn", false, "analysisJobState.needsSignIn", false},
      {"opencode-go", "available", nullptr, State::awaiting_setup, "provider_model_unavailable",
       nullptr, true, "analysisJobState.awaitingSetup", true},
      {"opencode-go", "needs_auth", kRefused, State::failed, kRefused, nullptr, true,
       "analysisJobState.failed", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << c.provider << " " << static_cast<int>(c.state) << " " << c.error);
    std::vector<records::ProviderSnapshot> providers;
    if (c.provider_state) {
      auto provider = summary_texts_provider(c.provider, "The Service");
      provider.state = c.provider_state;
      if (c.provider_error) provider.error = c.provider_error;
      providers.push_back(provider);
    }
    bridge::SummaryJob job;
    job.state = c.state;
    job.inference.provider = c.provider;
    job.error = c.error;
    const auto notice = credentials_notice(job.state, job.error, job.inference.provider, providers,
                                           DisplayLanguage::english);
    EXPECT_EQ(notice ? notice->key.toStdString() : "", c.notice ? c.notice : "");
    EXPECT_EQ(summary_failure_shown(job), c.failure_shown);
    EXPECT_EQ(summary_progress_text(job, DisplayLanguage::english).key, c.line);
    bridge::AnalysisExecutionSnapshot execution;
    execution.state = c.state;
    execution.error = c.error;
    EXPECT_EQ(retry_offered(execution), c.retry);
    if (!notice) continue;
    // Named by the provider's name (its id when not listed) and pointing at its panel.
    for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
      const QString name =
          c.provider_state ? provider_display_name(providers[0], language) : c.provider;
      const QString text = resolve_text(*notice, language);
      EXPECT_EQ(text.count(name), 2) << text.toStdString();
      EXPECT_TRUE(
          text.contains(resolve_text(text_ref("Settings", "settings.page.connections"), language)))
          << text.toStdString();
      EXPECT_TRUE(has_text("Analysis", QString::fromUtf8(c.line), language));
    }
  }
  // The engine's own block on Retry stays whatever the job waits for.
  bridge::AnalysisExecutionSnapshot blocked;
  blocked.state = State::failed;
  blocked.retry_block_reason = "analysis_action_stale";
  EXPECT_FALSE(retry_offered(blocked));
}

}  // namespace
}  // namespace pellix::app
