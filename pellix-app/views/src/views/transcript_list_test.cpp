// The transcript tab's list while a run is heard: a change of the live draft's words keeps the
// rows and lays out the draft's alone, and the stamps are reached by Tab in the order the rows
// show, however the rows came.

#include "views/transcript_list.h"

#include <gtest/gtest.h>

#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <algorithm>
#include <string>
#include <vector>

#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

// Each segment lasts 48'000 frames and starts where the one for the previous second ends: second 3
// gives 144'000 to 192'000. The cast comes before the multiplication, so the product is worked out
// in 64 bits. All segments share one source, which matters for drafts, whose rows are kept by
// source and place.
bridge::TranscriptSegment transcript_list_segment(std::string id, int second, std::string text,
                                                  bool is_final) {
  const auto start = static_cast<std::uint64_t>(second) * 48'000;
  return {std::move(id), bridge::AudioSource::microphone, start, start + 48'000, std::move(text),
          is_final};
}

// A page with a larger `finals` repeats the earlier ids and adds new ones after them, so the list
// can keep the rows it has. The run id is the same in every page: a second call is an update of
// the shown list, not the start of another.
bridge::TranscriptPage transcript_list_page(int finals, const std::string& draft_id,
                                            const std::string& draft_words) {
  bridge::TranscriptPage page;
  page.run_id = "run";
  for (int line = 0; line < finals; ++line) {
    page.segments.push_back(transcript_list_segment(
        "final-" + std::to_string(line), line,
        "Line " + std::to_string(line) + " of what was said, long enough to wrap in a narrow list.",
        true));
  }
  // With 12 finals, at seconds 0 to 11, the draft starts at second 12, right after the last of
  // them.
  page.drafts.push_back(transcript_list_segment(draft_id, finals, draft_words, false));
  page.total = static_cast<std::uint64_t>(finals);
  return page;
}

// Counts the layouts and resizes a widget is put through.
class TranscriptListLayouts final : public QObject {
 public:
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize) ++count;
    // False lets the event go on to the widget, so counting does not change the layout it watches.
    return false;
  }
};

QLabel* transcript_list_draft_text(TranscriptList& list) {
  auto* row = list.widget()->findChild<QWidget*>("transcriptDraft");
  return row ? row->findChild<QLabel*>("segmentText") : nullptr;
}

TEST(TranscriptList, ADraftsNewWordsKeepEveryRowAndLayOutTheDraftsAlone) {
  testing::application();
  TranscriptList list(DisplayLanguage::english);
  list.resize(420, 300);
  list.show();
  list.show_page(transcript_list_page(12, "request:1", "and the next"), true, true, 13);
  // The first layout has to be over before the filters go in below, or its events would be counted
  // too.
  testing::spin(std::chrono::milliseconds(100));

  // A row deletes its widget when it goes, which clears the QPointer: a null here later means the
  // row was not kept.
  std::vector<QPointer<QWidget>> finals;
  for (QWidget* row : list.widget()->findChildren<QWidget*>("transcriptSegment")) {
    finals.emplace_back(row);
  }
  ASSERT_EQ(finals.size(), 12u);
  const QPointer<QWidget> draft = list.widget()->findChild<QWidget*>("transcriptDraft");
  ASSERT_TRUE(draft);
  auto* final_column = list.widget()->findChild<QWidget*>("transcriptFinals");
  ASSERT_TRUE(final_column);
  TranscriptListLayouts layouts;
  final_column->installEventFilter(&layouts);
  for (const auto& row : finals) row->installEventFilter(&layouts);

  // The recognizer says the draft anew, under a new id, with words enough for more lines.
  const std::string words =
      "and the next thing we talked about was the budget for the spring, the schedule of the "
      "move and who writes to the board";
  // The draft's id changes, but it is still the first draft of its source, so its row key stays
  // the same and the row is found again.
  list.show_page(transcript_list_page(12, "request:2", words), true, true, 13);
  testing::spin(std::chrono::milliseconds(100));

  for (const auto& row : finals) EXPECT_TRUE(row) << "a final segment's row was made anew";
  EXPECT_TRUE(draft) << "the draft's row was made anew";
  QLabel* text = transcript_list_draft_text(list);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text().toStdString(), words);
  EXPECT_GE(text->height(), text->heightForWidth(text->width())) << "the new words are cut off";
  EXPECT_EQ(layouts.count, 0) << "the final segments were laid out again";
}

TEST(TranscriptList, TabReachesTheStampsInTheOrderTheRowsShow) {
  testing::application();
  TranscriptList list(DisplayLanguage::english);
  list.resize(420, 300);
  list.show();
  list.show_page(transcript_list_page(2, "request:1", "and the next"), true, true, 13);
  // The draft is said final and a new draft goes on below it.
  list.show_page(transcript_list_page(3, "request:2", "thing we"), true, true, 13);
  // Each of these updates makes a final's row after the draft's row already exists, so the order
  // of creation alone would put the new stamp behind the draft's in the focus chain.
  list.show_page(transcript_list_page(4, "request:3", "talked about"), true, true, 13);
  testing::spin(std::chrono::milliseconds(100));

  std::vector<QPushButton*> shown;
  for (QWidget* row : list.widget()->findChildren<QWidget*>("transcriptSegment")) {
    shown.push_back(row->findChild<QPushButton*>("segmentTime"));
  }
  // findChildren goes by parentage, so the finals are sorted by where they stand on screen.
  std::sort(shown.begin(), shown.end(), [](QPushButton* a, QPushButton* b) {
    return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y();
  });
  // The draft needs no sorting, as the drafts' column lies below the finals'.
  shown.push_back(list.widget()
                      ->findChild<QWidget*>("transcriptDraft")
                      ->findChild<QPushButton*>("segmentTime"));
  ASSERT_EQ(shown.size(), 5u);

  std::vector<QPushButton*> tabbed;
  QWidget* at = shown.front();
  // The focus chain is a ring that also holds widgets other than stamps, hence the check of the
  // name; the limit of 200 steps ends the walk if too few stamps turn up.
  for (std::size_t step = 0; step < 200 && tabbed.size() < shown.size(); ++step) {
    if (auto* stamp = qobject_cast<QPushButton*>(at);
        stamp && stamp->objectName() == "segmentTime") {
      tabbed.push_back(stamp);
    }
    at = at->nextInFocusChain();
  }
  EXPECT_EQ(tabbed, shown);
}

}  // namespace
}  // namespace pellix::app
