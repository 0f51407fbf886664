// A live recording of speech, transcribed on PocketSphinx while it records, that runs until the
// crash test kills it. Arguments: the data directory and a WAV file of speech, which is fed
// again and again at the pace a microphone delivers it. Prints "recording <id>" once it
// records, "segments <n>" whenever the stored segments grow, and "lost" once the live
// transcription has stopped following the input (a machine too loaded for it to keep up).

#include <iostream>
#include <thread>

#include "analysis/analysis_service.h"
#include "engine/engine.h"
#include "platform/media/engine_codec_test_support.h"
#include "platform/speech/pocketsphinx_transcriber.h"
#include "platform/speech/speech_test_support.h"
#include "recording/recording_ops.h"
#include "recording/recordings.h"
#include "records/codec.h"
#include "storage/analysis_store.h"
#include "test_main/child_program.h"

namespace pellix::child_programs::speech_crash_child {

using namespace pellix;

int run(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto speech = platform::speech::testing::read_speech(argv[2]);
  if (!speech || speech->samples.empty()) return 3;
  engine::EngineConfig config;
  config.data_directory = argv[1];
  config.environment = records::AppEnvironment::local;
  auto engine = engine::Engine::open(config, platform::media::testing::engine_audio_codec(),
                                     platform::speech::testing::engine_transcriber());
  if (!engine) return 4;
  auto& state = *engine->state();
  auto settings = analysis::store::analysis_settings(*state.storage(), std::nullopt);
  settings->transcription_timing = records::TranscriptionTiming::Live;
  settings->language = records::RecognitionLanguage::English;
  if (!analysis::store::set_analysis_settings(*state.storage(), std::nullopt, *settings)) return 5;
  auto created = engine->create_recording("Crash");
  if (!created) return 6;
  if (!engine::set_source(state, created->id,
                          records::SourceState{records::AudioSource::Microphone, true, true, 1,
                                               "test", "Test"},
                          0)) {
    return 7;
  }
  std::cout << "recording " << created->id << std::endl;
  std::uint64_t reported = 0;
  bool lost = false;
  for (std::uint64_t sequence = 0;; ++sequence) {
    if (!platform::speech::testing::push_speech_step(state, created->id, *speech, sequence, true)) {
      return 8;
    }
    auto count = state.storage()->with_connection([](database::Connection& conn) {
      return storage::store_value<std::uint64_t>(conn, "SELECT count(*) FROM transcript_segments",
                                                 {});
    });
    if (count && *count > reported) {
      reported = *count;
      std::cout << "segments " << reported << std::endl;
    }
    if (!lost && sequence > 0 && !analysis::service_of(state)->live_transcription_active(created->id)) {
      lost = true;
      std::cout << "lost" << std::endl;
    }
    if (sequence % 100 == 99) {
      // Every ten seconds of audio, the run as stored, for a test that waits too long to say why.
      if (auto analysis = analysis::store::load_analysis(*state.storage(), created->id);
          analysis && analysis->transcription) {
        std::cout << "run " << records::write_json(*analysis->transcription) << std::endl;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace pellix::child_programs::speech_crash_child

PELLIX_CHILD_PROGRAM(speech_crash_child)
