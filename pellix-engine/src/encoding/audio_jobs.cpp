#include "encoding/audio_jobs.h"

#include <optional>
#include <utility>

#include "recording/recording_capture.h"
#include "encoding/encoding_recovery_job.h"
#include "recording/recordings.h"
#include "recording/ingest.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "storage/read_only_library.h"
#include "timeline/live_timeline.h"

namespace pellix::encoding {

namespace {

using engine::EngineError;
using Status = std::expected<void, EngineError>;

// The ingest of the recording's input, on its own task so that it runs beside the encoding. Its
// outcome goes to the encoding; `ended` tells the job body the task is over.
asio::awaitable<void> ingest_task(std::shared_ptr<engine::EngineState> engine, std::string id,
                                  std::shared_ptr<recording::RecordingInput> input,
                                  std::shared_ptr<recording::InputReceiver> receiver,
                                  runtime::OneshotSender<Status> outcome,
                                  runtime::OneshotSender<bool> ended) {
  timeline::Timeline timeline;
  // A journaled block is the recording's audio from then on: its end becomes the duration, so a
  // save assembles exactly what was journaled.
  ingest::BlockSink journal = ingest::journal_sink(*engine->storage(), id);
  ingest::BlockSink sink = [engine, id, journal = std::move(journal)](
                               const journal::PcmBlock& block) -> Status {
    if (auto kept = journal(block); !kept) return kept;
    auto settled = engine::settle_recording(
        *engine, id, engine::settle::IngestedDuration{block.start_frame + block.frame_count()});
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (engine->analysis.recordings) engine->analysis.recordings->feed_live_audio(id, block);
    return {};
  };
  // A failure of the ingest (a clock or chunk the input could not tell was broken, a journal
  // write, an encoder that fell behind) stops the recording as an interruption does: the reason
  // is stored, the input closed, and what was journaled before it is saved.
  ingest::FailureHook interrupt = [engine, id](const EngineError& error) {
    engine::interrupt_input(
        *engine, id, storage::on_read_only_library(error, engine->storage()->data_dir()).text());
  };
  auto ingesting =
      ingest::run_ingest(*engine, *input, *receiver, timeline, std::move(sink), std::move(interrupt));
  co_await std::move(ingesting);
  if (engine->analysis.recordings) engine->analysis.recordings->close_live_input(id);
  outcome.send(Status{});
  ended.send(true);
}

}  // namespace

asio::awaitable<jobs::JobResult> audio_capture_job(jobs::request::AudioCapture request,
                                                   std::shared_ptr<engine::EngineState> engine,
                                                   jobs::JobContext context) {
  // Held until the body ends: nobody may remove or discard the media meanwhile.
  std::shared_ptr<media::MediaClaim> claim = std::move(request.claim);
  if (!request.input || !request.receiver) {
    co_return std::unexpected(EngineError::InvalidState{std::string(kNoCaptureInputText)});
  }
  auto [outcome_sender, outcome] = runtime::make_oneshot<Status>();
  auto [ended_sender, ended] = runtime::make_oneshot<bool>();
  runtime::spawn_detached(engine->executor(),
                          ingest_task(engine, request.recording_id, request.input, request.receiver,
                                      std::move(outcome_sender), std::move(ended_sender)));
  std::weak_ptr<engine::EngineState> weak = engine;
  auto encoding = live_encoding_job(request.recording_id, weak, request.input, context.handle,
                                    std::move(outcome));
  co_await std::move(encoding);
  auto ingest_end = ended.recv();
  co_await std::move(ingest_end);
  // A recording that belongs to a capture item hands its outcome on to the item, whatever it was;
  // an item whose save decision could not be stored fails the job.
  auto settling = capture::settle_recording_capture(engine, request.recording_id, context.handle);
  auto settled = co_await std::move(settling);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  co_return jobs::JobOutput{};
}

asio::awaitable<jobs::JobResult> recover_audio_job(jobs::request::RecoverAudio request,
                                                   std::shared_ptr<engine::EngineState> engine,
                                                   jobs::JobContext context) {
  if (!request.input) {
    co_return std::unexpected(EngineError::InvalidState{std::string(kNoCaptureInputText)});
  }
  std::weak_ptr<engine::EngineState> weak = engine;
  auto recovery = encoding_recovery_job(request.recording_id, weak, request.input, context.handle,
                                        EncodingMode::kFinalize);
  co_await std::move(recovery);
  auto settling = capture::settle_recording_capture(engine, request.recording_id, context.handle);
  auto settled = co_await std::move(settling);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  auto snapshot = engine::active_recording(*engine, request.recording_id);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  co_return jobs::JobOutput{std::move(*snapshot)};
}

}  // namespace pellix::encoding
