// Reading screens and documents with the application's readers, each beside the command-line
// tool of the same library on the same file in the same run. Text recognition reads a corpus of
// pictures as screens show them (a 1920 x 1080 screenshot in two languages, a page of English, a
// page of Japanese, English turned on its side, and two 1280 x 720 pictures without text as a photo
// or a video frame can be: noise, and pebbles on grass where the page layout analysis finds "text")
// with our Tesseract recognizer and with `tesseract`, and counts the character error rate of each
// against the text drawn. A 500-page PDF is inspected by our document provider and converted by
// `pdftotext`, also net of the tool's start and of a one-page file; both sides count their CPU
// time, which a loaded machine moves less than their wall time. Both also read a 500-page report
// of varied English and Japanese prose, whose lines do not repeat one pattern. The provider's two
// parts are also timed alone: Poppler's page texts, and the language guesses of the pages and their
// lines. One page is also drawn as an analysis draws it: a scanned page, a page of text, and a
// page of the long report. Scanned pages (one picture each, no text layer) are read as an import
// reads them, drawn and recognized, beside `pdftoppm` at 150 dpi followed by `tesseract`, with
// the character error rate of each. Run on one core, with --benchmark_enable_random_interleaving
// so that a stretch of load falls on both sides. Given more cores (up to four), our provider reads
// the PDF on as many threads while pdftotext keeps to one: its wall time then falls below its CPU
// time, which counts every thread.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <QImage>
#include <QString>
#include <QTransform>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/testing/edit_distance.h"
#include "platform/documents/document_test_support.h"
#include "platform/documents/language_guess.h"
#include "platform/documents/manual_document_provider.h"
#include "platform/documents/provider_test_support.h"
#include "platform/documents/text_recognizer.h"
#include "process_cpu.h"

extern char** environ;

namespace docs = pellix::platform::documents;

namespace {

const docs::testing::TempDir& files() {
  static docs::testing::TempDir dir;
  return dir;
}

// One picture of the recognition corpus and the text a reader sees on it, in reading order.
struct CorpusPicture {
  std::string name;
  std::string path;
  std::string expected;  // empty for a picture without text
};

std::vector<docs::testing::TextLine> numbered_lines(const std::vector<std::string>& texts, double x,
                                                    double first_baseline, double spacing,
                                                    double size) {
  std::vector<docs::testing::TextLine> lines;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    lines.push_back({texts[i], x, first_baseline + spacing * static_cast<double>(i), size});
  }
  return lines;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string text;
  for (const std::string& line : texts) text += line + "\n";
  return text;
}

const std::vector<CorpusPicture>& corpus() {
  static const std::vector<CorpusPicture> pictures = [] {
    std::vector<CorpusPicture> all;
    {
      std::vector<docs::testing::TextLine> lines;
      std::vector<std::string> rows;
      for (int i = 0; i < 18; ++i) {
        const std::string english =
            "Line " + std::to_string(i) + ": the quarterly report shows steady growth";
        const std::string japanese = "会議の議事録 " + std::to_string(i);
        lines.push_back({english, 40, 60.0 + 55 * i, 26});
        lines.push_back({japanese, 1200, 60.0 + 55 * i, 26});
        rows.push_back(english + " " + japanese);
      }
      const std::string file = files().file("screenshot.png");
      docs::testing::write_text_png(file, 1920, 1080, lines);
      all.push_back({"screenshot", file, joined(rows)});
    }
    const std::vector<std::string> english = {"Minutes of the planning meeting held on Tuesday",
                                              "The team reviewed the budget for the next quarter",
                                              "Shipping costs rose by four percent since March",
                                              "Two new suppliers were approved for the spring",
                                              "Action: prepare the revised forecast by Friday",
                                              "Next meeting: the first Monday of the month"};
    {
      const std::string file = files().file("english.png");
      docs::testing::write_text_png(file, 1280, 720, numbered_lines(english, 60, 90, 60, 30));
      all.push_back({"english", file, joined(english)});
    }
    {
      const std::vector<std::string> japanese = {
          "本日の会議の議題について説明します", "来月の予算案を確認してください",
          "新しい取引先との契約が決まりました", "次回の打ち合わせは金曜日の午後です"};
      const std::string file = files().file("japanese.png");
      docs::testing::write_text_png(file, 1280, 720, numbered_lines(japanese, 60, 110, 90, 40));
      all.push_back({"japanese", file, joined(japanese)});
    }
    {
      // The English page turned a quarter clockwise, as a phone's picture of a page can lie.
      const std::string upright = files().file("upright.png");
      const std::vector<std::string> lines(english.begin(), english.begin() + 3);
      docs::testing::write_text_png(upright, 1280, 480, numbered_lines(lines, 60, 120, 100, 40));
      const std::string file = files().file("turned.png");
      QImage(QString::fromStdString(upright))
          .transformed(QTransform().rotate(90))
          .save(QString::fromStdString(file));
      all.push_back({"turned", file, joined(lines)});
    }
    {
      const std::string file = files().file("noise.png");
      docs::testing::write_noise_png(file, 1280, 720, 7);
      all.push_back({"noise", file, ""});
    }
    {
      const std::string file = files().file("pebbles.png");
      docs::testing::write_pebbles_png(file, 1280, 720, 3);
      all.push_back({"pebbles", file, ""});
    }
    return all;
  }();
  return pictures;
}

// The code points of a text without its white space: line breaks and the spaces between words
// are where readers differ most and matter least.
std::vector<char32_t> letters(std::string_view text) {
  std::vector<char32_t> out;
  for (char32_t c : QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUcs4()) {
    if (!QChar::isSpace(c)) out.push_back(c);
  }
  return out;
}

// Insertions, deletions and substitutions that make the read text the expected one.
std::size_t edit_distance(std::string_view expected, std::string_view read) {
  return pellix::core::testing::edit_distance(letters(expected), letters(read));
}

// Character errors over the pictures: per picture, over the pictures with text, and the letters
// read on a picture without text. Answers the rate over the pictures with text.
double count_errors(benchmark::State& state, const std::vector<CorpusPicture>& pictures,
                    const std::vector<std::string>& read) {
  std::size_t errors = 0;
  std::size_t length = 0;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const CorpusPicture& picture = pictures[i];
    const std::size_t distance = edit_distance(picture.expected, read[i]);
    const std::size_t expected = letters(picture.expected).size();
    if (expected == 0) {
      state.counters["letters_" + picture.name] = static_cast<double>(distance);
      continue;
    }
    state.counters["cer_" + picture.name] =
        static_cast<double>(distance) / static_cast<double>(expected);
    errors += distance;
    length += expected;
  }
  const double rate = static_cast<double>(errors) / static_cast<double>(length);
  state.counters["cer"] = rate;
  state.counters["seconds_per_picture"] = benchmark::Counter(
      static_cast<double>(pictures.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  return rate;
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

// A 500-page report as a real one reads, where the file above repeats one line pattern: a
// running header and a page footer on every page, paragraphs of English prose made by a chain of
// the words of the licence texts every Debian system carries, and every sixth paragraph in
// Japanese. Its lines vary in length, script and words, as the guesses and Poppler's layout meet
// them in use; only the header and a few Japanese lines repeat. None when the texts are missing.
const std::string& varied_pdf() {
  static const std::string path = [] {
    std::vector<std::string> words;
    for (const char* name : {"GPL-3", "LGPL-3", "Apache-2.0", "MPL-2.0", "GFDL-1.3", "Artistic"}) {
      std::istringstream text(
          docs::testing::read_bytes(std::string("/usr/share/common-licenses/") + name));
      for (std::string word; text >> word;) words.push_back(std::move(word));
    }
    if (words.size() < 1000) return std::string();
    // Where each word is followed in the texts: a walk over them reads as English.
    std::unordered_map<std::string_view, std::vector<std::size_t>> followers;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) followers[words[i]].push_back(i + 1);
    // Clauses that a Japanese line strings four of: few lines repeat, as in a real report.
    const std::vector<std::string> clauses = {
        "本日の会議では",    "来期の予算案について",     "各部門の担当者が",
        "資料を確認し、",    "新しい取引先との",         "契約条件を見直しました。",
        "出荷費用は",        "三月から上昇しています。", "次回の打ち合わせで",
        "品質管理の手順を",  "改善案としてまとめ、",     "顧客からの問い合わせに",
        "週末の更新作業を",  "報告書に記録します。",     "人事部と協議の上、",
        "予定通り進めます。"};
    std::mt19937 random(2026);
    std::size_t at = 0;
    std::vector<docs::testing::PdfPage> pages(500);
    int paragraph = 0;
    for (std::size_t p = 0; p < pages.size(); ++p) {
      std::vector<docs::testing::TextLine>& lines = pages[p].lines;
      lines.push_back({"Annual review 2026 - for internal use", 72, 40, 9});
      for (double y = 72; y < 740; y += 14) {  // a paragraph, then a blank line
        std::vector<std::string> text;
        if (++paragraph % 6 == 0) {
          for (int l = 2 + static_cast<int>(random() % 3); l > 0; --l) {
            std::string line;
            for (int c = 0; c < 4; ++c) line += clauses[random() % clauses.size()];
            text.push_back(std::move(line));
          }
        } else {
          std::string line;
          for (int count = 40 + static_cast<int>(random() % 80); count > 0; --count) {
            const std::vector<std::size_t>& next = followers[words[at]];
            at = next.empty() ? random() % words.size() : next[random() % next.size()];
            if (line.size() + words[at].size() >= 90) text.push_back(std::exchange(line, {}));
            line += (line.empty() ? "" : " ") + words[at];
          }
          text.push_back(line);
        }
        for (std::size_t l = 0; l < text.size() && y < 740; ++l, y += 14) {
          lines.push_back({text[l], 72, y, 10});
        }
      }
      lines.push_back({"Page " + std::to_string(p + 1) + " of 500", 280, 770, 9});
    }
    std::string file = files().file("varied.pdf");
    return docs::testing::write_pdf(file, pages) ? file : std::string();
  }();
  return path;
}

// Runs the command with its standard output into `output`; the CPU seconds it took, none when it
// cannot run or fails. The tool runs with OpenMP limited to one thread, as the recognizer runs
// Tesseract: unlimited, its spinning team took over 100 s for one screenshot on a busy machine,
// which measures the machine.
std::optional<double> run_tool(std::vector<std::string> args,
                               const std::string& output = "/dev/null") {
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
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

using Clock = std::chrono::steady_clock;

// Reads every picture once per iteration, each picture timed on its own; `read` answers the text
// of one picture, none when it could not. Answers the character error rate, none when a picture
// could not be read.
template <class Read>
std::optional<double> read_pictures(benchmark::State& state,
                                    const std::vector<CorpusPicture>& pictures, Read read) {
  std::vector<std::string> texts(pictures.size());
  std::vector<double> seconds(pictures.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      const Clock::time_point start = Clock::now();
      std::optional<std::string> text = read(pictures[i].path);
      seconds[i] += std::chrono::duration<double>(Clock::now() - start).count();
      if (!text) {
        state.SkipWithError(("could not read " + pictures[i].name).c_str());
        return std::nullopt;
      }
      texts[i] = std::move(*text);
    }
  }
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    state.counters["s_" + pictures[i].name] =
        benchmark::Counter(seconds[i], benchmark::Counter::kAvgIterations);
  }
  return count_errors(state, pictures, texts);
}

// Warm, as the application reads: its engines started by an earlier picture.
void BM_RecognizeCorpus(benchmark::State& state) {
  static docs::TesseractTextRecognizer recognizer;
  static int n = 0;
  auto read = [&](const std::string& path) -> std::optional<std::string> {
    pellix::records::OcrRequest request;
    request.media_path = path;
    request.request_id = "bench-" + std::to_string(n++);
    auto result = docs::testing::await<std::vector<pellix::records::TextBlock>>(
        [&](auto done) { recognizer.recognize(request, std::move(done)); });
    docs::testing::await<void>(
        [&](auto done) { recognizer.cancel(request.request_id, std::move(done)); });
    if (!result) return std::nullopt;
    std::string text;
    for (const auto& block : *result) text += block.text + "\n";
    return text;
  };
  static const bool warmed = read(corpus().front().path).has_value();
  if (!warmed) {
    state.SkipWithError("the recognizer could not run");
    return;
  }
  read_pictures(state, corpus(), read);
}
BENCHMARK(BM_RecognizeCorpus)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TesseractCommandLineCorpus(benchmark::State& state) {
  const std::string output = files().file("tesseract.txt");
  read_pictures(state, corpus(), [&](const std::string& path) -> std::optional<std::string> {
    if (!run_tool({"tesseract", path, "stdout", "-l", "jpn+eng", "--oem", "1"}, output)) {
      return std::nullopt;
    }
    return docs::testing::read_bytes(output);
  });
}
BENCHMARK(BM_TesseractCommandLineCorpus)->Unit(benchmark::kMillisecond)->UseRealTime();

// Our provider's inspection of a 500-page PDF, in wall time and in CPU time of all its threads.
void inspect_pdf(benchmark::State& state, const std::string& path) {
  if (path.empty()) {
    state.SkipWithError("the PDF could not be written");
    return;
  }
  docs::NativeManualDocumentProvider provider;
  pellix::records::ManualInspectRequest request;
  request.path = path;
  request.kind = pellix::records::ManualFileKind::pdf;
  int n = 0;
  double cpu = 0;
  for (auto _ : state) {
    request.request_id = "bench-" + std::to_string(n++);
    const double start = pellix::bench::process_cpu_seconds();
    auto result = docs::testing::await<pellix::records::ManualInspectResult>(
        [&](auto done) { provider.inspect(request, std::move(done)); });
    if (!result || result->pages.size() != 500) {
      state.SkipWithError("the PDF was not inspected");
      return;
    }
    docs::testing::await<void>(
        [&](auto done) { provider.cancel(request.request_id, std::move(done)); });
    cpu += pellix::bench::process_cpu_seconds() - start;
  }
  // What the reading cost on every thread, whatever the machine's load did to its wall time.
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * 500);  // pages
}

void BM_InspectPdf500Pages(benchmark::State& state) { inspect_pdf(state, long_pdf()); }
BENCHMARK(BM_InspectPdf500Pages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InspectVariedPdf500Pages(benchmark::State& state) { inspect_pdf(state, varied_pdf()); }
BENCHMARK(BM_InspectVariedPdf500Pages)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reading held to the first one or two of the cores this process may use, set on the
// calling thread, whose affinity the provider's threads take: one run interleaves both, so that
// a stretch of the machine's load falls on each, and their ratio is what the second core brings.
void inspect_pdf_on_cores(benchmark::State& state, const std::string& path) {
  cpu_set_t process;
  CPU_ZERO(&process);
  if (sched_getaffinity(0, sizeof process, &process) != 0 || CPU_COUNT(&process) < state.range(0)) {
    state.SkipWithError("fewer cores than asked for");
    return;
  }
  cpu_set_t held;
  CPU_ZERO(&held);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < state.range(0); ++cpu) {
    if (CPU_ISSET(cpu, &process)) {
      CPU_SET(cpu, &held);
      ++taken;
    }
  }
  sched_setaffinity(0, sizeof held, &held);
  inspect_pdf(state, path);
  sched_setaffinity(0, sizeof process, &process);
}

void BM_InspectPdf500PagesOnCores(benchmark::State& state) {
  inspect_pdf_on_cores(state, long_pdf());
}
BENCHMARK(BM_InspectPdf500PagesOnCores)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_InspectVariedPdf500PagesOnCores(benchmark::State& state) {
  inspect_pdf_on_cores(state, varied_pdf());
}
BENCHMARK(BM_InspectVariedPdf500PagesOnCores)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The provider's reading in its two parts, each on one thread: the page texts as it asks Poppler
// for them (in physical layout), and the language guesses of each page and of its lines. Poppler's
// part does for every page the work pdftotext does, the page's fonts built anew included.
void poppler_page_texts(benchmark::State& state, const std::string& path) {
  const std::string bytes = docs::testing::read_bytes(path);
  double cpu = 0;
  for (auto _ : state) {
    const double start = pellix::bench::process_cpu_seconds();
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    std::size_t length = 0;
    for (int index = 0; document && index < document->pages(); ++index) {
      std::unique_ptr<poppler::page> page(document->create_page(index));
      if (page) length += page->text().size();
    }
    if (length == 0) {
      state.SkipWithError("Poppler read no text");
      return;
    }
    benchmark::DoNotOptimize(length);
    cpu += pellix::bench::process_cpu_seconds() - start;
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * 500);
}

void BM_PopplerPageTexts500Pages(benchmark::State& state) { poppler_page_texts(state, long_pdf()); }
BENCHMARK(BM_PopplerPageTexts500Pages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PopplerPageTextsVaried500Pages(benchmark::State& state) {
  poppler_page_texts(state, varied_pdf());
}
BENCHMARK(BM_PopplerPageTextsVaried500Pages)->Unit(benchmark::kMillisecond)->UseRealTime();

// The page texts as the provider reads them: each page's blocks joined.
std::vector<std::string> provider_page_texts(const std::string& path) {
  std::vector<std::string> pages;
  docs::NativeManualDocumentProvider provider;
  pellix::records::ManualInspectRequest request{"bench-texts", path,
                                                pellix::records::ManualFileKind::pdf};
  auto result = docs::testing::await<pellix::records::ManualInspectResult>(
      [&](auto done) { provider.inspect(request, std::move(done)); });
  docs::testing::await<void>(
      [&](auto done) { provider.cancel(request.request_id, std::move(done)); });
  if (!result) return pages;
  for (const auto& page : result->pages) {
    std::string text;
    if (page) {
      for (const auto& block : page->blocks) text += block.text;
    }
    pages.push_back(std::move(text));
  }
  return pages;
}

void language_guesses(benchmark::State& state, const std::vector<std::string>& texts) {
  if (texts.size() != 500) {
    state.SkipWithError("the PDF was not inspected");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    const double start = pellix::bench::process_cpu_seconds();
    for (const std::string& text : texts) benchmark::DoNotOptimize(docs::text_document(text));
    cpu += pellix::bench::process_cpu_seconds() - start;
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * 500);
}

void BM_LanguageGuesses500Pages(benchmark::State& state) {
  static const std::vector<std::string> texts = provider_page_texts(long_pdf());
  language_guesses(state, texts);
}
BENCHMARK(BM_LanguageGuesses500Pages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LanguageGuessesVaried500Pages(benchmark::State& state) {
  static const std::vector<std::string> texts = provider_page_texts(varied_pdf());
  language_guesses(state, texts);
}
BENCHMARK(BM_LanguageGuessesVaried500Pages)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// The tool's own reading of the 500 pages: its start, and its loading of a file, timed on a
// one-page PDF of the same kind and taken off.
void pdftotext_net_of_start(benchmark::State& state, const std::string& path) {
  static const std::string one_page = [] {
    std::string file = files().file("one-page.pdf");
    docs::testing::write_pdf(
        file, {docs::testing::PdfPage{
                  .lines = {{"Page 1 line 0 of a long imported report", 72, 72, 12}}}});
    return file;
  }();
  if (path.empty()) {
    state.SkipWithError("the PDF could not be written");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const std::optional<double> long_read = run_tool({"pdftotext", path, "/dev/null"});
    const Clock::time_point middle = Clock::now();
    const std::optional<double> short_read = run_tool({"pdftotext", one_page, "/dev/null"});
    const Clock::time_point end = Clock::now();
    if (!long_read || !short_read) {
      state.SkipWithError("pdftotext could not run");
      return;
    }
    state.SetIterationTime(
        std::max(0.0, std::chrono::duration<double>((middle - start) - (end - middle)).count()));
    cpu += *long_read - *short_read;
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * 500);
}

void BM_PdftotextCommandLineNetOfStart(benchmark::State& state) {
  pdftotext_net_of_start(state, long_pdf());
}
BENCHMARK(BM_PdftotextCommandLineNetOfStart)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_PdftotextVariedNetOfStart(benchmark::State& state) {
  pdftotext_net_of_start(state, varied_pdf());
}
BENCHMARK(BM_PdftotextVariedNetOfStart)->Unit(benchmark::kMillisecond)->UseManualTime();

// One page drawn as an analysis draws it, for recognition or for a model: the file opened, the
// page painted at 3072 pixels on its longer side, nothing recognized. A scanned page (one picture
// over the whole page), a page of text, and a page amid the 500 of the long report, where every
// opening of the file reads its cross-reference table.
const std::vector<std::string>& invoice_lines() {
  static const std::vector<std::string> lines = {"Invoice number 4711 for the spring order",
                                                 "請求書の確認",
                                                 "Payable within thirty days of receipt"};
  return lines;
}

// A page of one picture with the lines drawn into it, as a scanner makes a page: no text layer.
std::string write_scanned_pdf(const std::string& name, std::vector<docs::testing::TextLine> lines) {
  std::string file = files().file(name);
  docs::testing::PdfPage page;
  page.as_picture = true;
  page.lines = std::move(lines);
  return docs::testing::write_pdf(file, {page}) ? file : std::string();
}

const std::string& scanned_pdf() {
  static const std::string path =
      write_scanned_pdf("scanned.pdf", numbered_lines(invoice_lines(), 72, 120, 60, 28));
  return path;
}

const std::string& text_page_pdf() {
  static const std::string path = [] {
    std::string file = files().file("text-page.pdf");
    docs::testing::PdfPage page;
    for (int i = 0; i < 30; ++i) {
      page.lines.push_back({"Line " + std::to_string(i) + " of a page of the quarterly report", 72,
                            72.0 + 22 * i, 12});
    }
    docs::testing::write_pdf(file, {page});
    return file;
  }();
  return path;
}

void render_page(benchmark::State& state, const std::string& path, std::uint32_t number) {
  docs::NativeManualDocumentProvider provider;
  pellix::records::ManualPageRequest request;
  request.path = path;
  request.kind = pellix::records::ManualFileKind::pdf;
  request.page = number;
  int n = 0;
  double cpu = 0;
  for (auto _ : state) {
    request.request_id = "render-" + std::to_string(n++);
    const double start = pellix::bench::process_cpu_seconds();
    auto result = docs::testing::await<std::optional<pellix::records::TextDocument>>(
        [&](auto done) { provider.read_page(request, std::move(done)); });
    if (!result) {
      state.SkipWithError("the page was not drawn");
      return;
    }
    docs::testing::await<void>(
        [&](auto done) { provider.cancel(request.request_id, std::move(done)); });
    cpu += pellix::bench::process_cpu_seconds() - start;
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
}

void BM_RenderScannedPage(benchmark::State& state) { render_page(state, scanned_pdf(), 1); }
BENCHMARK(BM_RenderScannedPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderTextPage(benchmark::State& state) { render_page(state, text_page_pdf(), 1); }
BENCHMARK(BM_RenderTextPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderPageOf500(benchmark::State& state) { render_page(state, long_pdf(), 250); }
BENCHMARK(BM_RenderPageOf500)->Unit(benchmark::kMillisecond)->UseRealTime();

// Scanned pages as an import reads them when they have no text layer: a page of large print (the
// invoice above) and a page of minutes in 10-point print, English lines between Japanese ones.
const std::vector<CorpusPicture>& scanned_pages() {
  static const std::vector<CorpusPicture> pages = [] {
    const std::vector<std::string> minutes = {
        "Minutes of the planning meeting held on Tuesday",   "本日の会議の議題について説明します",
        "The team reviewed the budget for the next quarter", "来月の予算案を確認してください",
        "Shipping costs rose by four percent since March",   "新しい取引先との契約が決まりました",
        "Action: prepare the revised forecast by Friday",    "次回の打ち合わせは金曜日の午後です"};
    return std::vector<CorpusPicture>{
        {"invoice", scanned_pdf(), joined(invoice_lines())},
        {"minutes", write_scanned_pdf("minutes.pdf", numbered_lines(minutes, 72, 100, 20, 10)),
         joined(minutes)}};
  }();
  return pages;
}

// Our reading of a page without a text layer, as the import asks for it: the page drawn at the
// default size and its text recognized. Warm, as the application reads: its engines started by an
// earlier page. The run fails when the reading misses a letter: it read each page without error
// before it was made faster, and a faster reading that reads worse measures something else.
void BM_ReadScannedPage(benchmark::State& state) {
  static docs::NativeManualDocumentProvider provider;
  static int n = 0;
  auto read = [&](const std::string& path) -> std::optional<std::string> {
    pellix::records::ManualPageRequest request;
    request.request_id = "scanned-" + std::to_string(n++);
    request.path = path;
    request.kind = pellix::records::ManualFileKind::pdf;
    request.page = 1;
    request.recognize = true;
    auto result = docs::testing::await<std::optional<pellix::records::TextDocument>>(
        [&](auto done) { provider.read_page(request, std::move(done)); });
    docs::testing::await<void>(
        [&](auto done) { provider.cancel(request.request_id, std::move(done)); });
    if (!result || !*result) return std::nullopt;
    std::string text;
    for (const auto& block : (*result)->blocks) text += block.text;
    if (docs::trim_white_space(text).empty()) return std::nullopt;
    return text;
  };
  for (const CorpusPicture& page : scanned_pages()) {
    if (page.path.empty()) {
      state.SkipWithError("the scanned pages could not be written");
      return;
    }
  }
  static const bool warmed = read(scanned_pages().front().path).has_value();
  if (!warmed) {
    state.SkipWithError("the scanned page was not read");
    return;
  }
  const double start = pellix::bench::process_cpu_seconds();
  const std::optional<double> errors = read_pictures(state, scanned_pages(), read);
  state.counters["cpu_ms"] = benchmark::Counter(
      (pellix::bench::process_cpu_seconds() - start) * 1000, benchmark::Counter::kAvgIterations);
  if (errors && *errors > 0) state.SkipWithError("the scanned pages were read with errors");
}
BENCHMARK(BM_ReadScannedPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pages through the command-line tools: `pdftoppm` draws the page at 150 dpi, and
// `tesseract` reads the picture in the same languages with the same engine.
void BM_PdftoppmTesseractCommandLine(benchmark::State& state) {
  const std::string picture = files().file("scanned-page");
  const std::string output = files().file("scanned-page.txt");
  double cpu = 0;
  const std::optional<double> errors = read_pictures(
      state, scanned_pages(), [&](const std::string& path) -> std::optional<std::string> {
        const std::optional<double> drawn =
            run_tool({"pdftoppm", "-r", "150", "-png", "-singlefile", path, picture});
        if (!drawn) return std::nullopt;
        const std::optional<double> read = run_tool(
            {"tesseract", picture + ".png", "stdout", "-l", "jpn+eng", "--oem", "1"}, output);
        if (!read) return std::nullopt;
        cpu += *drawn + *read;
        std::string text = docs::testing::read_bytes(output);
        if (docs::trim_white_space(text).empty()) return std::nullopt;
        return text;
      });
  if (!errors) return;
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PdftoppmTesseractCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
