/*
 * Feeds stored failure texts to capture_item_issue and checks the headline and details that come
 * back. The headline turns on whether the item is ready with a video path, and then on the cause
 * recognised in the text. Expected texts are resolved in the window's current language, while the
 * stored ones are fixed in English or Japanese or are raw engine words, so a match shows the
 * translation at work.
 */
#include "models/capture_item_issue.h"

#include <gtest/gtest.h>

#include "app/localization.h"

namespace pellix::app {
namespace {

// The video path only has to be present; capture_item_issue does not open the file.
bridge::CaptureItem item(bridge::ScreenState state, bool video, std::optional<std::string> error) {
  bridge::CaptureItem made;
  made.state = state;
  if (video) made.video_path = "/library/captures/c1/video.mp4";
  made.error = std::move(error);
  return made;
}

// Names its language outright, so it reproduces what a window in that language would have stored,
// whatever the current one is.
std::string japanese_text(const char* table, const char* key) {
  return resolve_text(text_ref(table, key), DisplayLanguage::japanese).toStdString();
}
std::string english_text(const char* table, const char* key) {
  return resolve_text(text_ref(table, key), DisplayLanguage::english).toStdString();
}

// A kept video that plays is never called unloadable: its note says why it ended early. A stored
// failure is shown in the window's language, whichever language (or whose words) stored it.
TEST(CaptureItemIssue, AVideoThatPlaysSaysItEndedEarlyAndStoredTextsSpeakTheWindowsLanguage) {
  using bridge::ScreenState;
  // Expected as details of the case that stored the English text, so under a Japanese window the
  // two differ.
  const QString disk_full = localized("Audio", "engineMessage.diskFull");
  const struct {
    const char* name;
    bridge::CaptureItem item;
    const char* headline;
    std::optional<QString> details;
  } cases[] = {
      {"sharing stopped, kept", item(ScreenState::ready, true, "Screen sharing was stopped"),
       "screenView.sharingEndedEarly", std::nullopt},
      {"the engine's full disk, kept",
       item(ScreenState::ready, true, "Storage failed: ライブラリのディスクに空きがありません"),
       "screenView.diskFilledEarly", std::nullopt},
      {"the full disk as the Japanese window said it, kept",
       item(ScreenState::ready, true, japanese_text("Audio", "engineMessage.diskFull")),
       "screenView.diskFilledEarly", std::nullopt},
      {"another cause, kept", item(ScreenState::ready, true, "boom"), "screenView.endedEarly",
       QString("boom")},
      {"the full disk as the English window said it, nothing kept",
       item(ScreenState::failed, false, english_text("Audio", "engineMessage.diskFull")),
       "screenView.failure", disk_full},
      {"sharing stopped, nothing kept",
       item(ScreenState::failed, false, "Screen sharing was stopped"), "screenView.failure",
       localized("Screen", "screenView.sharingStopped")},
      {"a video not yet saved", item(ScreenState::needs_recovery, true, "boom"),
       "screenView.failure", QString("boom")},
      {"unfinished media discarded", item(ScreenState::failed, false, "media_recovery_discarded"),
       "captureRetention.recoveryDiscarded", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto issue = capture_item_issue(c.item);
    // Ends the test on a missing issue, since the checks below dereference it.
    ASSERT_TRUE(issue) << c.name;
    EXPECT_EQ(issue->message, screen_text(c.headline)) << c.name;
    EXPECT_EQ(issue->details, c.details) << c.name;
    for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
      // The headline check above resolves the same key on both sides, so it could pass for a key
      // no table has. This one requires the key in both languages.
      EXPECT_TRUE(has_text("Screen", c.headline, language)) << c.name;
    }
  }
  // A ready item without a stored error has no issue at all.
  EXPECT_FALSE(capture_item_issue(item(bridge::ScreenState::ready, true, std::nullopt)));
  // If both languages had the same words, the sharing cases could not show which language was
  // used.
  EXPECT_NE(english_text("Screen", "screenView.sharingStopped"),
            japanese_text("Screen", "screenView.sharingStopped"));
}

}  // namespace
}  // namespace pellix::app
