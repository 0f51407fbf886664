#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "core/errors/analysis_error.h"
#include "inference/http_client.h"
#include "records/inference_records.h"
#include "runtime/cancellation_token.h"

// One generation request to an HTTP model service, from the stored key to the decoded answer:
// the body of the provider's request task. Admission against the provider's state, the in-flight
// table and the status updates after the request belong to the provider around it.
namespace pellix::inference::http_api {

inline constexpr std::uint64_t kMaxUserCharacters = 24000;
inline constexpr std::size_t kMaxSystemBytes = 128000;

enum class Service : std::uint8_t { opencode_go, command_code };

// The caller's view of a running generation; every member may be left empty.
struct ProgressHooks {
  // The caller's session, sent by OpenCode Go as "x-opencode-session" (else the request key).
  std::function<std::optional<std::string>()> session_id;
  // False when the caller no longer wants the result; asked just before sending.
  std::function<bool()> will_send;
  // The request is about to be sent.
  std::function<void()> ready;
  // The request is being sent, under its key.
  std::function<void(std::string_view key)> request_started;
  // The whole text decoded so far.
  std::function<void(const std::string& text)> text;
};

struct GenerationCall {
  Service service = Service::opencode_go;
  // The service's base address, without a trailing "/".
  std::string base_address;
  // The request key: names the running request and is OpenCode Go's "x-opencode-request".
  std::string key;
  records::InferenceSelection selection;
  std::string system_text;
  std::string user_text;
  std::optional<std::string> response_schema;
  std::optional<std::filesystem::path> image_path;
};

struct GenerationResult {
  std::string text;
  records::GenerationUsage usage;
  std::string runtime_version;
};

// The credential store could not be read.
struct CredentialStoreFailure {};
// Reads the stored API key: the key, none when no key is stored, or the store's failure. Awaited,
// as a keychain may take its time.
using KeyReader = std::function<
    asio::awaitable<std::expected<std::optional<std::string>, CredentialStoreFailure>>()>;

// Runs one generation. The token ends it with Cancelled at whatever point it has reached; the
// blocking pool reads an attached image. The key appears in no failure.
asio::awaitable<std::expected<GenerationResult, core::AnalysisError>> run_generation(
    HttpClient& client, asio::thread_pool& blocking, GenerationCall call, KeyReader read_key,
    ProgressHooks hooks, runtime::CancellationToken cancel);

}  // namespace pellix::inference::http_api
