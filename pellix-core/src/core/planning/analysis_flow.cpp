/*
 * Holds the fixed table of ways to turn a source into an output, and finds the ones that fit a
 * (source, output) pair. Step arrays feed the flow table, and a compile-time pass groups pointers
 * to its flows by pair, keeping table order. A lookup scans the groups and returns a view into
 * them. All tables are constants with static storage, so returned spans and the pointers in them
 * stay valid for the whole run.
 */
#include "core/planning/analysis_flow.h"

#include <array>

namespace pellix::planning {
namespace {

using records::AIKind;
using C = records::ArtifactContract;
using E = StepExecutor;

constexpr FlowStep kImageOcr[] = {{E::Output, AIKind::recognition, C::image, C::ocr_document}};
constexpr FlowStep kAudioTranscript[] = {
    {E::Output, AIKind::transcription, C::audio, C::transcript}};
// One step from image to translation, so the selected model must itself take images.
constexpr FlowStep kImageTranslationDirect[] = {
    {E::Output, AIKind::translation, C::image, C::plain_translation}};
// The image is read by the recognition selection first, so the output's own model only needs text
// input.
constexpr FlowStep kImageTranslationText[] = {
    {E::Recognition, AIKind::recognition, C::image, C::ocr_document},
    {E::Output, AIKind::translation, C::ocr_document, C::plain_translation}};
constexpr FlowStep kOcrTranslationText[] = {
    {E::Output, AIKind::translation, C::ocr_document, C::plain_translation}};
constexpr FlowStep kImageTranslationAligned[] = {
    {E::Recognition, AIKind::recognition, C::image, C::ocr_document},
    {E::Output, AIKind::translation, C::ocr_document, C::aligned_translation}};
constexpr FlowStep kOcrTranslationAligned[] = {
    {E::Output, AIKind::translation, C::ocr_document, C::aligned_translation}};
constexpr FlowStep kImageSummaryDirect[] = {{E::Output, AIKind::summary, C::image, C::summary}};
constexpr FlowStep kImageSummaryOcr[] = {
    {E::Recognition, AIKind::recognition, C::image, C::ocr_document},
    {E::Output, AIKind::summary, C::ocr_document, C::summary}};
constexpr FlowStep kOcrSummary[] = {{E::Output, AIKind::summary, C::ocr_document, C::summary}};
constexpr FlowStep kAudioSummaryDirect[] = {{E::Output, AIKind::summary, C::audio, C::summary}};
constexpr FlowStep kAudioSummaryTranscript[] = {
    {E::Transcription, AIKind::transcription, C::audio, C::transcript},
    {E::Output, AIKind::summary, C::transcript, C::summary}};
constexpr FlowStep kTranscriptSummary[] = {{E::Output, AIKind::summary, C::transcript, C::summary}};
constexpr FlowStep kScreenSummaryCumulative[] = {
    {E::Output, AIKind::summary, C::ocr_history, C::cumulative_summary}};
// The summary step is declared on ocr_history but bound to the recognition step's document:
// the planner does not require a step's input to equal the previous step's output.
constexpr FlowStep kImageSummaryCumulative[] = {
    {E::Recognition, AIKind::recognition, C::image, C::ocr_document},
    {E::Output, AIKind::summary, C::ocr_history, C::cumulative_summary}};

// Moving a row changes which flow is tried first for its pair. For image to plain_translation the
// direct flow precedes the recognizing one, so a model that takes images skips recognition. The
// planner copies the id into the planned output.
constexpr AnalysisFlow kFlows[] = {
    {"image.ocr", C::image, C::ocr_document, kImageOcr},
    {"audio.transcript", C::audio, C::transcript, kAudioTranscript},
    {"image.translation.direct", C::image, C::plain_translation, kImageTranslationDirect},
    {"image.translation.text", C::image, C::plain_translation, kImageTranslationText},
    {"ocr.translation.text", C::ocr_document, C::plain_translation, kOcrTranslationText},
    {"image.translation.aligned", C::image, C::aligned_translation, kImageTranslationAligned},
    {"ocr.translation.aligned", C::ocr_document, C::aligned_translation, kOcrTranslationAligned},
    {"image.summary.direct", C::image, C::summary, kImageSummaryDirect},
    {"image.summary.ocr", C::image, C::summary, kImageSummaryOcr},
    {"ocr.summary", C::ocr_document, C::summary, kOcrSummary},
    {"audio.summary.direct", C::audio, C::summary, kAudioSummaryDirect},
    {"audio.summary.transcript", C::audio, C::summary, kAudioSummaryTranscript},
    {"transcript.summary", C::transcript, C::summary, kTranscriptSummary},
    {"screen.summary.cumulative", C::ocr_history, C::cumulative_summary, kScreenSummaryCumulative},
    {"image.summary.cumulative", C::image, C::cumulative_summary, kImageSummaryCumulative},
};

// Every flow serves exactly one (source, output) pair, and the declaration order is the order
// of preference, so the candidates of a pair are its flows in table order.
struct CandidateList {
  C source;
  C output;
  // Room for two flows per pair, the largest number in the table. A third would index past the
  // array during constant evaluation and stop the build. Slots from count onwards are null.
  std::array<const AnalysisFlow*, 2> flows;
  std::size_t count;
};

// Twelve is the number of distinct pairs: fifteen flows, of which three pairs (image to
// plain_translation, image to summary, audio to summary) hold two each. A flow with a new pair
// needs this size raised, or the initializer no longer compiles.
constexpr std::array<CandidateList, 12> kCandidates = [] {
  std::array<CandidateList, 12> lists{};
  std::size_t used = 0;
  for (const auto& flow : kFlows) {
    std::size_t i = 0;
    while (i < used && !(lists[i].source == flow.source && lists[i].output == flow.output)) ++i;
    // The first flow of a pair opens its entry. For example, image.summary.direct opens entry 6,
    // and image.summary.ocr then finds that entry and takes its second slot.
    if (i == used) lists[used++] = CandidateList{flow.source, flow.output, {}, 0};
    lists[i].flows[lists[i].count++] = &flow;
  }
  return lists;
}();

}  // namespace

std::span<const AnalysisFlow> declared_flows() { return kFlows; }

std::span<const AnalysisFlow* const> candidate_flows(records::ArtifactContract source,
                                                     records::ArtifactContract output) {
  for (const auto& list : kCandidates) {
    if (list.source == source && list.output == output) {
      // The span is cut to count, so callers never meet the null slots.
      return std::span<const AnalysisFlow* const>(list.flows.data(), list.count);
    }
  }
  // A pair outside the table, such as one starting from text_document, ends here, and the planner
  // turns the empty span into its "no declared flow" error.
  return {};
}

}  // namespace pellix::planning
