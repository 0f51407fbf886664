// The analysis model over a real engine in a temporary folder: connection and refresh of the
// defaults, templates, styles and a recording's analysis, refreshes overtaking each other, a
// failure shown as the model's error, the model gone while the engine answers; the provider list
// with its epochs and logins; and the readiness check reported to the engine.

#include "models/analysis_model.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "capture/testing/event_loop.h"
#include "models/testing/engine_in_folder.h"
#include "models/testing/english_speech_only.h"
#include "models/testing/fake_claude.h"
#include "models/testing/fake_codex.h"

namespace pellix::app {
namespace {

using testing::run;

records::ProviderSnapshot provider(std::string id, std::string state,
                                   std::optional<std::string> login_url = {},
                                   std::optional<std::string> error = {}) {
  records::ProviderSnapshot snapshot;
  snapshot.id = std::move(id);
  snapshot.name = snapshot.id;
  snapshot.state = std::move(state);
  snapshot.login_url = std::move(login_url);
  snapshot.error = std::move(error);
  return snapshot;
}

class AnalysisModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::core_application();
    ASSERT_TRUE(dir_.isValid());
    client_ = &engine_.open(dir_);
  }
  // A model whose login pages are counted instead of opened; each page's "nothing opened" is
  // kept for the test to call.
  std::unique_ptr<AnalysisModel> model() {
    auto made =
        std::make_unique<AnalysisModel>([this](const QUrl& url, std::function<void()> not_opened) {
          opened_.push_back(url.toString().toStdString());
          not_opened_.push_back(std::move(not_opened));
          // A launcher that cannot start may say so before the hand-over returns.
          if (says_at_once_) not_opened_.back()();
          return true;
        });
    made->services = testing::english_speech_only();
    return made;
  }

  QTemporaryDir dir_;
  testing::EngineInFolder engine_;
  bridge::EngineClient* client_ = nullptr;
  std::vector<std::string> opened_;
  std::vector<std::function<void()>> not_opened_;
  bool says_at_once_ = false;
};

TEST_F(AnalysisModelTest, ARefreshBeforeTheConnectionLeavesTheInitialState) {
  auto analysis = model();
  run(analysis->refresh(std::string("rec-1")));
  EXPECT_FALSE(analysis->recording_id());
  EXPECT_EQ(analysis->defaults(), initial_analysis_defaults());
  EXPECT_TRUE(analysis->templates().empty());
  EXPECT_EQ(analysis->readiness().summary.key, "aiSetupView.checking");
  EXPECT_FALSE(run(analysis->refresh_providers()));
}

TEST_F(AnalysisModelTest, ConnectingReadsTheEnginesDefaultsTemplatesAndStyles) {
  auto analysis = model();
  run(analysis->connect(client_));
  EXPECT_FALSE(analysis->error());
  EXPECT_FALSE(analysis->templates().empty());
  EXPECT_FALSE(analysis->translation_styles().empty());
  EXPECT_FALSE(analysis->recording_id());
}

TEST_F(AnalysisModelTest, ARecordingThatCannotBeReadIsSelectedWithoutAnalysisAndShowsTheFailure) {
  auto analysis = model();
  run(analysis->connect(client_));
  run(analysis->refresh(std::string("no-such-recording")));
  EXPECT_EQ(analysis->recording_id(), "no-such-recording");
  EXPECT_FALSE(analysis->snapshot());
  ASSERT_TRUE(analysis->error());
  EXPECT_TRUE(analysis->error()->details);
}

TEST_F(AnalysisModelTest, AnOvertakenRefreshStoresNothingAndItsFailureIsDropped) {
  auto analysis = model();
  run(analysis->connect(client_));
  // The engine can answer before the second refresh starts; the first then ends unovertaken
  // and keeps its failure, so the case is tried again until the first is still waiting.
  bool overtaken = false;
  for (int attempt = 0; attempt < 50 && !overtaken; ++attempt) {
    analysis->clear_error();
    auto earlier = analysis->refresh(std::string("no-such-recording"));
    overtaken = !earlier.isReady();
    auto later = analysis->refresh(std::nullopt);
    run(std::move(earlier));
    run(std::move(later));
  }
  ASSERT_TRUE(overtaken);
  EXPECT_FALSE(analysis->recording_id());
  EXPECT_FALSE(analysis->error());
}

TEST_F(AnalysisModelTest, AModelGoneWhileTheEngineAnswersIsLeftAlone) {
  auto analysis = model();
  run(analysis->connect(client_));
  analysis->refresh(std::string("no-such-recording"));
  analysis->refresh_providers();
  analysis->refresh_readiness();
  analysis.reset();
  testing::pass_time(std::chrono::milliseconds(300));
}

TEST_F(AnalysisModelTest, TheProviderListIsAppliedOnlyUnderTheLatestEpochAndWhenItChanged) {
  auto analysis = model();
  run(analysis->connect(client_));
  EXPECT_TRUE(run(analysis->refresh_providers()));
  EXPECT_FALSE(analysis->providers().empty());
  EXPECT_FALSE(analysis->targets().empty());
  // The same states again change nothing.
  EXPECT_FALSE(run(analysis->refresh_providers()));
  // A list read under an epoch that a later read overtook is dropped.
  const std::uint64_t stale = analysis->reserve_provider_epoch();
  analysis->reserve_provider_epoch();
  EXPECT_FALSE(run(analysis->apply_providers({provider("codex", "ready")}, stale)));
  EXPECT_NE(analysis->providers().size(), 1u);
}

// An engine event's overview read begun while an operation reads its own list voids that list:
// the overview is then the newest and must still apply once the operation has ended, or a
// sign-out would keep showing the account signed in.
TEST_F(AnalysisModelTest, AListBegunDuringAnOperationsOwnReadAppliesAfterTheOperationEnds) {
  auto analysis = model();
  run(analysis->connect(client_));
  run(analysis->refresh_providers());
  const std::uint64_t started = analysis->provider_snapshot_epoch() + 1;
  std::optional<std::uint64_t> overview;
  // Checked after each change has run its course, so the operation's own read has begun.
  QObject::connect(analysis.get(), &ObservedModel::changed, analysis.get(), [&] {
    QMetaObject::invokeMethod(
        analysis.get(),
        [&] {
          if (!overview && analysis->provider_snapshot_epoch() == started + 1 &&
              analysis->provider_busy().contains("codex")) {
            overview = analysis->reserve_provider_epoch();
          }
        },
        Qt::QueuedConnection);
  });
  // Signing out of an agent that was never set up fails, and the list is read after it all the
  // same.
  run(analysis->logout("codex"));
  ASSERT_TRUE(overview);
  EXPECT_TRUE(analysis->provider_busy().empty());
  EXPECT_TRUE(run(analysis->apply_providers({provider("codex", "needs_auth")}, *overview)));
  ASSERT_EQ(analysis->providers().size(), 1u);
  EXPECT_EQ(analysis->providers().front().state, "needs_auth");
}

// The same for a key change, which ends with a list read of its own once the provider is no
// longer busy: an overview begun during that read is the newest and applies after the change.
TEST_F(AnalysisModelTest, AListBegunDuringAKeyChangesLastReadAppliesAfterTheChangeEnds) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
  };
  const Case kCases[] = {{"saved", "sk-list-race-1"}, {"cleared", std::nullopt}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto analysis = model();
    run(analysis->connect(client_));
    run(analysis->refresh_providers());
    bool was_busy = false;
    std::optional<std::uint64_t> overview;
    const auto busy = [&] { return analysis->provider_busy().contains("command-code"); };
    QObject::connect(analysis.get(), &ObservedModel::changed, analysis.get(), [&] {
      // Seen as it happens: on a loaded machine the whole change may run without the loop.
      was_busy = was_busy || busy();
      QMetaObject::invokeMethod(
          analysis.get(),
          [&] {
            if (!overview && was_busy && !busy()) overview = analysis->reserve_provider_epoch();
          },
          Qt::QueuedConnection);
    });
    if (c.key) {
      run(analysis->save_api_key(*c.key, bridge::ApiKeyProvider::command_code));
    } else {
      run(analysis->clear_api_key(bridge::ApiKeyProvider::command_code));
    }
    EXPECT_TRUE(analysis->provider_busy().empty());
    // The observer runs when the event loop does: on a loaded machine the engine's answers are
    // often ready before they are awaited, the change then runs through without the loop, and
    // the overview begins just after the change instead of during its last read. Either must
    // apply.
    ASSERT_TRUE(testing::pass_until([&] { return overview.has_value(); }));
    EXPECT_TRUE(
        run(analysis->apply_providers({provider("command-code", "needs_auth")}, *overview)));
    EXPECT_EQ(analysis->providers().size(), 1u);
  }
}

// A held issue (saved settings the engine opened without) shows until an operation fails, and
// a later hold takes back only the issue it had held, never a failure shown since.
TEST_F(AnalysisModelTest, AHeldProviderIssueGivesWayToAFailureAndGoesOnlyWithItsHold) {
  auto analysis = model();
  run(analysis->connect(client_));
  const PresentationIssue held{text_ref("Inference", "provider.serviceLeftOut"), "refused"};
  analysis->hold_provider_issues({{"codex", held}, {"command-code", held}});
  EXPECT_EQ(analysis->provider_issues().at("codex"), held);
  // Signing out of an agent that was never set up fails.
  run(analysis->logout("codex"));
  EXPECT_EQ(analysis->provider_issues().at("codex").message,
            text_ref("Inference", "provider.failed"));
  analysis->hold_provider_issues({});
  EXPECT_TRUE(analysis->provider_issues().contains("codex"));
  EXPECT_FALSE(analysis->provider_issues().contains("command-code"));
}

TEST_F(AnalysisModelTest, AStartedLoginThatTheEngineRefusesShowsTheFailureAndRecordsNothing) {
  auto analysis = model();
  run(analysis->connect(client_));
  // No API-key provider signs in through a browser.
  run(analysis->begin_login("opencode-go"));
  EXPECT_TRUE(analysis->provider_login_ids().empty());
  ASSERT_TRUE(analysis->provider_issues().contains("opencode-go"));
  EXPECT_EQ(analysis->provider_issues().at("opencode-go").message.key, "provider.failed");
  EXPECT_TRUE(analysis->provider_busy().empty());
}

TEST_F(AnalysisModelTest, APendingLoginOpensItsPageOnceAndIsCancelledByProviderId) {
  auto analysis = model();
  run(analysis->connect(client_));
  ASSERT_TRUE(
      client_->configure_provider("claude-code", testing::write_fake_claude(dir_.path().toStdString()))
          .result());
  run(analysis->begin_login("claude-code"));
  ASSERT_EQ(analysis->provider_login_ids().size(), 1u);
  EXPECT_TRUE(analysis->provider_busy().empty());
  // The page reaches the engine through the provider's browser; the list reads show it.
  ASSERT_TRUE(testing::pass_until([&] {
    run(analysis->refresh_providers());
    return !opened_.empty();
  }));
  EXPECT_EQ(opened_, std::vector<std::string>{testing::kLoginPage});
  EXPECT_EQ(analysis->opened_login_ids(), analysis->provider_login_ids());
  // Later reads of the same pending login do not open it again.
  analysis->reserve_provider_epoch();
  run(analysis->refresh_providers());
  EXPECT_EQ(opened_.size(), 1u);
  run(analysis->cancel_all_logins());
  EXPECT_TRUE(analysis->provider_login_ids().empty());
  EXPECT_TRUE(analysis->opened_login_ids().empty());
  EXPECT_TRUE(analysis->provider_busy().empty());
  EXPECT_FALSE(analysis->provider_issues().contains("claude-code"));
}

// A browser that turns out, after the hand-over, to have opened nothing is said while its login
// waits, and the page stays on offer to be taken to a browser by hand; a late word of a login
// that is over, or of an earlier one, says nothing of the one waiting now.
TEST_F(AnalysisModelTest, APageNoBrowserOpenedIsSaidWhileItsLoginWaitsAndStaysOnOffer) {
  auto analysis = model();
  run(analysis->connect(client_));
  ASSERT_TRUE(
      client_
          ->configure_provider("claude-code", testing::write_fake_claude(dir_.path().toStdString()))
          .result());
  const auto signed_in_with_page = [&](std::size_t pages) {
    run(analysis->begin_login("claude-code"));
    EXPECT_EQ(analysis->provider_login_ids().size(), 1u);
    return testing::pass_until([&] {
      run(analysis->refresh_providers());
      return opened_.size() == pages;
    });
  };
  const auto issue = [&]() -> std::optional<QString> {
    const auto found = analysis->provider_issues().find("claude-code");
    if (found == analysis->provider_issues().end()) return std::nullopt;
    return found->second.message.key;
  };
  ASSERT_TRUE(signed_in_with_page(1));
  EXPECT_FALSE(issue());
  EXPECT_EQ(analysis->offered_login_page("claude-code"), testing::kLoginPage);
  not_opened_.at(0)();
  EXPECT_EQ(issue(), "provider.browserOpenFailed");
  // The page is still there to be taken elsewhere, and Open Browser hands it over once more.
  EXPECT_EQ(analysis->offered_login_page("claude-code"), testing::kLoginPage);
  analysis->open_login_page("claude-code");
  EXPECT_EQ(opened_.size(), 2u);
  EXPECT_FALSE(issue());
  run(analysis->cancel_all_logins());
  EXPECT_FALSE(analysis->offered_login_page("claude-code"));
  not_opened_.at(1)();
  EXPECT_FALSE(issue());
  ASSERT_TRUE(testing::pass_until([&] {
    run(analysis->refresh_providers());
    for (const auto& p : analysis->providers()) {
      if (p.id == "claude-code") return p.state != "connecting";
    }
    return false;
  }));
  ASSERT_TRUE(signed_in_with_page(3));
  not_opened_.at(0)();
  not_opened_.at(1)();
  EXPECT_FALSE(issue());
  not_opened_.at(2)();
  EXPECT_EQ(issue(), "provider.browserOpenFailed");
  says_at_once_ = true;
  analysis->open_login_page("claude-code");
  EXPECT_EQ(issue(), "provider.browserOpenFailed");
  // A cancelled sign-in has no page left to open.
  run(analysis->cancel_all_logins());
  EXPECT_FALSE(issue());
}

TEST_F(AnalysisModelTest, ALoginListedAsFinishedIsForgottenWithItsFailureAndUnsafePagesAreRefused) {
  auto analysis = model();
  run(analysis->connect(client_));
  // Each sign-in gives up by itself after a second, so the next can begin. It hands no page
  // over: a login opens its first page only, so a page the engine listed before the test's own
  // list (as it does on a slow machine) would leave the test's pages unread.
  ASSERT_TRUE(client_
                  ->configure_provider("claude-code",
                                       testing::write_fake_claude(dir_.path().toStdString(), 1,
                                                                  false))
                  .result());
  struct Case {
    records::ProviderSnapshot listed;
    std::optional<const char*> issue;
    bool still_pending;
  };
  const Case kCases[] = {
      {provider("claude-code", "connecting", "file:///bin/sh"), "provider.browserOpenFailed", true},
      {provider("claude-code", "connecting", "not a url"), "provider.browserOpenFailed", true},
      {provider("claude-code", "needs_auth", std::nullopt,
                "claude_login_timeout claude_login_url_unavailable"),
       "provider.loginUrlFailed", false},
      {provider("claude-code", "needs_auth", std::nullopt, "claude_login_timeout"),
       "provider.loginTimedOut", false},
      {provider("claude-code", "needs_auth", std::nullopt, "codex_broken"), "provider.failed", false},
      {provider("claude-code", "needs_auth", std::nullopt, "claude_start_failed"),
       "provider.startFailed", false},
      {provider("claude-code", "ready"), std::nullopt, false},
  };
  const auto signing_in = [&] {
    run(analysis->refresh_providers());
    for (const auto& p : analysis->providers()) {
      if (p.id == "claude-code") return p.state == "connecting";
    }
    return false;
  };
  for (const Case& c : kCases) {
    ASSERT_TRUE(testing::pass_until([&] { return !signing_in(); }));
    run(analysis->begin_login("claude-code"));
    ASSERT_EQ(analysis->provider_login_ids().size(), 1u);
    // The test's own list, applied under the latest epoch.
    run(analysis->apply_providers({c.listed}, analysis->reserve_provider_epoch()));
    const auto& issues = analysis->provider_issues();
    if (c.issue) {
      ASSERT_TRUE(issues.contains("claude-code")) << c.listed.state;
      EXPECT_EQ(issues.at("claude-code").message.key, *c.issue);
    } else {
      EXPECT_FALSE(issues.contains("claude-code"));
    }
    EXPECT_EQ(analysis->provider_login_ids().empty(), !c.still_pending);
    // Nor is such a page offered to be taken to a browser by hand.
    EXPECT_FALSE(analysis->offered_login_page("claude-code"));
  }
  // A sign-in listed as over without a failure leaves no word of its page behind.
  ASSERT_TRUE(testing::pass_until([&] { return !signing_in(); }));
  run(analysis->begin_login("claude-code"));
  run(analysis->apply_providers({provider("claude-code", "connecting", "not a url")},
                                analysis->reserve_provider_epoch()));
  ASSERT_TRUE(analysis->provider_issues().contains("claude-code"));
  run(analysis->apply_providers({provider("claude-code", "ready")},
                                analysis->reserve_provider_epoch()));
  EXPECT_FALSE(analysis->provider_issues().contains("claude-code"));
  // No page that is not https was handed to the browser.
  EXPECT_TRUE(opened_.empty());
}

TEST_F(AnalysisModelTest, TheReadinessCheckPublishesReportsToTheEngineAndRunsOnceAtATime) {
  auto analysis = model();
  run(analysis->connect(client_));
  auto first = analysis->refresh_readiness();
  EXPECT_TRUE(analysis->checking_readiness());
  // A second call while one runs is dropped at once.
  run(analysis->refresh_readiness());
  EXPECT_TRUE(analysis->checking_readiness());
  run(std::move(first));
  EXPECT_FALSE(analysis->checking_readiness());
  EXPECT_EQ(analysis->readiness().installed, std::set{bridge::RecognitionLanguage::english});
  ASSERT_EQ(analysis->capabilities().size(), 4u);
  // The engine reports what it was told.
  auto overview = client_->ai_overview().result();
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->capabilities, analysis->capabilities());
  EXPECT_FALSE(analysis->providers().empty());
}

// The readiness check refreshes every configured provider. A newer list that lands while those
// refreshes start (the engine had answered before its answer was awaited, so the refresh went on
// at once) leaves the check to start them from the list it began with, not from one that is gone.
TEST_F(AnalysisModelTest, AListThatLandsWhileTheChecksRefreshesStartLeavesThemWhole) {
  auto analysis = model();
  run(analysis->connect(client_));
  const std::string folder = dir_.path().toStdString();
  ASSERT_TRUE(
      client_->configure_provider("claude-code", testing::write_fake_claude(folder)).result());
  ASSERT_TRUE(client_->configure_provider("codex", testing::write_fake_codex(folder)).result());
  run(analysis->refresh_providers());
  const std::vector<records::ProviderSnapshot> listed = analysis->providers();
  ASSERT_GE(std::count_if(listed.begin(), listed.end(),
                          [](const auto& p) { return p.state != "not_configured"; }),
            2);
  // Longer than the list it replaces, so the list's storage moves.
  std::vector<records::ProviderSnapshot> newer = listed;
  for (int i = 0; i < 8; ++i) newer.push_back(provider("later-" + std::to_string(i), "ready"));
  bool landed = false;
  std::set<std::string> started;
  QObject::connect(analysis.get(), &AnalysisModel::changed, analysis.get(), [&] {
    for (const std::string& id : analysis->provider_refreshing()) started.insert(id);
    if (landed || !analysis->checking_readiness() || analysis->provider_refreshing().empty()) {
      return;
    }
    landed = true;
    run(analysis->apply_providers(newer, analysis->reserve_provider_epoch()));
  });
  QCoro::Task<> checking = analysis->refresh_readiness();
  // Started from a list that is gone, the check has been seen to hang, not fail.
  ASSERT_TRUE(testing::pass_until([&] { return checking.isReady(); }));
  EXPECT_TRUE(landed);
  EXPECT_FALSE(analysis->checking_readiness());
  EXPECT_EQ(started, (std::set<std::string>{"claude-code", "codex"}));
}

TEST_F(AnalysisModelTest, WithoutAClientTheReadinessIsStillPublished) {
  auto analysis = model();
  run(analysis->refresh_readiness());
  EXPECT_EQ(analysis->readiness().summary.key, "aiAvailability.ineligibleDevice");
  EXPECT_EQ(analysis->capabilities().size(), 4u);
  EXPECT_TRUE(analysis->providers().empty());
}

}  // namespace
}  // namespace pellix::app
