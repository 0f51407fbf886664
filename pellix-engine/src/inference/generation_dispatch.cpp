/*
 * Turns a generation request into a running task and settles it under the job's cancellation. The
 * three generate functions share one shape: refuse early with an error value, start the work into
 * a Pending, then pass that Pending and a way to cancel its key to race_cancellation, which
 * decides the result. Summaries either join the text path or go to a completion-style summarizer.
 * Nothing is kept between calls; what must outlive a step is held by the coroutine frames and the
 * cancel callables.
 */
#include "inference/generation_dispatch.h"

#include <algorithm>
#include <utility>

#include "core/planning/plan_builder.h"
#include "inference/provider_failure.h"

namespace pellix::inference {
namespace {

using runtime::CancellationToken;
using runtime::Pending;

GenerationResult cancelled() { return std::unexpected(core::AnalysisError::cancelled()); }

// A generation task that throws ends as a failure of its own, never as a silent hang.
GenerationResult thrown(std::string text) {
  return std::unexpected(core::AnalysisError::failed(std::move(text)));
}

// The provider is kept alive by the generation task itself, which may outlive the dispatch when
// a provider ignores its cancel.
asio::awaitable<GenerationResult> held_by(std::shared_ptr<GenerationProvider> provider,
                                          asio::awaitable<GenerationResult> generation) {
  (void)provider;
  // A by-value parameter lives in the coroutine frame, so the shared pointer is released only
  // after the awaited generation has ended.
  co_return co_await std::move(generation);
}

// The callable owns its provider and key and leaves both in place, because race_cancellation may
// call it twice: on cancellation and again after the generation has ended.
CancelCall provider_cancel(std::shared_ptr<GenerationProvider> generator, std::string key) {
  return [generator = std::move(generator), key = std::move(key)]() {
    return generator->cancel(key);
  };
}

}  // namespace

asio::awaitable<GenerationResult> generate_text(const InferenceRuntime& registry,
                                                GenerationRequest request, ProgressSinkPtr progress,
                                                CancellationToken cancel) {
  // Checked before the lookup, so a job that is already cancelled ends Cancelled even when its
  // provider is not registered.
  if (cancel.is_cancelled()) co_return cancelled();
  auto generator = registry.generator(request.selection.provider);
  if (!generator) co_return std::unexpected(std::move(generator.error()));
  auto provider = std::move(*generator);
  // Copied now because the request is moved into the generation, while the cancel call still needs
  // the key.
  const std::string key = request.key;
  Pending<GenerationResult> call;
  auto executor = co_await asio::this_coro::executor;
  // The provider is copied into held_by, not moved: the same expression also calls through it, and
  // the cancel call below needs it.
  if (progress) {
    runtime::spawn_into(
        executor, held_by(provider, provider->generate_with_progress(std::move(request), progress)),
        call, thrown);
  } else {
    runtime::spawn_into(executor, held_by(provider, provider->generate(std::move(request))), call,
                        thrown);
  }
  auto settled = race_cancellation(call, cancel, provider_cancel(provider, key));
  co_return co_await std::move(settled);
}

asio::awaitable<GenerationResult> generate_from_image(const InferenceRuntime& registry,
                                                      ImageGenerationRequest request,
                                                      ProgressSinkPtr progress,
                                                      CancellationToken cancel) {
  if (cancel.is_cancelled()) co_return cancelled();
  auto generator = registry.generator(request.request.selection.provider);
  if (!generator) co_return std::unexpected(std::move(generator.error()));
  auto provider = std::move(*generator);
  // Refused before anything is started, so there is no generation to cancel.
  if (!provider->accepts_images()) co_return std::unexpected(unavailable(kImageInputNotSupported));
  const std::string key = request.request.key;
  Pending<GenerationResult> call;
  auto executor = co_await asio::this_coro::executor;
  runtime::spawn_into(
      executor, held_by(provider, provider->generate_image(std::move(request), std::move(progress))),
      call, thrown);
  auto settled = race_cancellation(call, cancel, provider_cancel(provider, key));
  co_return co_await std::move(settled);
}

asio::awaitable<GenerationResult> generate_summary(const Providers& providers,
                                                   SummaryGeneration summary,
                                                   ProgressSinkPtr progress,
                                                   CancellationToken cancel) {
  // The binding is judged before the token is read, so an unsupported binding or an absent
  // summarizer is reported even for a cancelled job.
  switch (summary.binding) {
    case records::RuntimeBindingId::codex:
    case records::RuntimeBindingId::registered_text: {
      // Any response schema is dropped, so the summary is generated as free text.
      summary.request.response_schema.reset();
      auto text = generate_text(providers.registry, std::move(summary.request),
                                std::move(progress), std::move(cancel));
      co_return co_await std::move(text);
    }
    case records::RuntimeBindingId::foundation_models: break;
    default:
      co_return std::unexpected(unavailable(planning::kModelCapabilityNotSupported));
  }
  auto summarizer = providers.natives.summarizer();
  if (!summarizer) co_return std::unexpected(unavailable(kAppleSummaryUnavailable));
  if (cancel.is_cancelled()) co_return cancelled();
  engine::SummaryRequest native{summary.request.key, summary.request.system_text,
                                summary.request.user_text};
  // start_foreign runs this lambda before it returns, so capturing locals by reference is sound,
  // and only one branch moves the native request.
  auto call = start_foreign<std::string>([&](engine::AnalysisCompletion<std::string> done) {
    if (progress) {
      summarizer->summarize_with_progress(std::move(native), progress, std::move(done));
    } else {
      summarizer->summarize(std::move(native), std::move(done));
    }
  });
  auto settled = race_cancellation(
      call, cancel, foreign_cancel([summarizer, key = summary.request.key](
                                       engine::AnalysisCompletion<void> done) {
        summarizer->cancel(key, std::move(done));
      }));
  auto text = co_await std::move(settled);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // The summarizer hands back text alone, so the other two fields stay empty.
  co_return GenerationOutput{std::move(*text), std::nullopt, std::nullopt};
}

ImageLimits image_limits(const InferenceRuntime& registry,
                         const records::InferenceSelection& selection) {
  auto generator = registry.generator(selection.provider);
  // An unknown provider is no error here: the caller gets the defaults, no side limit and
  // kMaxImageBytes.
  if (!generator) return ImageLimits{};
  auto limits = (*generator)->model_image_limits(selection.model.value_or(std::string()));
  ImageLimits result;
  if (!limits) return result;
  if (limits->max_base64_bytes != 0) {
    // Four Base64 characters carry three bytes: 10,000,000 gives 7,500,000. Dividing first keeps
    // the product from overflowing and rounds down to whole groups. A limit of zero means none was
    // given and leaves the default.
    result.max_raw_bytes = std::min(limits->max_base64_bytes / 4 * 3, kMaxImageBytes);
  }
  if (limits->max_side != 0) result.max_dimension = limits->max_side;
  return result;
}

}  // namespace pellix::inference
