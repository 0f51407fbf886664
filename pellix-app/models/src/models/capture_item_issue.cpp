#include "models/capture_item_issue.h"

#include <array>
#include <string>
#include <string_view>

#include "app/localization.h"
#include "platform/screen/pipewire_stream.h"

namespace pellix::app {

namespace {

constexpr std::string_view kSharingStoppedKey = "screenView.sharingStopped";
constexpr std::string_view kDiskFullKey = "engineMessage.diskFull";

// The text a stored failure stands for: the engine's own words, the screen stream's, or one of
// the window's engine messages as either language wrote it when it was stored.
std::optional<TextRef> stored_text(const QString& stored) {
  const std::string text = stored.toStdString();
  if (auto known = known_engine_text(text)) return known;
  if (text.find(platform::screen::kSharingEndedText) != std::string::npos) {
    return text_ref("Screen", QString::fromUtf8(kSharingStoppedKey.data()));
  }
  const std::array<DisplayLanguage, 2> languages = {DisplayLanguage::english,
                                                    DisplayLanguage::japanese};
  for (const DisplayLanguage language : languages) {
    for (const QString& key : table_keys("Audio", language)) {
      if (!key.startsWith(QLatin1String("engineMessage."))) continue;
      TextRef ref = text_ref("Audio", key);
      if (resolve_text(ref, language) == stored) return ref;
    }
    TextRef sharing = text_ref("Screen", QString::fromUtf8(kSharingStoppedKey.data()));
    if (resolve_text(sharing, language) == stored) return sharing;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PresentationIssue> capture_item_issue(const bridge::CaptureItem& item) {
  if (!item.error || item.error->empty()) return std::nullopt;
  const QString stored = QString::fromStdString(*item.error);
  const std::optional<TextRef> cause = stored_text(stored);
  const bool plays = item.state == bridge::ScreenState::ready && item.video_path.has_value();
  // Any other text (a codec's, an on-device recognizer's, the discarded media's code) is read as
  // every issue reads an engine code.
  const auto said = [&](const char* headline) {
    return cause ? PresentationIssue{screen_text(headline), localized(*cause)}
                 : PresentationIssue::with_code(screen_text(headline), stored);
  };
  if (!plays) return said("screenView.failure");
  if (cause && cause->key == QLatin1String(kSharingStoppedKey.data())) {
    return PresentationIssue{screen_text("screenView.sharingEndedEarly"), std::nullopt};
  }
  if (cause && cause->key == QLatin1String(kDiskFullKey.data())) {
    return PresentationIssue{screen_text("screenView.diskFilledEarly"), std::nullopt};
  }
  return said("screenView.endedEarly");
}

}  // namespace pellix::app
