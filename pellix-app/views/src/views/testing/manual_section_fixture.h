#pragma once

// The manual section's tests' fixture: the real window over the real engine on a library in a
// temporary folder, a local model service that answers every request, and the steps a user takes
// through the section (drops, menus, popovers) as helpers.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMimeData>
#include <QTemporaryDir>
#include <QToolButton>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "models/app_model.h"
#include "models/inference_choices.h"
#include "pellix_testing/https_test_server.h"
#include "pellix_testing/model_service.h"
#include "views/main_window.h"
#include "views/testing/http_engine_client.h"
#include "views/testing/window_application.h"

namespace pellix::app::testing {

namespace fs = std::filesystem;

template <class T>
T manual_answer(QFuture<T> future) {
  future.waitForFinished();
  return future.result();
}

class ManualSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    output_ = qEnvironmentVariable("PELLIX_TEST_OUTPUT", dir_.path());
  }
  void TearDown() override {
    // The window quits as a user quits it: the draft is saved and the engine shut down.
    if (window_) {
      window_->close();
      EXPECT_TRUE(spin_until([&] { return !window_->isVisible(); }));
    }
    window_.reset();
    model_.reset();
  }

  void open(DisplayLanguage language = DisplayLanguage::english,
            const QString& folder = QStringLiteral("library")) {
    AppStartupDependencies startup;
    const fs::path library = dir_.filePath(folder).toStdString();
    startup.directory = [library] { return library; };
    // OpenCode Go is connected, with the models of the local service: the device has no
    // translation or summary model here, and Run stays off on a choice that cannot run.
    bridge::EngineServices services;
    services.http_services = {http_.base() + "/zen/go/v1", http_.base() + "/provider/v1",
                              http_.ca_pem()};
    startup.make_client = [services, codex = codex_](const fs::path& directory)
        -> bridge::EngineResult<std::unique_ptr<bridge::EngineClient>> {
      auto client = testing::http_engine_client(directory, services, "sk-manual-0001");
      if (!client || !codex) return client;
      bridge::EngineClient::ProviderSetup agents;
      agents.codex_executable = *codex;
      if (auto set_up = (*client)->set_up_providers(agents); !set_up) {
        return std::unexpected(std::move(set_up.error()));
      }
      return client;
    };
    model_ = std::make_unique<AppModel>(SettingsStore(dir_.filePath(folder + ".json")),
                                        std::move(startup));
    window_ = std::make_unique<MainWindow>(*model_, language);
    window_->show();
    model_->start();
    ASSERT_TRUE(spin_until([&] { return model_->is_ready(); }));
    model_->workspace().set_section(WorkspaceSection::manual);
    ASSERT_TRUE(spin_until([&] { return section()->isVisible(); }));
  }

  ManualSection* section() { return window_->findChild<ManualSection*>("manualSection"); }
  template <class T>
  T* find(const char* name) {
    return testing::find_child<T>(window_.get(), name);
  }
  ManualInputModel& manual() { return model_->manual(); }
  // The open popover's frame, if one is shown.
  QFrame* popover(const char* name) {
    for (auto* frame : section()->findChildren<QFrame*>(name)) {
      if (frame->isVisible()) return frame;
    }
    return nullptr;
  }
  void choose(ManualComposerSettings settings) { manual().set_settings(std::move(settings)); }
  std::size_t stored_inputs() {
    auto listed = manual_answer(model_->client()->manual_inputs());
    return listed ? listed->size() : 0;
  }
  // Files dropped on the editor as a file manager drops them.
  void drop(const QList<QUrl>& urls) {
    auto* mime = new QMimeData();
    mime->setUrls(urls);
    QWidget* target = section();
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent dropped(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &dropped);
    delete mime;
  }
  bool idle() { return manual().activity() == ManualActivity::idle; }
  // Everything the attachment rows say, the page texts behind their disclosures too.
  QString attachments_text() {
    QString text;
    auto* rows = find<QWidget>("manualAttachments");
    for (auto* label : rows->findChildren<QLabel*>()) text += label->text() + '\n';
    return text;
  }
  QFrame* attachment_row(const std::string& id) {
    return section()->findChild<QFrame*>(QString::fromStdString("manualAttachment-" + id));
  }
  QMenu* attachment_menu(const std::string& id) {
    auto* button = find<QToolButton>(("manualAttachmentMenu-" + id).c_str());
    return button ? button->menu() : nullptr;
  }
  QAction* menu_item(const std::string& id, const char* key) {
    QMenu* menu = attachment_menu(id);
    return menu ? menu->findChild<QAction*>(key) : nullptr;
  }
  void screenshot(const QString& step) {
    window_->grab().save(QDir(output_).filePath(QStringLiteral("manual-%1.png").arg(step)));
  }
  // A folder of the library named for the input: where its imported files are kept.
  bool has_folder_of(const std::string& id) {
    // Read while the engine may be removing it: a folder gone under the walk ends the walk.
    std::error_code error;
    fs::recursive_directory_iterator entry(dir_.filePath("library").toStdString(), error);
    for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
      if (entry->is_directory(error) && entry->path().filename() == id) return true;
    }
    return false;
  }

  // How long the service dwells on each word of an answer; a slow one spreads it over many.
  std::atomic<int> pause_ms_{0};
  // The service lists a model the engine does not know besides its own: some of its models are
  // then not available.
  std::atomic<bool> list_unknown_model_{false};
  // The Codex agent the next start hands the engine, if any.
  std::optional<fs::path> codex_;
  inference::testing::HttpsTestServer http_{[this](
                                                const inference::testing::ReceivedRequest& request,
                                                inference::testing::TestConnection& connection) {
    if (list_unknown_model_ && request.target.ends_with("/models")) {
      connection.respond(200, {{"content-type", "application/json"}},
                         R"({"data":[{"id":"glm-5.1"},{"id":"pellix-retired-model"}]})");
      return;
    }
    const int pause = pause_ms_.load();
    inference::testing::answer_model_service(request, connection,
                                             pause == 0 ? std::vector<std::string>{"Good morning"}
                                                        : std::vector<std::string>(120, "Good "),
                                             std::chrono::milliseconds(pause));
  }};
  QTemporaryDir dir_;
  QString output_;
  std::unique_ptr<AppModel> model_;
  std::unique_ptr<MainWindow> window_;
};
}  // namespace pellix::app::testing
