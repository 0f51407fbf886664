// The program the binding's kill tests kill: it opens a library through the engine client alone,
// with the HTTP model services at the test's server and that server's CA trusted, prints "open"
// and asks for summaries of short manual texts through OpenCode Go, printing "submitted" after
// each, until it is killed. Arguments: the library folder, the server's address, the CA file.

#include <QCoreApplication>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "bridge/engine_client.h"
#include "bridge/testing/fixed_key_store.h"
#include "platform/media/native_codecs.h"
#include "test_main/child_program.h"

namespace pellix::child_programs::binding_kill_child {

namespace bridge = pellix::bridge;

int run(int argc, char** argv) {
  if (argc != 4) return 2;
  QCoreApplication application(argc, argv);
  // The test stops reading once the library is open; what is printed later goes nowhere.
  std::signal(SIGPIPE, SIG_IGN);
  std::ifstream ca_file(argv[3]);
  const std::string ca((std::istreambuf_iterator<char>(ca_file)), std::istreambuf_iterator<char>());
  const std::string base = argv[2];
  bridge::EngineServices services;
  services.http_services = bridge::HttpServices{base + "/zen/go/v1", base + "/provider/v1", ca};
  auto client =
      bridge::EngineClient::create(argv[1], pellix::platform::media::make_native_audio_codec(),
                                   bridge::AppEnvironment::dev, services);
  if (!client) {
    std::fprintf(stderr, "open failed: %s\n", client.error().message().c_str());
    return 3;
  }
  bridge::EngineClient::ProviderSetup setup;
  setup.go_store = std::make_shared<bridge::testing::FixedKeyStore>("sk-kill-0001");
  if (!(*client)->set_up_providers(setup)) return 4;
  (void)(*client)->refresh_provider("opencode-go").result();
  std::puts("open");
  std::fflush(stdout);
  // A few summaries a run; the kill comes before, among or after them.
  for (int i = 0; i < 2; ++i) {
    auto input = (*client)->create_manual_input().result();
    if (!input) return 5;
    bridge::ManualInputUpdate update;
    update.revision = input->revision;
    update.title = "Note " + std::to_string(i);
    update.blocks = {bridge::TextBlock{"b1",
                                       "We meet at nine; bring note " + std::to_string(i),
                                       {},
                                       1.0,
                                       std::nullopt,
                                       std::nullopt}};
    if (!(*client)->update_manual_input(input->id, update).result()) return 6;
    bridge::AnalysisRequest request;
    request.owner_id = input->id;
    request.source = bridge::ArtifactContract::input_bundle;
    request.outputs = {
        {bridge::ArtifactContract::summary,
         {"opencode-go", std::string("glm-5.1"), std::nullopt, bridge::InferenceSpeed::standard}}};
    request.language = bridge::RecognitionLanguage::english;
    request.template_id = "general";
    if (!(*client)->submit_analysis(request).result()) return 7;
    std::puts("submitted");
    std::fflush(stdout);
  }
  std::this_thread::sleep_for(std::chrono::minutes(10));
  return 0;
}

}  // namespace pellix::child_programs::binding_kill_child

PELLIX_CHILD_PROGRAM(binding_kill_child)
