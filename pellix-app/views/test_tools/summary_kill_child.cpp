// The process the interrupted-summary test kills: the root model on the library folder given as
// its argument, whose one recording already has a transcript. It asks for the recording's
// summary from the HTTP model service at PELLIX_KILL_CHILD_SERVICE (trusting the CA in the file
// PELLIX_KILL_CHILD_CA) and prints "summary <job id>" once the job runs.

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/settings_store.h"
#include "models/app_model.h"
#include "test_main/child_program.h"
#include "views/testing/http_engine_client.h"

namespace pellix::child_programs::summary_kill_child {

namespace {

using namespace pellix;

std::string summary_child_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Whether the library's recording is listed and the HTTP model service's models are known.
bool summary_child_ready(app::AppModel& model) {
  if (model.recording().recordings().size() != 1) return false;
  const auto& targets = model.analysis().targets();
  return std::any_of(targets.begin(), targets.end(),
                     [](const auto& target) { return target.provider_id == "opencode-go"; });
}

// Opens the composer on the recording, chooses the HTTP model service and submits.
QCoro::Task<> summary_child_begin(app::AppModel& model) {
  const auto& recording = model.recording().recordings().front();
  const std::string id = recording.id;
  model.workspace().set_selected_recording_id(id);
  model.present_analysis_composer(id, recording.title, app::AIKind::summary, true);
  auto draft = model.composer().draft();
  if (!draft) std::exit(4);
  draft->template_id = "meeting";
  draft->inference = {"opencode-go", std::string("glm-5.1"), std::nullopt,
                      bridge::InferenceSpeed::standard};
  model.composer().set_draft(*draft);
  co_await model.submit_analysis();
}

}  // namespace

int run(int argc, char** argv) {
  if (argc != 2) return 2;
  QCoreApplication application(argc, argv);
  const std::filesystem::path library = argv[1];
  std::ifstream ca_file(summary_child_env("PELLIX_KILL_CHILD_CA"));
  std::stringstream ca;
  ca << ca_file.rdbuf();
  const std::string base = summary_child_env("PELLIX_KILL_CHILD_SERVICE");
  app::AppStartupDependencies startup;
  startup.directory = [library] { return library; };
  const bridge::HttpServices services{base + "/zen/go/v1", base + "/provider/v1", ca.str()};
  startup.make_client = [services](const std::filesystem::path& directory) {
    bridge::EngineServices engine_services;
    engine_services.http_services = services;
    return app::testing::http_engine_client(directory, engine_services, "sk-window-0002");
  };
  app::AppModel model(app::SettingsStore((library.parent_path() / "child.json").string().c_str()),
                      std::move(startup));
  // Polled: the engine's events bring the recording and the service's models in their own time.
  auto* poll = new QTimer(&model);
  bool begun = false;
  QObject::connect(poll, &QTimer::timeout, &model, [&model, &begun] {
    if (!begun) {
      if (!model.is_ready() || !summary_child_ready(model)) return;
      begun = true;
      QCoro::connect(summary_child_begin(model), &model, [] {});
      return;
    }
    const auto& snapshot = model.analysis().snapshot();
    if (!snapshot || !snapshot->summary_job ||
        snapshot->summary_job->state != bridge::AnalysisJobState::running) {
      return;
    }
    std::printf("summary %s\n", snapshot->summary_job->id.c_str());
    std::fflush(stdout);
  });
  QCoro::connect(model.start(), &model, [poll] { poll->start(50); });
  // A summary that never runs ends the child, so the test fails instead of waiting on it; the
  // line it prints says how far it came. It comes well before the test stops reading at two
  // minutes: at the same two minutes, the test gave up first and showed an empty line.
  QTimer::singleShot(std::chrono::seconds(90), &model, [&model, &begun] {
    const auto& snapshot = model.analysis().snapshot();
    const auto& job = snapshot ? snapshot->summary_job : std::nullopt;
    std::printf("no running summary: ready %d, begun %d, job state %d, error %s\n",
                model.is_ready() && summary_child_ready(model) ? 1 : 0, begun ? 1 : 0,
                job ? static_cast<int>(job->state) : -1,
                job && job->error ? job->error->c_str() : "none");
    std::fflush(stdout);
    std::exit(5);
  });
  return QCoreApplication::exec();
}

}  // namespace pellix::child_programs::summary_kill_child

PELLIX_CHILD_PROGRAM(summary_kill_child)
