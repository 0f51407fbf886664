/*
 * Turns engine, capture, codec and analysis failures into a headline with optional details. Each
 * `from` overload chooses a headline and a description, then hands both to `with_code`; only a
 * declined sharing request is built directly. An engine failure held inside a capture failure goes
 * through the engine overload first, so it gets the same headline either way. `with_code` settles
 * the details, so the replacement headline for discarded media and the wording lookups apply
 * whichever overload a failure came through.
 */
#include "models/presentation_issue.h"

#include "app/localization.h"
#include "models/on_device_failure_texts.h"
#include "models/screen_failure_texts.h"

namespace pellix::app {
namespace {

constexpr auto kRecoveryDiscarded = "media_recovery_discarded";

// A kind without a case here ends at the generic headline below the switch, so a new kind needs
// its own case to be told apart.
TextRef headline_of(bridge::EngineFailureKind kind) {
  using bridge::EngineFailureKind;
  switch (kind) {
    case EngineFailureKind::closed: return text_ref("App", "presentationIssue.engineClosed");
    case EngineFailureKind::not_found: return text_ref("App", "presentationIssue.notFound");
    case EngineFailureKind::invalid_input: return text_ref("App", "presentationIssue.invalidInput");
    case EngineFailureKind::invalid_state: return text_ref("App", "presentationIssue.invalidState");
    case EngineFailureKind::input_interrupted:
      return text_ref("Audio", "captureCoordinator.interrupted");
    case EngineFailureKind::storage: return text_ref("App", "presentationIssue.storage");
    case EngineFailureKind::codec: return text_ref("Media", "nativeMediaCodec.failed");
    case EngineFailureKind::analysis: return text_ref("AI", "analysisFailure.failed");
  }
  return text_ref("App", "presentationIssue.failed");
}

// What an on-device provider's failure says of itself: its message. A context limit or a cancel
// carries none, and its headline already says all there is, in the window's language.
QString description(const bridge::AnalysisFailure& failure) {
  using Kind = bridge::AnalysisFailure::Kind;
  switch (failure.kind) {
    case Kind::context_limit:
    case Kind::cancelled: return {};
    case Kind::unavailable:
    case Kind::failed: break;
  }
  return QString::fromStdString(failure.message);
}

}  // namespace

TextRef failed_headline() { return text_ref("App", "presentationIssue.failed"); }

PresentationIssue PresentationIssue::with_code(TextRef message, std::optional<QString> code) {
  if (!code) return {std::move(message), std::nullopt};
  // The code must match whole: a longer text that merely contains it keeps the caller's headline.
  // This comes before the lookups so that the bare code is not offered to them as a text to show.
  if (*code == QLatin1String(kRecoveryDiscarded)) {
    return {text_ref("Screen", "captureRetention.recoveryDiscarded"), std::nullopt};
  }
  if (code->isEmpty()) return {std::move(message), std::nullopt};
  const std::string text = code->toStdString();
  // The first lookup that knows the text wins, and `engine_message` takes what neither knows. The
  // details are fixed as a string here, while the headline stays a table reference.
  if (auto shown = on_device_failure_text(text, launch_language())) {
    return {std::move(message), std::move(*shown)};
  }
  if (auto shown = screen_failure_text(text, launch_language())) {
    return {std::move(message), std::move(*shown)};
  }
  return {std::move(message), QString::fromStdString(engine_message(text))};
}

PresentationIssue PresentationIssue::from(const bridge::EngineFailure& failure, TextRef fallback) {
  // The fallback is used only for a failure that carries no kind.
  TextRef headline = failure.kind() ? headline_of(*failure.kind()) : std::move(fallback);
  return with_code(std::move(headline), QString::fromStdString(failure.message()));
}

PresentationIssue PresentationIssue::from(const CaptureFailure& failure, TextRef fallback) {
  if (const auto* engine = std::get_if<bridge::EngineFailure>(&failure)) {
    return from(*engine, std::move(fallback));
  }
  // Said on its own: the refusal is the whole story, with nothing to add as details.
  if (is_sharing_declined(failure)) {
    return PresentationIssue{text_ref("Screen", "screenPermission.declined"), std::nullopt};
  }
  // A `CaptureError` replaces the caller's fallback with the interruption headline; the remaining
  // alternatives keep the fallback.
  if (std::holds_alternative<CaptureError>(failure)) {
    return with_code(text_ref("Audio", "captureCoordinator.interrupted"),
                     QString::fromStdString(description(failure)));
  }
  return with_code(std::move(fallback), QString::fromStdString(description(failure)));
}

PresentationIssue PresentationIssue::from(const bridge::CodecFailure& failure) {
  return with_code(text_ref("Media", failure.is_cancelled() ? "nativeMediaCodec.cancelled"
                                                            : "nativeMediaCodec.failed"),
                   QString::fromStdString(failure.message()));
}

PresentationIssue PresentationIssue::from(const bridge::AnalysisFailure& failure) {
  using Kind = bridge::AnalysisFailure::Kind;
  const char* key = "analysisFailure.failed";
  switch (failure.kind) {
    case Kind::unavailable: key = "analysisFailure.unavailable"; break;
    case Kind::failed: key = "analysisFailure.failed"; break;
    case Kind::context_limit: key = "analysisFailure.contextLimit"; break;
    case Kind::cancelled: key = "analysisFailure.cancelled"; break;
  }
  // For a context limit or a cancel the description is empty, which `with_code` turns into no
  // details, even if the failure held a message.
  return with_code(text_ref("AI", key), description(failure));
}

}  // namespace pellix::app
