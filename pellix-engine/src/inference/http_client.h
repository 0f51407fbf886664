#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runtime/cancellation_token.h"

namespace pellix::inference {

struct HttpHeader {
  std::string name;
  std::string value;
  // The value is a secret (an API key): it is sent, and never appears in any text the engine
  // makes.
  bool sensitive = false;
};

struct HttpRequest {
  // "GET" or "POST".
  std::string method;
  std::string url;
  // In the order they are sent; nothing is sent besides these, the user agent and the framing
  // headers HTTP/1.1 needs ("host", "content-length").
  std::vector<HttpHeader> headers;
  // Sent as is with POST.
  std::string body;
};

// The settings of the engine's HTTP client. Tests point the trust anchors at a CA of their own;
// the application keeps the defaults.
struct HttpClientConfig {
  std::string user_agent = "Pellix/0.1.0";
  std::chrono::milliseconds connect_timeout{15000};
  // The longest wait for the next bytes of a response; there is no time-out for the whole.
  std::chrono::milliseconds read_timeout{60000};
  // Trust anchors as PEM text; none verifies servers against the system's CA store.
  std::optional<std::string> trust_anchors_pem;
};

struct HttpError {
  enum class Kind : std::uint8_t {
    // The request could not be built (an address that does not parse).
    InvalidRequest,
    // No connection, a refused scheme, a failure while sending or reading, a read time-out, or
    // the client closing under the request.
    Transport,
    // The server's certificate does not chain to the trust anchors or is not for the address's
    // host: the handshake ended before a byte of the request went out. (An issuer forged under
    // a trusted CA's own name fails inside OpenSSL's signature check and reads as Transport.)
    Certificate,
    // The caller's cancellation token fired while it waited.
    Cancelled,
  };
  Kind kind;
  bool operator==(const HttpError&) const = default;
};

struct HttpResponseHead {
  long status = 0;
  // Names in lower case, values without surrounding white space, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header (name in lower case), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

class HttpClient;
struct HttpTransfer;

// One request and its response. Destroying it abandons the transfer at whatever point it has
// reached (its connection is closed, nothing more is read).
class HttpExchange {
 public:
  HttpExchange(std::weak_ptr<HttpClient> client, std::shared_ptr<HttpTransfer> transfer);
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;
  ~HttpExchange();

  // Waits for the status line and headers of the final response.
  asio::awaitable<std::expected<HttpResponseHead, HttpError>> head(
      std::optional<runtime::CancellationToken> cancel = std::nullopt);
  // The next bytes of the body, in arrival order; the empty text once the body has ended. A
  // transport failure is reported after the bytes received before it.
  asio::awaitable<std::expected<std::string, HttpError>> next_chunk(
      std::optional<runtime::CancellationToken> cancel = std::nullopt);

 private:
  std::weak_ptr<HttpClient> client_;
  std::shared_ptr<HttpTransfer> transfer_;
};

// The engine's one HTTP client: libcurl's multi interface driven by the engine runtime, so a
// waiting request holds no thread and is abandoned at once when cancelled. Every request is a
// single attempt over a connection of its own: HTTPS only, HTTP/1.1, no proxy, no redirect
// followed, servers verified against the configured trust anchors.
//
// Destroy it before the runtime whose executor it was given; requests still running then end
// with a transport failure.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // Fails only when libcurl cannot be set up.
  static std::expected<std::shared_ptr<HttpClient>, HttpError> create(
      asio::any_io_executor executor, HttpClientConfig config = {});

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Whether the request can be built at all (method, address, header texts); send() checks the
  // same before anything goes out.
  static std::expected<void, HttpError> validate(const HttpRequest& request);
  // Starts the request; its response is read through the exchange.
  std::expected<std::unique_ptr<HttpExchange>, HttpError> send(HttpRequest request);

  const HttpClientConfig& config() const { return config_; }

  struct Impl;

 private:
  friend class HttpExchange;
  HttpClient(HttpClientConfig config, std::unique_ptr<Impl> impl);

  HttpClientConfig config_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellix::inference
