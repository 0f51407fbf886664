// Fifty kills of a program that asks for summaries through the engine client alone, each at a
// point of a seeded random draw, with OpenCode Go served by a local HTTPS server: after each kill
// the library is opened again and every summary job has either finished once (one result) or
// shows as interrupted or waiting, and an interrupted one is taken back by a retry. Once the
// kills are over, every job ends with exactly one result.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "bridge/engine_client.h"
#include "bridge/testing/fixed_key_store.h"
#include "pellix_testing/child_start.h"
#include "pellix_testing/https_test_server.h"
#include "pellix_testing/model_service.h"
#include "platform/media/native_codecs.h"

namespace pellix::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using inference::testing::HttpsTestServer;
using inference::testing::ReceivedRequest;
using inference::testing::TestConnection;

// OpenCode Go answering a summary in a few deltas spread over some milliseconds, so that a kill
// lands before, during or after a generation.
void kills_summary_service(const ReceivedRequest& request, TestConnection& connection) {
  inference::testing::answer_model_service(request, connection,
                                           {"Part 0. ", "Part 1. ", "Part 2. "}, 15ms);
}

// The child, started on `library`; its pid once it printed "open", none when it did not
// within the limit (it is then killed).
std::optional<pid_t> start_kill_child(const fs::path& library, const std::string& base,
                                      const fs::path& ca_file) {
  auto started = pellix::testing::start_child_until(
      PELLIX_BINDING_KILL_CHILD, {library.string(), base, ca_file.string()}, "open\n", 60s);
  if (!started) return std::nullopt;
  const auto [pid, said] = *started;
  if (said.find("open\n") == std::string::npos) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  return pid;
}

bool kills_job_active(AnalysisJobState state) {
  switch (state) {
    case AnalysisJobState::succeeded:
    case AnalysisJobState::interrupted:
    case AnalysisJobState::failed:
    case AnalysisJobState::cancelled:
      return false;
    default:
      return true;
  }
}

class BindingKills : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    library_ = fs::path(dir_.filePath("library").toStdString());
    ca_file_ = fs::path(dir_.filePath("ca.pem").toStdString());
    std::ofstream(ca_file_) << server_.ca_pem();
  }

  std::unique_ptr<EngineClient> reopen() {
    EngineServices services;
    services.http_services = HttpServices{server_.base() + "/zen/go/v1",
                                          server_.base() + "/provider/v1", server_.ca_pem()};
    auto client = EngineClient::create(library_, platform::media::make_native_audio_codec(),
                                       AppEnvironment::dev, services);
    EXPECT_TRUE(client) << client.error().message();
    if (!client) return nullptr;
    EngineClient::ProviderSetup setup;
    setup.go_store = std::make_shared<testing::FixedKeyStore>("sk-kill-0001");
    EXPECT_TRUE((*client)->set_up_providers(setup));
    (void)(*client)->refresh_provider("opencode-go").result();
    return std::move(*client);
  }

  // Every summary job of the library by id, with its state and how many results it left.
  struct JobSeen {
    AnalysisJobState state;
    int results = 0;
  };
  std::map<std::string, JobSeen> jobs_of(EngineClient& client) {
    std::map<std::string, JobSeen> jobs;
    auto inputs = client.manual_inputs().result();
    EXPECT_TRUE(inputs) << inputs.error().message();
    if (!inputs) return jobs;
    for (const auto& input : *inputs) {
      auto snapshot = client.manual_snapshot(input.id).result();
      EXPECT_TRUE(snapshot) << snapshot.error().message();
      if (!snapshot) continue;
      for (const auto& progress : snapshot->jobs) {
        if (progress.job.kind == AIKind::summary) jobs[progress.job.id].state = progress.job.state;
      }
      for (const auto& result : snapshot->results) {
        if (result.kind == AIKind::summary) ++jobs[result.job_id].results;
      }
    }
    return jobs;
  }

  QTemporaryDir dir_;
  HttpsTestServer server_{kills_summary_service};
  fs::path library_;
  fs::path ca_file_;
};

TEST_F(BindingKills, FiftyKillsLeaveEveryJobFinishedOnceOrInterruptedAndRetryable) {
  std::mt19937 draw(30);
  std::uniform_int_distribution<int> after_ms(0, 250);
  std::size_t interrupted = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto child = start_kill_child(library_, server_.base(), ca_file_);
    ASSERT_TRUE(child);
    // The kill's point in the child's work is the draw's.
    std::this_thread::sleep_for(std::chrono::milliseconds(after_ms(draw)));
    ::kill(*child, SIGKILL);
    ::waitpid(*child, nullptr, 0);

    auto client = reopen();
    ASSERT_TRUE(client);
    for (const auto& [id, seen] : jobs_of(*client)) {
      SCOPED_TRACE(id);
      EXPECT_LE(seen.results, 1);
      if (seen.state == AnalysisJobState::succeeded) {
        EXPECT_EQ(seen.results, 1);
      } else if (!kills_job_active(seen.state)) {
        // Not finished: shown as interrupted (or failed) and taken back by a retry.
        EXPECT_EQ(seen.results, 0);
        ++interrupted;
        auto retried = client->retry_ai_job(id).result();
        EXPECT_TRUE(retried) << retried.error().message();
      }
    }
    client->shutdown().waitForFinished();
  }

  // With no more kills, every job runs to its one result: those the checks above retried were
  // interrupted again as each check's engine shut down, and are retried once more.
  auto client = reopen();
  ASSERT_TRUE(client);
  std::map<std::string, JobSeen> jobs;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  bool settled = false;
  while (!settled && std::chrono::steady_clock::now() < deadline) {
    jobs = jobs_of(*client);
    settled = true;
    for (const auto& [id, seen] : jobs) {
      if (seen.state == AnalysisJobState::succeeded) continue;
      settled = false;
      if (!kills_job_active(seen.state)) (void)client->retry_ai_job(id).result();
    }
    if (!settled) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(settled);
  EXPECT_FALSE(jobs.empty());
  for (const auto& [id, seen] : jobs) {
    SCOPED_TRACE(id);
    EXPECT_EQ(seen.state, AnalysisJobState::succeeded);
    EXPECT_EQ(seen.results, 1);
  }
  client->shutdown().waitForFinished();
  RecordProperty("interrupted_seen", static_cast<int>(interrupted));
}

}  // namespace
}  // namespace pellix::bridge
