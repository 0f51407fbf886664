/*
 * Translates text blocks or one plain text, by the on-device translator or a text model, in
 * coroutines that return a value or an EngineError. translate_blocks resolves the selection and
 * picks the route from the model's binding, while translate_text goes straight to the model. Both
 * model routes build a LegacyTranslationFlow and hand it to run_flow, which asks it for a step,
 * has generate_part answer that step, and repeats until the flow reports completion. The flow
 * carries the state from part to part, so the parts run one after another. Progress adapters are
 * closed as soon as their call has settled.
 */
#include "translation/legacy_translation.h"

#include <utility>

#include "core/translation/legacy_translation_flow.h"
#include "core/translation/output.h"
#include "core/translation/prompt.h"
#include "inference/generation_dispatch.h"
#include "inference/provider_failure.h"
#include "runtime/uuid.h"
#include "translation/translation_progress.h"

namespace pellix::translation::legacy {
namespace {

using engine::EngineError;

EngineError cancelled() { return EngineError::Analysis{core::AnalysisError::cancelled()}; }

// A missing random id does not stop the translation: the constant takes its place.
std::string fresh_request_id() { return runtime::random_uuid().value_or(std::string("request")); }

// The on-device translator, raced against the job's cancellation.
asio::awaitable<Translated<std::vector<records::TranslatedBlock>>> translate_on_device(
    const inference::Providers& providers, BlocksRequest request, runtime::CancellationToken cancel,
    inference::ProgressSinkPtr progress) {
  using Blocks = std::vector<records::TranslatedBlock>;
  auto translator = providers.natives.translator();
  if (!translator) {
    co_return std::unexpected(inference::analysis_failure(inference::unavailable(kAppleTranslationUnavailable)));
  }
  // request.blocks is passed without a move because the span fallback below still reads it.
  records::TranslationRequest native{fresh_request_id(), request.target, request.blocks,
                                     request.resolved_languages};
  // Taken before native is moved into the translator, since the cancel handler needs the id later.
  const std::string id = native.request_id;
  std::vector<TranslationSource> spans = std::move(request.sources);
  // Spans must match the blocks one to one. With three blocks and no sources, or only two, the
  // list is rebuilt as three spans that each carry their own block's id twice, as span and as
  // block.
  if (spans.size() != request.blocks.size()) {
    spans.clear();
    for (const auto& block : request.blocks) spans.push_back({block.id, block.id, 0, block.text});
  }
  std::shared_ptr<progress::NativeProgress> combined;
  if (progress) {
    combined = std::make_shared<progress::NativeProgress>(spans, progress,
                                                          progress::NativeOutput::kPerBlock);
  }
  auto call = inference::start_foreign<Blocks>([&](engine::AnalysisCompletion<Blocks> done) {
    if (combined) {
      translator->translate_with_progress(std::move(native), combined, std::move(done));
    } else {
      translator->translate(std::move(native), std::move(done));
    }
  });
  // The cancel handler holds its own translator pointer and id, so it does not lean on this
  // coroutine's locals. It cancels by the id the request was started with.
  auto raced = inference::race_cancellation(
      call, cancel, inference::foreign_cancel([translator, id](engine::AnalysisCompletion<void> done) {
        translator->cancel(id, std::move(done));
      }));
  auto blocks = co_await std::move(raced);
  // Closed before the result is looked at, so after success, failure and cancellation alike a late
  // piece no longer reaches the receiver.
  if (combined) combined->close();
  if (!blocks) co_return std::unexpected(inference::analysis_failure(std::move(blocks.error())));
  co_return std::move(*blocks);
}

// One part of a model translation, its answer handed to the flow.
asio::awaitable<Translated<bool>> generate_part(const inference::InferenceRuntime& registry,
                                                LegacyTranslationFlow& flow,
                                                const LegacyStep::Prompt& prompt,
                                                const records::InferenceSelection& selection,
                                                runtime::CancellationToken cancel,
                                                inference::ProgressSinkPtr sink, const OutputSeen& seen) {
  // This id is new for each generation. The flow knows the part by prompt.request_id instead, and
  // that is the id to give back to it below.
  inference::GenerationRequest request{fresh_request_id(), selection, prompt.instructions,
                                       prompt.input, prompt.schema};
  auto generated = inference::generate_text(registry, std::move(request), sink, cancel);
  auto output = co_await std::move(generated);
  if (!output) {
    // A prompt too long for the model is not yet a failure. The flow is told, and true sends
    // run_flow back for the next step; only when the flow returns an error here does the
    // translation end.
    if (output.error().is(core::AnalysisError::Kind::ContextLimit)) {
      auto split = flow.context_limit(prompt.request_id);
      if (!split) co_return std::unexpected(engine::use_case_failure(split.error()));
      co_return true;
    }
    co_return std::unexpected(inference::analysis_failure(std::move(output.error())));
  }
  // Reported before the cancellation check, so a generation that finished is counted even if the
  // job was cancelled meanwhile. Failed generations have no output and are not reported.
  if (seen) seen(*output);
  if (cancel.is_cancelled()) co_return std::unexpected(cancelled());
  auto accepted = flow.accept_text(prompt.request_id, std::move(output->text));
  if (!accepted) co_return std::unexpected(engine::use_case_failure(accepted.error()));
  co_return true;
}

// Runs the flow part by part to its settled translation.
asio::awaitable<Translated<ValidatedTranslation>> run_flow(
    const inference::InferenceRuntime& registry, LegacyTranslationFlow flow,
    const records::InferenceSelection& selection, runtime::CancellationToken cancel,
    inference::ProgressSinkPtr progress, const OutputSeen& seen, bool structured) {
  // An accepted part and a context limit the flow could handle both come round again. The loop
  // ends on cancellation, an error from the flow, a failed part or the completed translation.
  for (;;) {
    if (cancel.is_cancelled()) co_return std::unexpected(cancelled());
    auto step = flow.next_step();
    if (!step) co_return std::unexpected(engine::use_case_failure(step.error()));
    if (auto* done = std::get_if<LegacyStep::Completed>(&step->value)) {
      co_return std::move(done->translation);
    }
    // The reference points into step, which lives until the end of this pass and so outlasts the
    // awaited part.
    const auto& prompt = std::get<LegacyStep::Prompt>(step->value);
    inference::ProgressSinkPtr sink;
    std::shared_ptr<progress::AlignedProgress> aligned;
    std::shared_ptr<progress::PrefixProgress> prefixed;
    // Each part gets a new adapter: an AlignedProgress that closed on an unreadable answer must
    // not silence the next part, and the prefix is read again for each step.
    if (progress && structured) {
      aligned = std::make_shared<progress::AlignedProgress>(prompt.sources, progress);
      sink = aligned;
    } else if (progress) {
      prefixed = std::make_shared<progress::PrefixProgress>(flow.prefix(), progress);
      sink = prefixed;
    }
    auto part = generate_part(registry, flow, prompt, selection, cancel, sink, seen);
    auto done = co_await std::move(part);
    // Closed before the error check and the next pass, so a late update of this part cannot mix
    // with the progress of the following one.
    if (aligned) aligned->close();
    if (prefixed) prefixed->close();
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
}

}  // namespace

asio::awaitable<Translated<std::vector<records::TranslatedBlock>>> translate_blocks(
    const inference::Providers& providers, BlocksRequest request,
    records::InferenceSelection selection, runtime::CancellationToken cancel,
    inference::ProgressSinkPtr progress, OutputSeen seen) {
  auto target = inference::executor(providers, selection, records::AIKind::translation);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (cancel.is_cancelled()) co_return std::unexpected(cancelled());
  // The on-device route leaves here, so request.instructions, the input budget and `seen` matter
  // only to the model route.
  if (target->model.binding == records::RuntimeBindingId::translation) {
    auto native = translate_on_device(providers, std::move(request), cancel, progress);
    co_return co_await std::move(native);
  }
  std::string instructions = request.instructions.empty()
                                 ? prompt::aligned_translation_instructions(
                                       prompt::language_name(request.target))
                                 : std::move(request.instructions);
  // The budget comes from the resolved selection, the same one run_flow generates with, not from
  // the selection passed in.
  const auto budget = providers.registry.input_characters(target->selection);
  auto blocks = request.blocks;
  // The flag true here and the last argument of run_flow belong together: both are true for
  // blocks, both false in translate_text. The flow and the progress adapter then expect the same
  // kind of answer.
  LegacyTranslationFlow flow(std::move(request.blocks), true, std::move(instructions), std::nullopt,
                             budget);
  auto run = run_flow(providers.registry, std::move(flow), target->selection, cancel, progress,
                      seen, true);
  auto translated = co_await std::move(run);
  if (!translated) co_return std::unexpected(std::move(translated.error()));
  co_return std::move(translated->blocks);
}

asio::awaitable<Translated<std::string>> translate_text(const inference::InferenceRuntime& registry,
                                                        std::string text,
                                                        records::RecognitionLanguage target,
                                                        records::InferenceSelection selection,
                                                        runtime::CancellationToken cancel,
                                                        inference::ProgressSinkPtr progress,
                                                        OutputSeen seen) {
  records::TextBlock block;
  // The flow works on blocks, so the whole text becomes a single one under a fixed id.
  block.id = "text";
  block.text = std::move(text);
  const auto budget = registry.input_characters(selection);
  LegacyTranslationFlow flow({std::move(block)}, false, prompt::translation_instructions(target),
                             std::nullopt, budget);
  auto run = run_flow(registry, std::move(flow), selection, cancel, progress, seen, false);
  auto translated = co_await std::move(run);
  if (!translated) co_return std::unexpected(std::move(translated.error()));
  // A flow that completes without a plain text is reported as an invalid state, not returned as an
  // empty translation.
  if (!translated->text) {
    co_return std::unexpected(EngineError::InvalidState{"expected_plain_translation"});
  }
  co_return std::move(*translated->text);
}

}  // namespace pellix::translation::legacy
