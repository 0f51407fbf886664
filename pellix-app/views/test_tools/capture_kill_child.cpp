// The process the recovery tests kill: the root model on the library folder given as its
// first argument, capturing until it is killed:
// - `capture_kill_child <library>` records both sources from the sound server in PULSE_SERVER and
//   prints "recording <id>" once two seconds are recorded;
// - `capture_kill_child <library> screen` records the first display of the X server in DISPLAY
//   and prints "screen <id>" once five seconds are recorded and three fragments of video stored.

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/settings_store.h"
#include "models/app_model.h"
#include "platform/media/native_codecs.h"
#include "platform/pulse/pulse_capture_factory.h"
#include "test_main/child_program.h"

namespace pellix::child_programs::capture_kill_child {

namespace {

using namespace pellix;

// Answers every request with the first display, as a user choosing it would.
class FirstDisplayPicker final : public app::ScreenTargetSelecting {
 public:
  explicit FirstDisplayPicker(app::ScreenCaptureModel& screen) : screen_(screen) {}
  QCoro::Task<app::TargetSelection> select_target(app::ScreenTargetRequest) override {
    auto displays =
        screen_.backend()
            ? screen_.backend()->displays()
            : platform::screen::ScreenResult<std::vector<platform::screen::DisplayInfo>>();
    if (!displays || displays->empty()) {
      co_return app::TargetSelectionFailure::failure("no display");
    }
    co_return platform::screen::make_display_target(displays->front());
  }
  void cancel() override {}

 private:
  app::ScreenCaptureModel& screen_;
};

void kill_child_prepare(app::AppStartupDependencies& startup, bool screen) {
  if (screen) {
    startup.screen_capture = [](bridge::EngineClient* client) {
      return app::make_session_screen_capture(client, nullptr);
    };
  } else {
    startup.capture = std::make_shared<platform::pulse::PulseCaptureFactory>();
  }
}

QCoro::Task<> kill_child_begin(app::AppModel& model, FirstDisplayPicker& picker, bool screen) {
  if (screen) {
    model.workspace().set_section(app::WorkspaceSection::screen);
    model.screen().set_picker(&picker);
    co_await model.toggle_screen_video();
    co_return;
  }
  model.recording().set_mode(app::RecordingMode::both);
  co_await model.toggle_capture();
  // A recording that did not start would leave the test waiting for a line that never comes.
  if (!model.recording().recording_id()) std::exit(3);
}

// The capture's id once it has recorded long enough. A screen capture: five seconds, and the
// library holding the rows of its first fragments. The capture's clock says nothing of what its
// encoder delivered, which a busy machine brings late; fragment n's file is written only once
// the rows before it are stored.
std::optional<std::string> kill_child_recorded(app::AppModel& model,
                                               const std::filesystem::path& library, bool screen) {
  if (screen) {
    if (!model.screen().active_screen_id()) return std::nullopt;
    model.screen().refresh_status();
    if (model.screen().elapsed() < 5.0) return std::nullopt;
    const std::string id = *model.screen().active_screen_id();
    if (!std::filesystem::exists(library / "captures" / id / "video-00000000000000000003.m4s")) {
      return std::nullopt;
    }
    return id;
  }
  if (model.recording().elapsed() < 2.0) return std::nullopt;
  return *model.recording().recording_id();
}

}  // namespace

int run(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "screen")) return 2;
  const bool screen = argc == 3;
  QCoreApplication application(argc, argv);
  const std::filesystem::path library = argv[1];
  app::AppStartupDependencies startup;
  startup.directory = [library] { return library; };
  startup.make_client = [](const std::filesystem::path& directory) {
    return bridge::EngineClient::create(directory, platform::media::make_native_audio_codec(),
                                        bridge::AppEnvironment::dev);
  };
  kill_child_prepare(startup, screen);
  app::AppModel model(app::SettingsStore((library.parent_path() / "child.json").string().c_str()),
                      std::move(startup));
  FirstDisplayPicker picker(model.screen());
  QCoro::connect(model.start(), &model, [&model, &picker, &library, screen] {
    QCoro::connect(kill_child_begin(model, picker, screen), &model, [&model, &library, screen] {
      auto* timer = new QTimer(&model);
      QObject::connect(timer, &QTimer::timeout, &model, [&model, &library, timer, screen] {
        const auto id = kill_child_recorded(model, library, screen);
        if (!id) return;
        timer->stop();
        std::printf("%s %s\n", screen ? "screen" : "recording", id->c_str());
        std::fflush(stdout);
      });
      timer->start(50);
    });
  });
  return QCoreApplication::exec();
}

}  // namespace pellix::child_programs::capture_kill_child

PELLIX_CHILD_PROGRAM(capture_kill_child)
