// The engine client's reads of the library, asked for together with writes between them and
// run beside each other, over a real engine and library: each answers as the library stood
// after the operations asked for before it and before those asked for after it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge/engine_client.h"
#include "platform/media/native_codecs.h"

namespace pellix::bridge {
namespace {

namespace fs = std::filesystem;

class ReadsLibraryDir {
 public:
  ReadsLibraryDir() {
    char name[] = "/tmp/pellix-reads-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~ReadsLibraryDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The whole reads a start asks for, all queued at once.
struct WholeReads {
  QFuture<std::vector<RecordingSnapshot>> recordings;
  QFuture<EngineResult<std::vector<CaptureItem>>> items;
  QFuture<EngineResult<SaveBehavior>> behavior;
  QFuture<EngineResult<std::vector<ManualInput>>> inputs;
  QFuture<EngineResult<records::AIOverview>> overview;
  QFuture<EngineResult<JobActivitySnapshot>> activity;
  QFuture<EngineResult<std::vector<InferenceTarget>>> targets;
};

WholeReads ask_whole_reads(EngineClient& client) {
  return {client.recordings(),       client.capture_items(), client.save_behavior(),
          client.manual_inputs(),    client.ai_overview(),   client.job_activity(),
          client.inference_targets()};
}

// How many of each list a set of reads answered; none for a list that failed.
struct ReadCounts {
  std::size_t recordings = 0;
  std::optional<std::size_t> items;
  std::optional<std::size_t> inputs;
};

ReadCounts counts_of(WholeReads& reads) {
  ReadCounts counts;
  counts.recordings = reads.recordings.result().size();
  if (auto items = reads.items.result()) counts.items = items->size();
  if (auto inputs = reads.inputs.result()) counts.inputs = inputs->size();
  return counts;
}

// The failure a read answered with; empty when it answered.
template <class T>
std::string failure_text(QFuture<EngineResult<T>>& future) {
  auto answer = future.result();
  return answer ? std::string() : answer.error().message();
}

class EngineClientReads : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = EngineClient::create(
        dir_.path() / "library", platform::media::make_native_audio_codec(), AppEnvironment::dev);
    ASSERT_TRUE(created) << created.error().message();
    client_ = std::move(*created);
  }
  void TearDown() override {
    if (!client_) return;
    client_->shutdown().waitForFinished();
    client_.reset();
  }

  ReadsLibraryDir dir_;
  std::unique_ptr<EngineClient> client_;
};

TEST_F(EngineClientReads, EachReadSeesTheWritesAskedForBeforeItAndNoneAfter) {
  auto stored = client_->save_behavior().result();
  ASSERT_TRUE(stored) << stored.error().message();
  const SaveBehavior changed =
      *stored == SaveBehavior::discard ? SaveBehavior::save : SaveBehavior::discard;
  // Nothing waited for in between: the reads before the writes run beside each other, as do
  // those after them.
  WholeReads before = ask_whole_reads(*client_);
  auto recording = client_->create_capture_recording("Asked for between the reads", std::nullopt);
  auto input = client_->create_manual_input();
  auto behavior = client_->set_save_behavior(changed);
  WholeReads after = ask_whole_reads(*client_);
  // One live recording at a time: the write after them is a second manual input.
  auto second = client_->create_manual_input();
  WholeReads last = ask_whole_reads(*client_);

  ASSERT_TRUE(recording.result()) << recording.result().error().message();
  ASSERT_TRUE(input.result()) << input.result().error().message();
  ASSERT_TRUE(behavior.result()) << behavior.result().error().message();
  ASSERT_TRUE(second.result()) << second.result().error().message();
  struct Case {
    const char* name;
    WholeReads* reads;
    std::size_t recordings;
    std::size_t inputs;
    SaveBehavior behavior;
  };
  const Case kCases[] = {
      {"before the writes", &before, 0, 0, *stored},
      {"after the writes", &after, 1, 1, changed},
      {"after the second input", &last, 1, 2, changed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ReadCounts counts = counts_of(*c.reads);
    EXPECT_EQ(counts.recordings, c.recordings);
    EXPECT_EQ(counts.items, c.recordings);
    EXPECT_EQ(counts.inputs, c.inputs);
    auto read_behavior = c.reads->behavior.result();
    ASSERT_TRUE(read_behavior) << read_behavior.error().message();
    EXPECT_EQ(*read_behavior, c.behavior);
    for (const std::string& failure :
         {failure_text(c.reads->overview), failure_text(c.reads->activity),
          failure_text(c.reads->targets)}) {
      EXPECT_EQ(failure, "");
    }
  }
  const auto inputs = last.inputs.result();
  ASSERT_TRUE(inputs && inputs->size() == 2U);
  EXPECT_EQ((*inputs)[0].id, second.result()->id);
  EXPECT_EQ((*inputs)[1].id, input.result()->id);
}

TEST_F(EngineClientReads, ReadsQueuedBeforeAShutdownAnswerAndThoseAfterItFailAsClosed) {
  ASSERT_TRUE(client_->create_capture_recording("Listed", std::nullopt).result());
  WholeReads before = ask_whole_reads(*client_);
  // The shutdown's turn waits for the reads before it; it ends once the engine has begun to
  // close, so only the reads asked for once it has closed are sure to find it closed.
  client_->shutdown().waitForFinished();
  WholeReads after = ask_whole_reads(*client_);
  auto write_after = client_->set_save_behavior(SaveBehavior::save);

  const ReadCounts counts = counts_of(before);
  EXPECT_EQ(counts.recordings, 1U);
  EXPECT_EQ(counts.items, 1U);
  EXPECT_EQ(counts.inputs, 0U);
  for (const std::string& failure : {failure_text(before.behavior), failure_text(before.overview),
                                     failure_text(before.activity), failure_text(before.targets)}) {
    EXPECT_EQ(failure, "");
  }
  // Failing side by side, and the write behind them still has its turn.
  struct Failed {
    const char* name;
    std::optional<EngineFailure> failure;
  };
  const auto failure_of = [](auto future) -> std::optional<EngineFailure> {
    auto answer = future.result();
    if (answer) return std::nullopt;
    return answer.error();
  };
  const Failed kFailed[] = {
      {"items", failure_of(after.items)},       {"behavior", failure_of(after.behavior)},
      {"inputs", failure_of(after.inputs)},     {"overview", failure_of(after.overview)},
      {"activity", failure_of(after.activity)}, {"targets", failure_of(after.targets)},
      {"write", failure_of(write_after)},
  };
  for (const Failed& f : kFailed) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(f.failure);
    EXPECT_EQ(f.failure->kind(), EngineFailureKind::closed) << f.failure->message();
  }
  client_.reset();
}

}  // namespace
}  // namespace pellix::bridge
