#include "platform/speech/pocketsphinx_transcriber.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/speech/speech_audio.h"

namespace pellix::platform::speech {
namespace {

using AnalysisError = bridge::AnalysisFailure;
using bridge::RecognitionEvent;
template <class T>
using AnalysisCompletion = bridge::AnalysisDone<T>;

// Engine frames (48 kHz) per sample of the recognizer's 16 kHz stream.
constexpr std::uint64_t kFramesPerSample = 3;
// While live speech goes on, the hypothesis so far is reported every second of it.
constexpr std::uint64_t kLivePartialSamples = 16000;

std::string text_of(std::string_view text) { return std::string(text); }

}  // namespace

struct PocketSphinxTranscriber::Session {
  explicit Session(bridge::TranscriptionRequest r) : request(std::move(r)) {}

  const bridge::TranscriptionRequest request;
  bool live() const { return !request.audio_path.has_value(); }

  std::mutex mutex;
  std::condition_variable wake;
  // The one live chunk handed over and not yet taken, with its sender's completion.
  std::optional<bridge::RecognitionAudio> pending;  // guarded by mutex
  AnalysisCompletion<void> pending_done;            // guarded by mutex
  bool input_closed = false;                        // guarded by mutex
  bool cancelled = false;                           // guarded by mutex
  // Live frames accepted so far: also the start frame the next chunk must carry.
  std::uint64_t accepted_frames = 0;         // guarded by mutex
  std::vector<RecognitionEvent> events;      // guarded by mutex
  std::uint64_t sequence = 0;                // guarded by mutex
  std::uint64_t processed = 0;               // guarded by mutex
  bool finished = false;                     // guarded by mutex
  std::optional<std::string> failure;        // guarded by mutex
  bool thread_ended = false;                 // guarded by mutex
  std::vector<AnalysisCompletion<void>> cancel_waiters;  // guarded by mutex
};

struct PocketSphinxTranscriber::Shared {
  explicit Shared(SpeechModel m) : model(std::move(m)) {}
  const SpeechModel model;
  // Lock order: this mutex, then a session's.
  std::mutex mutex;
  std::condition_variable idle;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;  // guarded by mutex
  std::size_t running = 0;                                             // guarded by mutex

  std::shared_ptr<Session> find(const std::string& id) {
    std::lock_guard lock(mutex);
    const auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
  }
};

namespace {

using Session = PocketSphinxTranscriber::Session;
using Shared = PocketSphinxTranscriber::Shared;

// Records a failure unless the request was cancelled; a cancelled request reports nothing more.
void record_failure(Session& session, std::string text) {
  std::lock_guard lock(session.mutex);
  if (!session.cancelled && !session.failure) session.failure = std::move(text);
}

bool stopped(Session& session) {
  std::lock_guard lock(session.mutex);
  return session.cancelled || session.failure.has_value();
}

// Files a recognized utterance as an event. A result not yet final is replaced by later ones over
// the same frames as long as nobody polled it.
void collect(Session& session, const Utterance& utterance) {
  RecognitionEvent event;
  event.start_frame = utterance.start_sample * kFramesPerSample;
  event.end_frame = utterance.end_sample * kFramesPerSample;
  event.text = utterance.text;
  event.is_final = utterance.is_final;
  std::lock_guard lock(session.mutex);
  if (session.cancelled || session.failure) return;
  event.sequence = session.sequence++;
  std::erase_if(session.events, [&](const RecognitionEvent& old) {
    return !old.is_final && old.start_frame < event.end_frame &&
           event.start_frame < old.end_frame;
  });
  if (session.events.size() >= kMaxWaitingEvents) {
    session.failure = text_of(kResultsOverflowText);
    return;
  }
  session.processed = std::max(session.processed, event.end_frame);
  session.events.push_back(std::move(event));
}

std::expected<void, std::string> recognize_live(Session& session, SphinxRecognizer& recognizer,
                                                const UtteranceSink& sink) {
  auto resampler = SpeechResampler::create(kEngineRate);
  if (!resampler) return std::unexpected(resampler.error());
  std::vector<float> mono;
  std::vector<std::int16_t> samples;
  for (;;) {
    bridge::RecognitionAudio chunk;
    AnalysisCompletion<void> taken;
    {
      std::unique_lock lock(session.mutex);
      session.wake.wait(lock, [&] {
        return session.pending.has_value() || session.input_closed || session.cancelled;
      });
      if (session.cancelled) return {};
      if (!session.pending) break;
      chunk = std::move(*session.pending);
      session.pending.reset();
      taken = std::exchange(session.pending_done, nullptr);
    }
    // The sender waits until its chunk is taken: one chunk of back-pressure.
    if (taken) taken({});
    downmix(chunk.pcm_f32_le, chunk.channels, mono);
    samples.clear();
    if (auto done = resampler->process(mono, samples); !done) return done;
    if (auto done = recognizer.feed(samples, sink); !done) return done;
    if (stopped(session)) return {};
  }
  samples.clear();
  if (auto done = resampler->flush(samples); !done) return done;
  if (auto done = recognizer.feed(samples, sink); !done) return done;
  if (auto done = recognizer.finish(sink); !done) return done;
  std::lock_guard lock(session.mutex);
  session.processed = session.accepted_frames;
  return {};
}

// The file's length on the engine's clock (halves away from zero), read by decoding it whole:
// only the decoded samples say exactly how long it is, and decoding costs little beside
// recognizing.
std::expected<std::uint64_t, std::string> engine_length(Session& session) {
  auto reader = AudioFileReader::open(*session.request.audio_path);
  if (!reader) return std::unexpected(reader.error());
  std::uint64_t file_frames = 0;
  for (;;) {
    if (stopped(session)) return 0;
    auto block = (*reader)->next();
    if (!block) return std::unexpected(block.error());
    if (block->empty()) break;
    file_frames += block->size();
  }
  return static_cast<std::uint64_t>(
      std::llround(static_cast<double>(file_frames) * kEngineRate / (*reader)->sample_rate()));
}

// A file of another length than the recording fails before anything of it is recognized (or
// the recognizer even loaded): recognizing an hour of audio only to throw it away would keep
// the request busy for nothing.
std::expected<void, std::string> recognize_file(Session& session, const SpeechModel& model,
                                                const UtteranceSink& sink) {
  const auto engine_frames = engine_length(session);
  if (!engine_frames) return std::unexpected(engine_frames.error());
  if (stopped(session)) return {};
  const std::uint64_t expected = session.request.total_frames;
  if ((*engine_frames > expected ? *engine_frames - expected : expected - *engine_frames) > 1) {
    return std::unexpected(text_of(kDurationMismatchText));
  }
  auto recognizer = SphinxRecognizer::create(model, 0);
  if (!recognizer) return std::unexpected(recognizer.error());
  auto reader = AudioFileReader::open(*session.request.audio_path);
  if (!reader) return std::unexpected(reader.error());
  auto resampler = SpeechResampler::create((*reader)->sample_rate());
  if (!resampler) return std::unexpected(resampler.error());
  std::vector<std::int16_t> samples;
  for (;;) {
    if (stopped(session)) return {};
    auto block = (*reader)->next();
    if (!block) return std::unexpected(block.error());
    if (block->empty()) break;
    samples.clear();
    if (auto done = resampler->process(*block, samples); !done) return done;
    if (auto done = (*recognizer)->feed(samples, sink); !done) return done;
  }
  samples.clear();
  if (auto done = resampler->flush(samples); !done) return done;
  if (auto done = (*recognizer)->feed(samples, sink); !done) return done;
  if (auto done = (*recognizer)->finish(sink); !done) return done;
  std::lock_guard lock(session.mutex);
  session.processed = expected;
  return {};
}

void run_session(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Session>& session) {
  const UtteranceSink sink = [&](Utterance utterance) { collect(*session, utterance); };
  if (session->live()) {
    auto recognizer = SphinxRecognizer::create(shared->model, kLivePartialSamples);
    auto done = recognizer ? recognize_live(*session, **recognizer, sink)
                           : std::expected<void, std::string>(std::unexpected(recognizer.error()));
    if (!done) record_failure(*session, done.error());
  } else if (auto done = recognize_file(*session, shared->model, sink); !done) {
    record_failure(*session, done.error());
  }
  // Both forms free their decoder before the thread reports.
  std::vector<AnalysisCompletion<void>> waiters;
  AnalysisCompletion<void> pending_done;
  {
    std::lock_guard shared_lock(shared->mutex);
    std::lock_guard lock(session->mutex);
    session->finished = true;
    session->thread_ended = true;
    if (session->cancelled) {
      if (const auto it = shared->sessions.find(session->request.request_id);
          it != shared->sessions.end() && it->second == session) {
        shared->sessions.erase(it);
      }
      waiters = std::exchange(session->cancel_waiters, {});
      session->events.clear();
    }
    pending_done = std::exchange(session->pending_done, nullptr);
  }
  if (pending_done) pending_done(std::unexpected(AnalysisError::cancelled()));
  for (auto& waiter : waiters) waiter({});
  std::lock_guard shared_lock(shared->mutex);
  --shared->running;
  shared->idle.notify_all();
}

}  // namespace

PocketSphinxTranscriber::PocketSphinxTranscriber(SpeechModel model)
    : shared_(std::make_shared<Shared>(std::move(model))) {}

PocketSphinxTranscriber::~PocketSphinxTranscriber() {
  std::vector<AnalysisCompletion<void>> dropped;
  std::unique_lock shared_lock(shared_->mutex);
  for (auto& [id, session] : shared_->sessions) {
    std::lock_guard lock(session->mutex);
    session->cancelled = true;
    session->pending.reset();
    if (session->pending_done) dropped.push_back(std::exchange(session->pending_done, nullptr));
    session->wake.notify_all();
  }
  shared_lock.unlock();
  for (auto& done : dropped) done(std::unexpected(AnalysisError::cancelled()));
  shared_lock.lock();
  shared_->idle.wait(shared_lock, [&] { return shared_->running == 0; });
}

void PocketSphinxTranscriber::start(bridge::TranscriptionRequest request,
                                    AnalysisCompletion<void> done) {
  // No model for another language exists for this recognizer: waiting for a setup would be
  // waiting for ever, so the request fails for good.
  if (request.language != bridge::RecognitionLanguage::english) {
    done(std::unexpected(AnalysisError::failed(text_of(kUnsupportedLanguageText))));
    return;
  }
  if (!shared_->model.installed()) {
    done(std::unexpected(AnalysisError::unavailable(text_of(kModelMissingText))));
    return;
  }
  auto session = std::make_shared<Session>(request);
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->sessions.emplace(request.request_id, session).second) {
      done(std::unexpected(AnalysisError::failed(text_of(kDuplicateRequestText))));
      return;
    }
    ++shared_->running;
  }
  std::thread([shared = shared_, session] { run_session(shared, session); }).detach();
  done({});
}

void PocketSphinxTranscriber::append(bridge::RecognitionAudio audio,
                                     AnalysisCompletion<void> done) {
  const auto session = shared_->find(audio.request_id);
  if (!session) {
    done(std::unexpected(AnalysisError::cancelled()));
    return;
  }
  std::unique_lock lock(session->mutex);
  if (session->cancelled || session->finished || session->input_closed) {
    lock.unlock();
    done(std::unexpected(AnalysisError::cancelled()));
    return;
  }
  const std::size_t width = std::size_t{audio.channels} * sizeof(float);
  if (audio.start_frame != session->accepted_frames ||
      (audio.channels != 1 && audio.channels != 2) || audio.pcm_f32_le.size() % width != 0 ||
      audio.pcm_f32_le.size() > width * kMaxLiveFrames) {
    lock.unlock();
    done(std::unexpected(AnalysisError::failed(text_of(kInvalidLiveAudioText))));
    return;
  }
  // A refused chunk still moves the timeline on: its frames are gone for good.
  session->accepted_frames += audio.pcm_f32_le.size() / width;
  if (session->pending) {
    lock.unlock();
    done(std::unexpected(AnalysisError::failed(text_of(kLiveQueueFullText))));
    return;
  }
  session->pending = std::move(audio);
  session->pending_done = std::move(done);
  session->wake.notify_all();
}

void PocketSphinxTranscriber::poll(std::string request_id,
                                   AnalysisCompletion<bridge::RecognitionUpdate> done) {
  const auto session = shared_->find(request_id);
  if (!session) {
    done(std::unexpected(AnalysisError::cancelled()));
    return;
  }
  bridge::RecognitionUpdate update;
  {
    std::lock_guard lock(session->mutex);
    if (session->failure) {
      const std::string failure = *session->failure;
      done(std::unexpected(AnalysisError::failed(failure)));
      return;
    }
    update.events.swap(session->events);
    update.processed_frames = session->processed;
    update.finished = session->finished;
  }
  done(std::move(update));
}

void PocketSphinxTranscriber::finish_input(std::string request_id,
                                           AnalysisCompletion<void> done) {
  const auto session = shared_->find(request_id);
  if (!session) {
    done(std::unexpected(AnalysisError::cancelled()));
    return;
  }
  AnalysisCompletion<void> dropped;
  {
    std::lock_guard lock(session->mutex);
    session->input_closed = true;
    session->pending.reset();
    dropped = std::exchange(session->pending_done, nullptr);
    session->wake.notify_all();
  }
  if (dropped) dropped(std::unexpected(AnalysisError::cancelled()));
  done({});
}

void PocketSphinxTranscriber::cancel(std::string request_id, AnalysisCompletion<void> done) {
  AnalysisCompletion<void> dropped;
  bool answer_now = true;
  {
    std::lock_guard shared_lock(shared_->mutex);
    // Without a session there is nothing to stop: a second cancel answers as the first did.
    if (const auto it = shared_->sessions.find(request_id); it != shared_->sessions.end()) {
      const auto session = it->second;
      std::lock_guard lock(session->mutex);
      session->cancelled = true;
      session->pending.reset();
      dropped = std::exchange(session->pending_done, nullptr);
      session->events.clear();
      if (session->thread_ended) {
        shared_->sessions.erase(it);
      } else {
        // Answered by the session's thread once it has stopped.
        session->cancel_waiters.push_back(std::move(done));
        answer_now = false;
        session->wake.notify_all();
      }
    }
  }
  if (dropped) dropped(std::unexpected(AnalysisError::cancelled()));
  if (answer_now) done({});
}

}  // namespace pellix::platform::speech
