// libFuzzer target over a summary run fed with untrusted model answers. Input layout:
//   byte 0     bit 0: audio transcript (set) or plain text; bit 1: screen documents
//   byte 1     the policy's input budget in characters, minus one
//   the rest   NUL-separated pieces: the source (transcript segments or screen blocks one per
//              line), then the answers in order; the answer "\x01" reports the model's context
//              limit instead of text.
// Besides "no crash, leak, overflow", the run must settle: it completes, fails or runs out of
// answers within a bounded number of steps; every prompt carries input, a fresh sequence and a
// depth within the limit; a completed summary is a valid answer, and a completed run stays
// completed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/analysis/transcript_page.h"
#include "core/summary/summary_flow.h"
#include "core/summary/summary_policy.h"
#include "core/text/utf8.h"

namespace {

namespace summary = pellix::summary;
namespace records = pellix::records;
using pellix::analysis::TranscriptPage;
using pellix::analysis::TranscriptSegment;

constexpr int kStepLimit = 200000;
constexpr std::uint64_t kDepthLimit = 12;
constexpr std::string_view kContextLimitAnswer = "\x01";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::vector<TranscriptSegment> segments_of(std::string_view source) {
  std::vector<TranscriptSegment> segments;
  std::uint64_t frame = 0;
  for (const std::string_view line : split(source, '\n')) {
    // The store serves only segments with text.
    if (pellix::text::is_blank(line)) continue;
    const auto from = line.empty() || (line[0] & 1) == 0 ? records::AudioSource::Microphone
                                                         : records::AudioSource::SystemAudio;
    segments.push_back({"s", from, frame, frame + 48000, std::string(line), true});
    frame += 48000 * 7;
  }
  return segments;
}

std::vector<records::ScreenDocument> documents_of(std::string_view source) {
  std::vector<records::ScreenDocument> documents(1);
  documents[0].time_ns = 1'500'000'000;
  for (const std::string_view line : split(source, '\n')) {
    records::TextBlock block;
    block.text = std::string(line);
    documents[0].blocks.push_back(std::move(block));
  }
  return documents;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool audio = (data[0] & 1) != 0;
  const bool screen = (data[0] & 2) != 0;
  const std::uint64_t budget = std::uint64_t{data[1]} + 1;
  const auto pieces = split({reinterpret_cast<const char*>(data + 2), size - 2}, '\0');
  const std::string_view source = pieces.front();

  const auto style = audio ? records::SummaryInputStyle::audio
                           : (screen ? records::SummaryInputStyle::screen
                                     : records::SummaryInputStyle::manual);
  auto policy = summary::make_snapshot(records::RecognitionLanguage::English, "Key points.",
                                       budget, style, records::RuntimeBindingId::registered_text);
  const std::vector<TranscriptSegment> segments = audio ? segments_of(source)
                                                        : std::vector<TranscriptSegment>{};
  auto flow = [&]() -> pellix::core::UseCaseResult<summary::SummaryFlow> {
    if (audio) {
      records::TranscriptVersion transcript{"t", "run", "rec", records::RecognitionLanguage::English,
                                            0, segments.size(), "p"};
      return summary::SummaryFlow::audio(std::move(policy), std::move(transcript));
    }
    if (screen) return summary::SummaryFlow::screen(std::move(policy), documents_of(source));
    return summary::SummaryFlow::text(std::move(policy), std::string(source));
  }();
  if (!flow) return 0;

  std::size_t next_answer = 1;
  std::uint64_t next_sequence = 0;
  for (int step_count = 0; step_count < kStepLimit; ++step_count) {
    auto step = flow->next_step();
    if (!step) return 0;
    if (std::holds_alternative<summary::CheckpointStep>(*step)) {
      if (!flow->input_saved()) fail("the checkpoint was refused");
    } else if (const auto* read = std::get_if<summary::ReadTranscriptStep>(&*step)) {
      TranscriptPage page{"run", {}, {}, read->offset, segments.size()};
      for (std::uint64_t i = read->offset; i < segments.size() && i < read->offset + read->limit;
           ++i) {
        page.segments.push_back(segments[i]);
      }
      if (!flow->accept_page(std::move(page))) return 0;
    } else if (const auto* prompt = std::get_if<summary::SummaryPrompt>(&*step)) {
      if (prompt->input.empty()) fail("a prompt without input");
      if (prompt->depth > kDepthLimit) fail("a prompt beyond the depth limit");
      if (prompt->sequence < next_sequence) fail("a prompt reused a sequence");
      next_sequence = prompt->sequence + 1;
      if (next_answer >= pieces.size()) return 0;
      const std::string_view answer = pieces[next_answer++];
      const auto fed = answer == kContextLimitAnswer
                           ? flow->context_limit(prompt->sequence)
                           : flow->accept_text(prompt->sequence, std::string(answer));
      if (!fed) return 0;
    } else {
      const auto& done = std::get<summary::CompletedStep>(*step);
      if (!summary::validated_summary(done.summary)) fail("completed with an invalid summary");
      if (flow->next_step()) fail("a completed run went on");
      return 0;
    }
  }
  fail("the run did not settle");
}
