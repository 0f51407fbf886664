// A live transcription killed at random moments, in a child process, and the library reopened:
// nothing stays running, and no segment is stored twice.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "platform/media/engine_codec_test_support.h"
#include "platform/speech/pocketsphinx_transcriber.h"
#include "platform/speech/speech_test_support.h"
#include "records/codec.h"
#include "storage/analysis_store.h"

namespace pellix::platform::speech {
namespace {

namespace fs = std::filesystem;
using State = records::AnalysisJobState;

// Starts the child and returns its pid and the read end of its standard output.
std::pair<pid_t, FILE*> spawn_child(const std::string& dir, const std::string& wav) {
  int out[2];
  if (pipe(out) != 0) return {-1, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = PELLIX_SPEECH_CRASH_CHILD;
  char* argv[] = {program.data(), const_cast<char*>(dir.c_str()), const_cast<char*>(wav.c_str()),
                  nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return {-1, nullptr};
  }
  // Unbuffered, so that a line waiting to be read is always still in the pipe, where poll sees it.
  FILE* file = fdopen(out[0], "r");
  if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
  return {pid, file};
}

// Whether something can be read from `out` before `until`.
bool readable_within(FILE* out, std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd waiting{fileno(out), POLLIN, 0};
  return ::poll(&waiting, 1, static_cast<int>(left.count())) > 0;
}

TEST(SpeechCrash, AKilledLiveTranscriptionReopensSettledWithEachSegmentOnce) {
  const fs::path root = fs::temp_directory_path() / ("pellix-speech-crash-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const std::string wav = (root / "speech.wav").string();
  ASSERT_TRUE(testing::speak(testing::kParagraph, wav));
  const auto seed = static_cast<unsigned>(std::random_device{}());
  std::cout << "seed " << seed << "\n";
  std::mt19937 random(seed);
  const fs::path dir = root / "library";
  for (int round = 0; round < 3; ++round) {
    auto [pid, out] = spawn_child(dir.string(), wav);
    ASSERT_GT(pid, 0);
    ASSERT_NE(out, nullptr);
    // Killed once it has stored something, or once its live transcription could not keep up
    // and left the audio to the final pass, at a random moment of the next three seconds. A
    // machine too loaded for either within a minute gets the kill all the same: what reopening
    // must hold does not depend on it.
    char line[4096];
    bool ready = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready && readable_within(out, until) &&
           std::fgets(line, sizeof line, out) != nullptr) {
      const std::string text(line);
      ready = text.rfind("segments", 0) == 0 || text.rfind("lost", 0) == 0;
      if (text.rfind("run ", 0) == 0) std::cout << text;
    }
    if (!ready) std::cout << "round " << round << ": nothing stored or lost within a minute\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    std::fclose(out);

    auto engine =
        engine::Engine::open(engine::testing::config_for(dir), media::testing::engine_audio_codec(),
                             testing::engine_transcriber());
    ASSERT_TRUE(engine) << engine.error().text();
    auto& storage = *engine->state()->storage();
    auto runs = storage.with_connection([](database::Connection& conn) {
      return storage::query_records<records::TranscriptionRun>(
          conn, "SELECT body FROM transcription_runs", {});
    });
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), static_cast<std::size_t>(round + 1));
    for (const auto& run : *runs) {
      EXPECT_NE(run.state, State::Running) << records::write_json(run);
      EXPECT_NE(run.state, State::Queued) << records::write_json(run);
      for (const auto& source : run.sources) {
        EXPECT_NE(source.state, State::Running) << records::write_json(run);
      }
    }
    auto duplicated = storage.with_connection([](database::Connection& conn) {
      return storage::store_value<std::int64_t>(
          conn,
          "SELECT count(*) FROM (SELECT 1 FROM transcript_segments GROUP BY run_id,source,start,"
          "end,text HAVING count(*)>1)",
          {});
    });
    ASSERT_TRUE(duplicated);
    EXPECT_EQ(*duplicated, 0);
    engine->shutdown();
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace pellix::platform::speech
