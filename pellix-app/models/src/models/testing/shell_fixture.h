#pragma once

// The shell's tests' fixture: the root model over a real engine in a temporary folder with fake
// devices, and capture items as the selection sync reads them.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>
#include <string>
#include <utility>

#include "capture/testing/event_loop.h"
#include "capture/testing/fake_capture.h"
#include "models/app_model.h"
#include "models/selection_sync.h"
#include "models/testing/engine_models.h"

namespace pellix::app::testing {

inline bridge::CaptureItem item(std::string id, bridge::CaptureKind kind,
                                bridge::MediaRetentionState media, bool source_available = true) {
  bridge::CaptureItem item;
  item.id = std::move(id);
  item.kind = kind;
  item.media_retention = media;
  item.source_available = source_available;
  return item;
}

// The root model over a real engine: sheets, settings, navigation and overlapping syncs.
class ShellTest : public testing::ScriptedDevicesTest {
 protected:
  std::unique_ptr<AppModel> started() {
    auto model = std::make_unique<AppModel>(SettingsStore(dir_.filePath("settings.json")),
                                            testing::engine_startup(dir_, factory_));
    run(model->start());
    // The start-up's recovery and the refresh after it end before a test sets the library's
    // items (a loaded machine takes longer than the short play below); the poll's next full
    // refresh is seconds away.
    EXPECT_TRUE(testing::pass_until([&] { return !model->recovering(); }));
    testing::play(*factory_, std::chrono::milliseconds(300));
    return model;
  }

  static bridge::CaptureItem awaiting(std::string id) {
    bridge::CaptureItem pending =
        item(std::move(id), bridge::CaptureKind::snapshot,
             bridge::MediaRetentionState::awaiting_decision);
    pending.retention = bridge::RetentionState::awaiting_decision;
    return pending;
  }

  void TearDown() override {
    if (model_) {
      EXPECT_TRUE(run(model_->prepare_for_termination()));
    }
  }

  std::unique_ptr<AppModel> model_;
};
}  // namespace pellix::app::testing
