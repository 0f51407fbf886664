/*
 * Maps enum values to text references in the "Screen" table, without resolving them to a language.
 * The title() overloads are told apart by their argument type, and they share screen_label() so
 * that the table's name stands in one place. Two values of different enums never share a key here.
 */
#include "models/screen_labels.h"

namespace pellix::app {
namespace {

TextRef screen_label(const char* key) {
  return text_ref(QStringLiteral("Screen"), QLatin1String(key));
}

}  // namespace

TextRef title(records::AvailabilityState state) {
  switch (state) {
    // The available state reads as idle: nothing waits for setup or for the provider.
    case records::AvailabilityState::available:
      return screen_label("aiStatus.idle");
    case records::AvailabilityState::needs_setup:
      return screen_label("aiStatus.needsSetup");
    case records::AvailabilityState::unsupported:
      return screen_label("aiStatus.unsupported");
    case records::AvailabilityState::temporarily_unavailable:
      return screen_label("aiStatus.temporary");
  }
  // Reached only by a value outside the enumerators, such as a number cast to the enum; it then
  // reads as unsupported. Leaving out a default case lets compilers warn when a new enumerator has
  // no label.
  return screen_label("aiStatus.unsupported");
}

TextRef title(records::AIKind kind) {
  switch (kind) {
    case records::AIKind::transcription:
      return screen_label("aiStatus.transcription");
    case records::AIKind::recognition:
      return screen_label("aiStatus.recognition");
    case records::AIKind::translation:
      return screen_label("aiStatus.translation");
    case records::AIKind::summary:
      return screen_label("aiStatus.summary");
  }
  return screen_label("aiStatus.summary");
}

TextRef title(bridge::SaveBehavior behavior) {
  switch (behavior) {
    case bridge::SaveBehavior::save:
      return screen_label("saveBehavior.save");
    case bridge::SaveBehavior::discard:
      return screen_label("saveBehavior.discard");
    case bridge::SaveBehavior::ask:
      return screen_label("saveBehavior.ask");
  }
  // An out-of-range value reads as "ask", not as saving or discarding.
  return screen_label("saveBehavior.ask");
}

TextRef title(bridge::ScreenAudio audio) {
  switch (audio) {
    case bridge::ScreenAudio::none:
      return screen_label("screenControls.none");
    case bridge::ScreenAudio::microphone:
      return screen_label("screenControls.microphone");
    case bridge::ScreenAudio::system:
      return screen_label("screenControls.system");
    case bridge::ScreenAudio::both:
      return screen_label("screenControls.both");
  }
  return screen_label("screenControls.none");
}

}  // namespace pellix::app
