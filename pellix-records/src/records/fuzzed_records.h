#pragma once

// The record kinds the record fuzzer reads, in selector order: the first byte of a fuzz input
// picks kFuzzedKinds[byte % count]. The seed writer walks the same list, so a reordered or
// extended list moves the seeds with it.

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "records/activity_records.h"
#include "records/ai_records.h"
#include "records/app_environment.h"
#include "records/capture_records.h"
#include "records/manual_records.h"
#include "records/model_records.h"
#include "records/plan_records.h"
#include "records/provenance_records.h"
#include "records/recording_records.h"
#include "records/screen_result_records.h"
#include "records/summary_records.h"
#include "records/text_records.h"
#include "records/transcription_records.h"
#include "records/translation_records.h"

namespace pellix::records::fuzzing {

// One kind: its type and the name of its seed (and of its seed body file, "<name>.json").
template <class T>
struct FuzzedKind {
  using type = T;
  std::string_view name;
};

inline constexpr auto kFuzzedKinds = std::make_tuple(
    FuzzedKind<RecordingSnapshot>{"recording"}, FuzzedKind<EncodingRun>{"run"},
    FuzzedKind<CaptureItem>{"capture"}, FuzzedKind<TranscriptionRun>{"transcription"},
    FuzzedKind<SummaryJob>{"summary_job"}, FuzzedKind<SummaryTemplate>{"template"},
    FuzzedKind<AIJob>{"ai_job"}, FuzzedKind<ExecutionPlan>{"plan"},
    FuzzedKind<AnalysisRequest>{"analysis_request"}, FuzzedKind<ManualInput>{"manual"},
    FuzzedKind<ManualAttachment>{"attachment"}, FuzzedKind<TextDocument>{"text_document"},
    FuzzedKind<ScreenResult>{"screen_result"}, FuzzedKind<VisualWork>{"visual_work"},
    FuzzedKind<TranslationInputPlan>{"translation_input_plan"},
    FuzzedKind<InputBinding>{"input_binding"},
    FuzzedKind<JobActivitySnapshot>{"job_activity"}, FuzzedKind<GoCatalogue>{"catalogue"},
    FuzzedKind<AnalysisSettings>{"analysis_settings"},
    FuzzedKind<AppEnvironment>{"environment"},
    FuzzedKind<std::vector<std::optional<double>>>{"numbers"});

inline constexpr std::size_t kFuzzedKindCount = std::tuple_size_v<decltype(kFuzzedKinds)>;
static_assert(kFuzzedKindCount < 0xFF, "selector 0xFF is the untyped parse");

// The selector byte that reads the rest of the input as a generic JSON value.
inline constexpr unsigned char kUntypedSelector = 0xFF;

// Calls fn.template operator()<T>(selector, name) for every kind, in selector order.
template <class F>
constexpr void for_each_fuzzed_kind(F&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fn.template operator()<typename std::tuple_element_t<I, decltype(kFuzzedKinds)>::type>(
         I, std::get<I>(kFuzzedKinds).name),
     ...);
  }(std::make_index_sequence<kFuzzedKindCount>{});
}

}  // namespace pellix::records::fuzzing
