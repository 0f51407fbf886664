// Reading screens and documents with the application's readers, each beside the command-line
// tool of the same library on the same file in the same run: a 1920 x 1080 screenshot, and a
// 1280 x 720 picture of noise (a photo or a video frame without text), recognized by our
// Tesseract recognizer and by `tesseract`, and a 500-page PDF inspected by our document provider
// and converted by `pdftotext`.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/documents/document_test_support.h"
#include "platform/documents/manual_document_provider.h"
#include "platform/documents/provider_test_support.h"
#include "platform/documents/text_recognizer.h"

extern char** environ;

namespace docs = pellix::platform::documents;

namespace {

const docs::testing::TempDir& files() {
  static docs::testing::TempDir dir;
  return dir;
}

const std::string& screenshot() {
  static const std::string path = [] {
    std::string file = files().file("screenshot.png");
    std::vector<docs::testing::TextLine> lines;
    for (int i = 0; i < 18; ++i) {
      lines.push_back({"Line " + std::to_string(i) + ": the quarterly report shows steady growth",
                       40, 60.0 + 55 * i, 26});
      lines.push_back({"会議の議事録 " + std::to_string(i), 1200, 60.0 + 55 * i, 26});
    }
    docs::testing::write_text_png(file, 1920, 1080, lines);
    return file;
  }();
  return path;
}

const std::string& noise_picture() {
  static const std::string path = [] {
    std::string file = files().file("noise.png");
    docs::testing::write_noise_png(file, 1280, 720, 7);
    return file;
  }();
  return path;
}

const std::string& long_pdf() {
  static const std::string path = [] {
    std::string file = files().file("long.pdf");
    std::vector<docs::testing::PdfPage> pages(500);
    for (int p = 0; p < 500; ++p) {
      for (int i = 0; i < 30; ++i) {
        pages[p].lines.push_back({"Page " + std::to_string(p + 1) + " line " + std::to_string(i) +
                                      " of a long imported report",
                                  72, 72.0 + 22 * i, 12});
      }
    }
    docs::testing::write_pdf(file, pages);
    return file;
  }();
  return path;
}

// Runs the command with its output discarded; false when it cannot run or fails. The tool runs
// with OpenMP limited to one thread, as the recognizer runs Tesseract: unlimited, its spinning
// team took over 100 s for one screenshot on a busy machine, which measures the machine.
bool run_tool(std::vector<std::string> args) {
  std::vector<std::string> environment = {"OMP_THREAD_LIMIT=1"};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("OMP_THREAD_LIMIT="))
      environment.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using Picture = const std::string& (*)();

void BM_Recognize(benchmark::State& state, Picture picture) {
  docs::TesseractTextRecognizer recognizer;
  pellix::records::OcrRequest request;
  request.media_path = picture();
  std::size_t blocks = 0;
  int n = 0;
  for (auto _ : state) {
    request.request_id = "bench-" + std::to_string(n++);
    auto result = docs::testing::await<std::vector<pellix::records::TextBlock>>(
        [&](auto done) { recognizer.recognize(request, std::move(done)); });
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    blocks = result->size();
    docs::testing::await<void>(
        [&](auto done) { recognizer.cancel(request.request_id, std::move(done)); });
  }
  state.counters["blocks"] = static_cast<double>(blocks);
}
BENCHMARK_CAPTURE(BM_Recognize, screenshot, &screenshot)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Recognize, noise, &noise_picture)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_TesseractCommandLine(benchmark::State& state, Picture picture) {
  for (auto _ : state) {
    if (!run_tool({"tesseract", picture(), "stdout", "-l", "jpn+eng", "--oem", "1"})) {
      state.SkipWithError("tesseract could not run");
      return;
    }
  }
}
BENCHMARK_CAPTURE(BM_TesseractCommandLine, screenshot, &screenshot)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_TesseractCommandLine, noise, &noise_picture)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_InspectPdf500Pages(benchmark::State& state) {
  docs::NativeManualDocumentProvider provider;
  pellix::records::ManualInspectRequest request;
  request.path = long_pdf();
  request.kind = pellix::records::ManualFileKind::pdf;
  int n = 0;
  for (auto _ : state) {
    request.request_id = "bench-" + std::to_string(n++);
    auto result = docs::testing::await<pellix::records::ManualInspectResult>(
        [&](auto done) { provider.inspect(request, std::move(done)); });
    if (!result || result->pages.size() != 500) {
      state.SkipWithError("the PDF was not inspected");
      return;
    }
    docs::testing::await<void>(
        [&](auto done) { provider.cancel(request.request_id, std::move(done)); });
  }
  state.SetItemsProcessed(state.iterations() * 500);  // pages
}
BENCHMARK(BM_InspectPdf500Pages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PdftotextCommandLine(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_tool({"pdftotext", long_pdf(), "/dev/null"})) {
      state.SkipWithError("pdftotext could not run");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_PdftotextCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
