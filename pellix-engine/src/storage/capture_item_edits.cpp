/*
 * Builds the closures that change a capture item in memory. Each holds its arguments by value and
 * copies them into the item, so it depends on nothing of its maker's once built. The closures
 * store nothing and leave the revision alone: store::update_item() loads the item, runs the edit,
 * raises the revision and writes the body. The edits that settle a job's outcome share settle(),
 * which sets state and error together.
 */
#include "storage/capture_item_edits.h"
#include "core/domain/frame_rate.h"

#include <utility>

#include "storage/capture_failure_text.h"

namespace pellix::capture::edits {
namespace {

using records::CaptureItem;
using records::MediaRetentionState;
using records::ScreenState;

// 128 bits wide so that the product in frames_to_ns() cannot wrap: in 64 bits it would from about
// 18.4 billion frames, some 106 hours at 48 kHz.
constexpr unsigned __int128 kNanosPerSecond = 1'000'000'000;
constexpr unsigned __int128 kFramesPerSecond = domain::kFrameRate;

// On success an earlier error stays unless the flag asks to clear it, so a finished capture can be
// ready and still show what went wrong on the way.
void settle(CaptureItem& item, const Outcome& outcome, bool clear_error_on_success) {
  if (!outcome) {
    item.state = ScreenState::ready;
    if (clear_error_on_success) item.error.reset();
  } else {
    item.state = ScreenState::failed;
    item.error = failure_text(*outcome);
  }
}

}  // namespace

// 48000 frames give 1000000000 ns, and a single frame gives 20833, its fraction dropped.
std::uint64_t frames_to_ns(std::uint64_t frames) {
  return static_cast<std::uint64_t>(frames * kNanosPerSecond / kFramesPerSecond);
}

ItemEdit set_video(std::string path, std::uint64_t duration_ns, bool recovered) {
  return [path = std::move(path), duration_ns, recovered](CaptureItem& item) {
    item.video_path = path;
    item.duration_ns = duration_ns;
    item.recovered = recovered;
  };
}

ItemEdit set_latest_source(std::string source_id) {
  return [id = std::move(source_id)](CaptureItem& item) { item.latest_source_id = id; };
}

// The item's state must be settled before this runs: with `save`, a ready item's media becomes
// saved, but a failed one's waits for a decision. Media already decided on is left alone, so a
// second run changes nothing more.
ItemEdit settle_retention() {
  return [](CaptureItem& item) {
    item.retention = records::RetentionState::saved;
    if (item.media_retention != MediaRetentionState::temporary) return;
    switch (item.save_behavior) {
      case records::SaveBehavior::save:
        item.media_retention = item.state == ScreenState::ready
                                   ? MediaRetentionState::saved
                                   : MediaRetentionState::awaiting_decision;
        break;
      case records::SaveBehavior::discard:
        item.media_retention = MediaRetentionState::discard_pending;
        break;
      case records::SaveBehavior::ask:
        item.media_retention = MediaRetentionState::awaiting_decision;
        break;
    }
  };
}

ItemEdit set_image_path(std::string path) {
  return [path = std::move(path)](CaptureItem& item) { item.image_path = path; };
}

ItemEdit set_settings(records::ScreenSettings settings) {
  return [settings = std::move(settings)](CaptureItem& item) { item.settings = settings; };
}

ItemEdit fail_encoder_unavailable() { return fail_encoding(std::string(kVideoEncoderUnavailableText)); }

// The given error replaces the stored one even when it is none, which clears it; mark_finalizing()
// keeps both error and duration.
ItemEdit enter_finalizing(std::uint64_t duration_ns, std::optional<std::string> error) {
  return [duration_ns, error = std::move(error)](CaptureItem& item) {
    item.state = ScreenState::finalizing;
    item.duration_ns = duration_ns;
    item.error = error;
  };
}

ItemEdit mark_finalizing() {
  return [](CaptureItem& item) { item.state = ScreenState::finalizing; };
}

// Overwrites the media retention whatever it was, so even an item set to save by itself waits for
// a decision after this failure.
ItemEdit fail_encoding(std::string failure_text) {
  return [text = std::move(failure_text)](CaptureItem& item) {
    item.state = ScreenState::failed;
    item.media_retention = MediaRetentionState::awaiting_decision;
    item.error = text;
  };
}

ItemEdit set_duration(std::uint64_t duration_ns) {
  return [duration_ns](CaptureItem& item) { item.duration_ns = duration_ns; };
}

ItemEdit settle_outcome(Outcome outcome) {
  return [outcome = std::move(outcome)](CaptureItem& item) { settle(item, outcome, false); };
}

// The text is taken while the edit is built, so `error` need not outlive this call.
ItemEdit set_media_error(const engine::EngineError& error) {
  return [text = error.text()](CaptureItem& item) { item.media_error = text; };
}

// The document belongs to the old target, so it is dropped as the epoch goes up: an item at epoch
// 1 moves to 2 with no document.
ItemEdit change_target(records::ScreenTarget target) {
  return [target = std::move(target)](CaptureItem& item) {
    item.target = target;
    item.epoch += 1;
    item.document_id.reset();
  };
}

ItemEdit mark_interrupted() {
  return [](CaptureItem& item) {
    item.state = ScreenState::needs_recovery;
    item.error = std::string(kInterruptedText);
  };
}

ItemEdit note_cleanup_failure(const engine::EngineError& error) {
  return [text = std::string(kCleanupFailedPrefix) + error.text()](CaptureItem& item) {
    if (!item.error) item.error = text;
  };
}

ItemEdit reset_template() {
  return [](CaptureItem& item) { item.settings.template_id = std::string(kGeneralTemplateId); };
}

ItemEdit sync_from_recording(records::RecordingState state, std::uint64_t frames,
                             std::optional<std::string> error) {
  return [state, frames, error = std::move(error)](CaptureItem& item) {
    item.state = state == records::RecordingState::Ready ? ScreenState::ready : ScreenState::failed;
    item.duration_ns = frames_to_ns(frames);
    if (error) item.error = error;
  };
}

// Success clears the error here, unlike in settle_outcome(): the item may still carry the text
// mark_interrupted() gave it, which would be untrue of a recovered capture.
ItemEdit settle_recovery(Outcome outcome) {
  return [outcome = std::move(outcome)](CaptureItem& item) {
    settle(item, outcome, true);
    item.recovered = true;
  };
}

ItemEdit settle_screenshot_recovery(std::optional<std::string> image_path) {
  return [image_path = std::move(image_path)](CaptureItem& item) {
    if (image_path) {
      item.image_path = image_path;
      item.state = ScreenState::ready;
      item.error.reset();
    } else {
      item.state = ScreenState::failed;
      item.error = std::string(kScreenshotNotSavedText);
    }
    item.recovered = true;
  };
}

ItemEdit clear_media_error() {
  return [](CaptureItem& item) { item.media_error.reset(); };
}

ItemEdit mark_failed() {
  return [](CaptureItem& item) { item.state = ScreenState::failed; };
}

// Leaves the error as it is, where mark_interrupted() also writes one and does not look at the
// state first.
ItemEdit interrupt_open() {
  return [](CaptureItem& item) {
    if (item.state == ScreenState::capturing || item.state == ScreenState::finalizing) {
      item.state = ScreenState::needs_recovery;
    }
  };
}

}  // namespace pellix::capture::edits
