#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/analysis/transcript_page.h"
#include "core/errors/use_case_error.h"
#include "records/analysis_enums.h"
#include "records/summary_records.h"
#include "records/text_records.h"
#include "records/transcription_records.h"

namespace pellix::summary {

inline constexpr std::string_view kNoRecognizedText = "No recognized text to summarize";
inline constexpr std::string_view kNoSpeech = "発話がないため要約できません";
inline constexpr std::string_view kSummaryRequestUnsettled = "summary_request_unsettled";
inline constexpr std::string_view kSummaryAlreadyCompleted = "summary_already_completed";
inline constexpr std::string_view kSummaryCheckpointMismatch = "summary_checkpoint_mismatch";
inline constexpr std::string_view kSummaryResponseMismatch = "summary_response_mismatch";
inline constexpr std::string_view kSummarySourceMismatch = "summary_source_mismatch";
inline constexpr std::string_view kSummarySourceChanged = "summary_source_changed";

// Segments a transcript run asks for per page.
inline constexpr std::uint64_t kTranscriptPageLimit = 100;

// Persist the work (job and policy), then call input_saved.
struct CheckpointStep {
  bool operator==(const CheckpointStep&) const = default;
};

// Read up to `limit` non-blank segments from `offset` on, with the run's total, and hand the
// page to accept_page.
struct ReadTranscriptStep {
  std::uint64_t offset = 0;
  std::uint64_t limit = kTranscriptPageLimit;
  bool operator==(const ReadTranscriptStep&) const = default;
};

// One model pass. Answer with accept_text(sequence, text), or with context_limit(sequence) when
// the model's context limit was exceeded.
struct SummaryPrompt {
  // Always empty: the caller gives every pass its own request id.
  std::string request_id;
  std::string task_prompt;
  std::string instructions;
  std::string input;
  std::uint32_t maximum_response_tokens = 0;
  records::RecognitionLanguage language = records::RecognitionLanguage::Japanese;
  bool final_pass = false;
  std::uint64_t sequence = 0;
  std::uint64_t depth = 0;
  bool operator==(const SummaryPrompt&) const = default;
};

// The settled summary; the run is finished.
struct CompletedStep {
  std::string summary;
  bool operator==(const CompletedStep&) const = default;
};

using SummaryStep = std::variant<CheckpointStep, ReadTranscriptStep, SummaryPrompt, CompletedStep>;

// One summary of one source under one policy, as a map-and-reduce over the source text: chunks
// that fit the policy's budget are condensed into notes, the notes are cut again one level up,
// until one chunk is left for the final pass. A pass whose model reports a context limit is
// split along sentence ends and its halves condensed separately.
//
// The run does no I/O: the caller asks next_step, carries the step out and feeds the answer
// back (see each step). A run is never persisted; after a restart the caller builds a new one
// from the stored policy and source. Every error fails the work.
class SummaryFlow {
 public:
  // A manual input's text.
  static core::UseCaseResult<SummaryFlow> text(records::SummarySnapshot policy, std::string text);
  // The recognized text of screen documents, one line per distinct block with its time.
  static core::UseCaseResult<SummaryFlow> screen(
      records::SummarySnapshot policy, const std::vector<records::ScreenDocument>& documents);
  // A stored transcript, read page by page.
  static core::UseCaseResult<SummaryFlow> audio(records::SummarySnapshot policy,
                                                records::TranscriptVersion transcript);

  core::UseCaseResult<SummaryStep> next_step();
  core::UseCaseResult<void> input_saved();
  core::UseCaseResult<void> accept_page(analysis::TranscriptPage page);
  core::UseCaseResult<void> accept_text(std::uint64_t sequence, std::string text);
  core::UseCaseResult<void> context_limit(std::uint64_t sequence);

  // Accepted outputs so far; the engine records it with the job after each one.
  std::uint64_t completed() const { return completed_; }

 private:
  struct TranscriptSource {
    records::TranscriptVersion transcript;
    std::string buffer;
    std::uint64_t buffer_characters = 0;
    std::deque<std::string> queue;
    std::uint64_t cursor = 0;
    bool complete = false;
  };
  struct TextSource {
    std::deque<std::string> queue;
    std::uint64_t total_characters = 0;
    std::uint64_t level = 0;
    bool single = false;
  };
  struct FinishedSource {};
  using Source = std::variant<TranscriptSource, TextSource, FinishedSource>;

  struct SplitFrame {
    std::deque<std::string> pieces;
    std::vector<std::string> outputs;
    std::uint64_t input_characters = 0;
    std::uint64_t depth = 0;
    bool final_pass = false;
  };

  SummaryFlow(records::SummarySnapshot policy, Source source);

  static TextSource plan(std::uint64_t limit, const std::string& text, std::uint64_t level);
  static core::UseCaseResult<void> check_policy(const records::SummarySnapshot& policy);

  core::UseCaseResult<SummaryStep> next_from_text(TextSource& source);
  core::UseCaseResult<SummaryStep> make_prompt(std::string input, bool final_pass,
                                               std::uint64_t depth);
  std::string join(std::vector<std::string>& parts) const;
  std::string take_notes();

  records::SummarySnapshot policy_;
  std::vector<std::string> notes_;
  std::vector<SplitFrame> splits_;
  std::optional<SummaryPrompt> pending_;
  std::optional<std::string> final_output_;
  Source source_;
  std::uint64_t next_sequence_ = 0;
  std::uint64_t completed_ = 0;
  bool checkpointed_ = false;
  bool final_source_step_ = false;
};

}  // namespace pellix::summary
