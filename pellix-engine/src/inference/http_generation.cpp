/*
 * Carries out one streamed generation call for either of two services. Key, model, text sizes,
 * image and body are all checked before the request goes out, so those failures come back while
 * nothing has been asked. Then the hooks run, the request is posted, and the response's chunks
 * pass through an SSE framer into an answer that decides when it is complete. Once sending has
 * begun, a failure that leaves the service's action in doubt is reported as an unknown outcome.
 */
#include "inference/http_generation.h"

#include "core/text/utf8.h"
#include "inference/coded_failure.h"
#include "inference/http_api_headers.h"
#include "inference/image_input.h"
#include "inference/model_catalogues.h"
#include "inference/response_limits.h"
#include "inference/service_errors.h"
#include "inference/sse_decoder.h"
#include "inference/stream_answer.h"
#include "inference/wire_request.h"
#include "runtime/run_blocking.h"

namespace pellix::inference::http_api {

namespace {

using core::AnalysisError;
using Result = std::expected<GenerationResult, AnalysisError>;

constexpr std::string_view kCredentialStoreFailed = "provider_credential_store_failed";
constexpr std::string_view kResponseTooLarge = "provider_response_too_large";
constexpr std::string_view kEventStream = "text/event-stream";

std::unexpected<AnalysisError> fail(AnalysisError error) { return std::unexpected(std::move(error)); }

// Each service has its own catalogue and entry type; both are turned into the one RequestModel the
// rest of the call works with.
std::expected<RequestModel, AnalysisError> resolve(Service service,
                                                  const records::InferenceSelection& selection) {
  if (service == Service::opencode_go) {
    auto entry = opencode_go::resolve_model(selection);
    if (!entry) return std::unexpected(entry.error());
    return opencode_go::request_model(**entry);
  }
  auto entry = command_code::resolve_model(selection);
  if (!entry) return std::unexpected(entry.error());
  return command_code::request_model(**entry);
}

// "text/event-stream", parameters allowed after it, in visible ASCII and tab only.
bool event_stream(std::optional<std::string_view> content_type) {
  if (!content_type || content_type->size() <= 16 || !content_type->starts_with(kEventStream)) {
    return false;
  }
  for (const char c : *content_type) {
    const auto byte = static_cast<unsigned char>(c);
    // Read as unsigned, a byte such as 0xE9 is 233, above 0x7E, and is refused just as control
    // characters are.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// A refused certificate ended the handshake before the request went out, so its outcome is
// known: nothing was asked.
AnalysisError transport(const HttpError& error) {
  if (error.kind == HttpError::Kind::Cancelled) return AnalysisError::cancelled();
  if (error.kind == HttpError::Kind::Certificate) return coded_failure(kCertificateRefused);
  // A read time-out, for instance, may come after the service has the request, so nobody can say
  // whether it was carried out.
  return AnalysisError::outcome_unknown();
}

}  // namespace

// The call, hooks and token are taken by value and live in the coroutine's frame; the client and
// the pool are references and must outlive it.
asio::awaitable<Result> run_generation(HttpClient& client, asio::thread_pool& blocking,
                                       GenerationCall call, KeyReader read_key,
                                       ProgressHooks hooks, runtime::CancellationToken cancel) {
  const auto stored = co_await read_key();
  if (!stored) co_return fail(coded_failure(kCredentialStoreFailed));
  // Two different absences: a failed read of the store was handled above, while here the read
  // worked and found no key.
  if (!*stored) co_return fail(AnalysisError::authentication_required());
  const std::string& key = **stored;
  if (auto valid = validate_key(key); !valid) co_return fail(valid.error());

  auto model = resolve(call.service, call.selection);
  if (!model) co_return fail(model.error());
  // User text is measured in characters and system text in bytes; a text exactly at its limit
  // passes.
  if (text::char_count(call.user_text) > kMaxUserCharacters ||
      call.system_text.size() > kMaxSystemBytes) {
    co_return fail(AnalysisError::context_limit());
  }
  std::optional<std::string> image;
  if (call.image_path) {
    // Named, not temporaries: g++ 12 destroys a lambda temporary inside a co_await twice.
    auto read = [path = *call.image_path, m = *model] { return wire::image(path, m); };
    auto broken = [](std::string) -> std::expected<std::string, AnalysisError> {
      return std::unexpected(coded_failure(kImageUnavailable));
    };
    // Reading the image may block, so it runs on the pool while this coroutine is suspended. The
    // closure holds its own copies of the path and model.
    auto prepared = co_await runtime::run_blocking(blocking, std::move(read), std::move(broken));
    if (!prepared) co_return fail(prepared.error());
    image = std::move(*prepared);
  }
  const wire::BodyInput input{call.system_text, call.user_text, call.selection.effort,
                              call.response_schema};
  auto body = call.service == Service::opencode_go ? wire::body(input, *model, image)
                                                   : command_code::body(input, *model, image);
  if (!body) co_return fail(body.error());
  auto body_text = wire::body_text(*body);
  if (!body_text) co_return fail(body_text.error());
  // A model without protocol has failed in body building above.
  const auto protocol = *model->protocol;

  std::optional<std::string> session;
  if (hooks.session_id) session = hooks.session_id();
  auto authorization = headers(key, protocol);
  if (!authorization) co_return fail(authorization.error());
  HttpRequest request{"POST", generation_address(call.base_address, protocol),
                      std::move(*authorization), std::move(*body_text)};
  request.headers.push_back({"content-type", "application/json", false});
  if (call.service == Service::opencode_go) {
    // Without a session hook both headers carry the call's key.
    request.headers.push_back({"x-opencode-session", session.value_or(call.key), false});
    request.headers.push_back({"x-opencode-request", call.key, false});
  }
  // Checked before the hooks, so a request that cannot be built is never announced as started.
  if (!HttpClient::validate(request)) co_return fail(coded_failure(kInvalidRequest));

  if (hooks.ready) hooks.ready();
  if (cancel.is_cancelled()) co_return fail(AnalysisError::cancelled());
  // The last chance to stop: a refusal counts as a cancellation, and request_started is called
  // only once this has agreed.
  if (hooks.will_send && !hooks.will_send()) co_return fail(AnalysisError::cancelled());
  if (hooks.request_started) hooks.request_started(call.key);

  auto exchange = client.send(std::move(request));
  if (!exchange) co_return fail(coded_failure(kInvalidRequest));
  auto head = co_await (*exchange)->head(cancel);
  if (!head) co_return fail(transport(head.error()));
  // Redirects land here too, since the client does not follow them: a 301 is handled as an error.
  // The service's reader gets the exchange so that it can read the body.
  if (head->status < 200 || head->status > 299) {
    AnalysisError error = AnalysisError::outcome_unknown();
    if (call.service == Service::opencode_go) {
      error = co_await opencode_go::http_error(**exchange, *head, cancel);
    } else {
      error = co_await command_code::http_error(**exchange, *head, cancel);
    }
    // Cancelling may have cut short the reading of the error body, so it takes precedence over
    // whatever was made of it.
    if (cancel.is_cancelled()) co_return fail(AnalysisError::cancelled());
    co_return fail(std::move(error));
  }
  if (!event_stream(head->header("content-type"))) co_return fail(AnalysisError::outcome_unknown());

  // Kept outside the loop because chunk borders need not match event borders: one chunk may
  // complete several events or none.
  wire::Sse framer;
  wire::Answer answer(protocol, call.response_schema.has_value());
  std::size_t received = 0;
  // Stops as soon as the answer is complete, without waiting for the server to end the body;
  // destroying the exchange on return closes the connection.
  while (!answer.done()) {
    auto chunk = co_await (*exchange)->next_chunk(cancel);
    if (!chunk) co_return fail(transport(chunk.error()));
    if (chunk->empty()) break;
    received += chunk->size();
    // Counts raw bytes over the whole stream and is tested before parsing, so the chunk that
    // crosses the limit is never framed.
    if (received > kMaxStreamBytes) co_return fail(coded_failure(kResponseTooLarge));
    auto events = framer.push(*chunk);
    if (!events) co_return fail(events.error());
    for (const auto& event : *events) {
      if (auto observed = answer.observe(event); !observed) co_return fail(observed.error());
      // Passes the whole text so far, not just the addition, and does so after every event.
      if (hooks.text) hooks.text(answer.text());
    }
  }
  // The body ended before the answer was complete, so partial text is not returned as a result.
  if (!answer.done()) co_return fail(AnalysisError::outcome_unknown());
  if (cancel.is_cancelled()) co_return fail(AnalysisError::cancelled());
  co_return GenerationResult{answer.text(),
                             {answer.input_tokens(), answer.output_tokens()},
                             std::string(call.service == Service::opencode_go
                                             ? opencode_go::kRuntimeVersion
                                             : command_code::kRuntimeVersion)};
}

}  // namespace pellix::inference::http_api
