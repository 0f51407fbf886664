// The question whether a capture's media is kept: its sheet and the alert at quit over a library
// model alone, and in the window over the real engine, as a recording is saved, after the
// composer closes on a submission, and what a discard leaves of a recording.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "models/app_model.h"
#include "views/capture_retention_views.h"
#include "views/capture_sidebar.h"
#include "views/main_window.h"
#include "views/testing/sidebar_delete.h"
#include "views/testing/window_application.h"
#include "views/testing/window_test.h"
#include "views/text.h"

namespace pellix::app {
namespace {

namespace fs = std::filesystem;

using testing::application;
using testing::spin_until;
using testing::WindowTest;

// The composer, once the model closes it on a submission, holds back no question: a capture put
// off before it opened is asked about again from the banner's review button.
TEST_F(WindowTest, AfterTheComposerIsClosedOnASubmissionTheReviewButtonAsksAgain) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_started(window, model);
  const std::string id = record_once(window, model);
  ASSERT_TRUE(spin_until([&] { return question(window) != nullptr; }));
  question(window)->findChild<QPushButton*>("captureRetentionLater")->click();
  ASSERT_TRUE(spin_until([&] { return question(window) == nullptr; }));
  ASSERT_EQ(model.workspace().selected_recording_id(), id);
  model.present_analysis_composer(id, "Recording", AIKind::summary, true);
  QDialog* composer = nullptr;
  ASSERT_TRUE(spin_until([&] {
    composer = window.findChild<QDialog*>("analysisComposer");
    return composer && composer->isVisible();
  }));
  // What a submission does once the engine took the analysis.
  model.workspace().set_modal(std::nullopt);
  ASSERT_TRUE(spin_until([&] {
    auto* open = window.findChild<QDialog*>("analysisComposer");
    return !open || !open->isVisible();
  }));
  auto* review = find<QPushButton>(window, "captureReviewButton");
  ASSERT_TRUE(spin_until([&] { return review->isVisible() && review->isEnabled(); }));
  QTest::mouseClick(review, Qt::LeftButton);
  ASSERT_TRUE(spin_until([&] { return question(window) != nullptr; }));
  EXPECT_EQ(model.library().decision()->id, id);
  question(window)->findChild<QPushButton*>("captureRetentionSave")->click();
  EXPECT_TRUE(
      spin_until([&] { return media_of(model, id) == bridge::MediaRetentionState::saved; }));
}

// With the save behaviour "ask" the question comes as soon as a recording is saved. Return keeps,
// whichever button has the focus; only the Discard button discards, and the recording's row and
// page then say its media is gone instead of showing a length and Play.
TEST_F(WindowTest, TheQuestionComesAfterStopReturnKeepsAndOnlyDiscardDiscards) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_started(window, model);
  ASSERT_EQ(model.library().save_behavior(), bridge::SaveBehavior::ask);
  std::string kept;
  for (const char* focused : {"captureRetentionDiscard", "captureRetentionLater"}) {
    const std::string id = kept = record_once(window, model);
    ASSERT_TRUE(spin_until([&] { return question(window) != nullptr; })) << focused;
    QDialog* sheet = question(window);
    ASSERT_TRUE(model.library().decision());
    EXPECT_EQ(model.library().decision()->id, id);
    auto* button = sheet->findChild<QPushButton*>(focused);
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Return);
    ASSERT_TRUE(spin_until([&] {
      return media_of(model, id) == bridge::MediaRetentionState::saved;
    })) << focused;
    ASSERT_TRUE(spin_until([&] { return question(window) == nullptr; }));
  }
  screenshot(window, "kept");

  const std::string gone = record_once(window, model);
  ASSERT_TRUE(spin_until([&] { return question(window) != nullptr; }));
  screenshot(window, "question");
  QTest::mouseClick(question(window)->findChild<QPushButton*>("captureRetentionDiscard"),
                    Qt::LeftButton);
  ASSERT_TRUE(spin_until([&] {
    const auto media = media_of(model, gone);
    return media && !bridge::keeps_media(*media);
  }));
  // The recording itself stays in the sidebar, its row and its page saying its media is gone.
  const QString discarded =
      resolve_text(text_ref("Screen", "captureRetention.discarded"), DisplayLanguage::english);
  auto* sidebar = window.findChild<CaptureSidebar*>("captureSidebar");
  ASSERT_TRUE(sidebar);
  ASSERT_TRUE(spin_until([&] {
    return sidebar->rows().index_of(gone).data(CaptureSidebarModel::DurationRole).toString() ==
           discarded;
  }));
  model.workspace().set_selected_recording_id(std::nullopt);
  testing::click_sidebar_row(window, gone);
  EXPECT_EQ(model.workspace().selected_recording_id(), gone);
  ASSERT_TRUE(
      spin_until([&] { return find<QLabel>(window, "recordingLength")->text() == discarded; }));
  EXPECT_FALSE(find<QPushButton>(window, "playRecording")->isVisible());
  // As the question said: its audio leaves the disk, while the recording stays listed.
  const auto audio_files = [&](const std::string& of) {
    int found = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(dir_.filePath("library").toStdString(), error);
         !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
      const std::string path = entry->path().string();
      if (entry->is_regular_file(error) && path.find(of) != std::string::npos &&
          entry->path().extension() == ".m4a") {
        ++found;
      }
    }
    return found;
  };
  EXPECT_GT(audio_files(kept), 0);
  EXPECT_TRUE(spin_until([&] {
    return media_of(model, gone) == bridge::MediaRetentionState::discarded &&
           audio_files(gone) == 0;
  })) << audio_files(gone)
      << " audio files left";
  screenshot(window, "discarded");
  close_window(window);
}

TEST(CaptureRetentionViews, TheQuestionFollowsTheLibraryAndTheAlertAnswersByItsButtons) {
  application();
  QMainWindow window;
  window.show();
  CaptureLibraryModel library;
  CaptureDecisionSheet sheet(window, library, DisplayLanguage::english);
  bridge::CaptureItem first;
  first.id = "a";
  first.kind = bridge::CaptureKind::snapshot;
  first.title = "Shot";
  first.created_at_ms = 1;
  first.media_retention = bridge::MediaRetentionState::awaiting_decision;
  bridge::CaptureItem second = first;
  second.id = "b";
  second.kind = bridge::CaptureKind::screen;
  second.created_at_ms = 2;
  second.recovered = true;
  library.apply_items({second, first});
  ASSERT_TRUE(sheet.current());
  QDialog& dialog = *sheet.current();
  EXPECT_EQ(dialog.objectName(), "captureSaveConfirmation");
  EXPECT_EQ(dialog.findChild<QLabel*>("captureRetentionTitle")->text(),
            resolve_text(text_ref("Screen", "captureRetention.imageTitle"),
                         DisplayLanguage::english));
  EXPECT_FALSE(dialog.findChild<QLabel*>("captureRetentionRecovered"));
  // Keep is the default: Return presses it, whichever button has the focus, and Discard is a
  // button of its own that nothing but a press of it reaches.
  EXPECT_TRUE(library.keep_capture());
  auto* keep = dialog.findChild<QPushButton*>("captureRetentionSave");
  auto* discard = dialog.findChild<QPushButton*>("captureRetentionDiscard");
  ASSERT_TRUE(keep && discard);
  EXPECT_TRUE(keep->isDefault());
  EXPECT_FALSE(discard->isDefault());
  int kept = 0;
  int discarded = 0;
  QObject::connect(keep, &QPushButton::clicked, [&] { ++kept; });
  QObject::connect(discard, &QPushButton::clicked, [&] { ++discarded; });
  for (const char* focused : {"captureRetentionSave", "captureRetentionDiscard",
                              "captureRetentionLater", "captureRetentionRemember"}) {
    auto* widget = dialog.findChild<QWidget*>(focused);
    widget->setFocus();
    QTest::keyClick(widget, Qt::Key_Return);
  }
  EXPECT_EQ(kept, 4);
  EXPECT_EQ(discarded, 0);
  EXPECT_TRUE(library.keep_capture());
  // Discard and the switch edit the model's answer.
  QTest::mouseClick(discard, Qt::LeftButton);
  dialog.findChild<QAbstractButton*>("captureRetentionRemember")->click();
  EXPECT_EQ(discarded, 1);
  EXPECT_FALSE(library.keep_capture());
  EXPECT_TRUE(library.remember_choice());
  // Later closes this question and opens the next, which starts on keep again.
  dialog.findChild<QPushButton*>("captureRetentionLater")->click();
  ASSERT_TRUE(library.decision());
  EXPECT_EQ(library.decision()->id, "b");
  ASSERT_TRUE(spin_until([&] { return sheet.current() && sheet.current() != &dialog; }));
  EXPECT_TRUE(sheet.current()->findChild<QLabel*>("captureRetentionRecovered"));
  EXPECT_TRUE(library.keep_capture());
  EXPECT_FALSE(library.remember_choice());
  // Escape postpones as Later does.
  QTest::keyClick(sheet.current(), Qt::Key_Escape);
  EXPECT_FALSE(library.decision());
  ASSERT_TRUE(spin_until([&] { return sheet.current() == nullptr; }));

  // At quit: Return keeps, also with the focus on Discard; only Discard itself discards.
  struct Case {
    const char* button;  // pressed; none for Return
    const char* focused;
    bool remember;
    ShutdownChoice expected;
  };
  const Case kCases[] = {
      {"captureShutdownDiscard", nullptr, false, ShutdownChoice::discard(false)},
      {"captureShutdownSave", nullptr, true, ShutdownChoice::save(true)},
      {"captureShutdownCancel", nullptr, true, ShutdownChoice::cancel()},
      {nullptr, nullptr, false, ShutdownChoice::save(false)},
      {nullptr, "captureShutdownDiscard", true, ShutdownChoice::save(true)},
  };
  for (const Case& c : kCases) {
    QTimer::singleShot(50, [&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* alert = qobject_cast<QMessageBox*>(widget);
        if (!alert || !alert->isVisible() || alert->objectName() != "captureShutdownAlert") {
          continue;
        }
        if (c.remember) alert->findChild<QAbstractButton*>("captureShutdownRemember")->click();
        if (c.button) {
          alert->findChild<QPushButton*>(c.button)->click();
          continue;
        }
        QWidget* target = alert;
        if (c.focused) {
          target = alert->findChild<QPushButton*>(c.focused);
          target->setFocus();
        }
        QTest::keyClick(target, Qt::Key_Return);
      }
    });
    EXPECT_EQ(QCoro::waitFor(ask_at_shutdown(&window, second, DisplayLanguage::english)),
              c.expected)
        << (c.button ? c.button : "Return") << " " << (c.focused ? c.focused : "");
  }
}

}  // namespace
}  // namespace pellix::app
