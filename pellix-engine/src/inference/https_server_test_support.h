#pragma once

// A small HTTPS server on 127.0.0.1 for the HTTP tests: a certificate authority and a server
// certificate made fresh in the test, one thread per connection, and a handler per test that
// answers each request byte by byte as the test wants (statuses, chunked streams, stalls, resets).

#include <netinet/in.h>
#include <poll.h>
#include <csignal>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pellix::inference::testing {

// A peer that hangs up must not kill the test process on the next write.
inline const bool kPipeSignalIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

struct ReceivedRequest {
  std::string method;
  std::string target;
  // Names in lower case, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [key, value] : headers) n += key == name ? 1 : 0;
    return n;
  }
};

class TestConnection {
 public:
  TestConnection(SSL* ssl, int fd, const std::atomic<bool>& stopping)
      : ssl_(ssl), fd_(fd), stopping_(stopping) {}

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // A whole response with a content length.
  bool respond(int status, std::vector<std::pair<std::string, std::string>> headers,
               std::string_view body) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    head += "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n";
    return write(head) && write(body);
  }
  // The head of a chunked response; the body follows through chunk() and end_chunks().
  bool begin_chunked(int status, std::vector<std::pair<std::string, std::string>> headers) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    head += "transfer-encoding: chunked\r\nconnection: close\r\n\r\n";
    return write(head);
  }
  bool chunk(std::string_view data) {
    if (data.empty()) return true;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return write(size) && write(data) && write("\r\n");
  }
  bool end_chunks() { return write("0\r\n\r\n"); }
  // Waits, ending early when the server stops or the peer goes away.
  void stall(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until && !stopping_ && !peer_gone()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Drops the connection with a reset instead of a clean close.
  void reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    reset_ = true;
  }
  bool was_reset() const { return reset_; }
  bool peer_gone() const {
    // The peer may have sent a TLS alert before its FIN, so pending bytes prove nothing.
    pollfd p{fd_, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  SSL* ssl_;
  int fd_;
  const std::atomic<bool>& stopping_;
  bool reset_ = false;
};

using TestHandler = std::function<void(const ReceivedRequest&, TestConnection&)>;

class HttpsTestServer {
 public:
  explicit HttpsTestServer(TestHandler handler) : handler_(std::move(handler)) {
    make_certificates();
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, server_cert_);
    SSL_CTX_use_PrivateKey(ctx_, server_key_);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 64);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;
  ~HttpsTestServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads = std::move(connections_);
    }
    for (auto& t : threads) t.join();
    SSL_CTX_free(ctx_);
    X509_free(ca_cert_);
    X509_free(server_cert_);
    EVP_PKEY_free(ca_key_);
    EVP_PKEY_free(server_key_);
  }

  // "https://127.0.0.1:<port>"
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  // The test CA as PEM, to be trusted by the client under test.
  const std::string& ca_pem() const { return ca_pem_; }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t connection_count() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  // Whether every connection handed to a handler has been closed by the client or the server.
  bool all_closed() const { return open_ == 0; }

 private:
  static void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  static X509* make_cert(EVP_PKEY* key, const char* name, long serial) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    return cert;
  }
  void make_certificates() {
    ca_key_ = EVP_EC_gen("P-256");
    server_key_ = EVP_EC_gen("P-256");
    // Each server's CA has a name of its own, as unrelated CAs do: a stranger's CA under the
    // same name would be a forgery of this one, which the client refuses for another reason.
    static std::atomic<int> made{0};
    const std::string ca_name = "Pellix Test CA " + std::to_string(++made);
    ca_cert_ = make_cert(ca_key_, ca_name.c_str(), 1);
    X509_set_issuer_name(ca_cert_, X509_get_subject_name(ca_cert_));
    add_extension(ca_cert_, ca_cert_, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca_cert_, ca_cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca_cert_, ca_cert_, NID_subject_key_identifier, "hash");
    X509_sign(ca_cert_, ca_key_, EVP_sha256());
    server_cert_ = make_cert(server_key_, "127.0.0.1", 2);
    X509_set_issuer_name(server_cert_, X509_get_subject_name(ca_cert_));
    add_extension(server_cert_, ca_cert_, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server_cert_, ca_cert_, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(server_cert_, ca_cert_, NID_ext_key_usage, "serverAuth");
    X509_sign(server_cert_, ca_key_, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, ca_cert_);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    ca_pem_.assign(data, static_cast<std::size_t>(size));
    BIO_free(bio);
  }

  void accept_loop() {
    while (!stopping_) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      ++accepted_;
      ++open_;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads one request head and its content-length body.
  static bool read_request(SSL* ssl, ReceivedRequest& request) {
    std::string data;
    char buffer[16384];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    std::string_view head(data.data(), head_end);
    const auto line_end = head.find("\r\n");
    const std::string_view first = head.substr(0, line_end);
    const auto space1 = first.find(' ');
    const auto space2 = first.find(' ', space1 + 1);
    request.method = std::string(first.substr(0, space1));
    request.target = std::string(first.substr(space1 + 1, space2 - space1 - 1));
    std::size_t length = 0;
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto end = head.find("\r\n", pos);
      if (end == std::string_view::npos) end = head.size();
      const auto line = head.substr(pos, end - pos);
      const auto colon = line.find(':');
      std::string name(line.substr(0, colon));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-length") length = std::stoul(std::string(value));
      request.headers.emplace_back(std::move(name), std::string(value));
      pos = end + 2;
    }
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return false;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    bool reset = false;
    if (SSL_accept(ssl) == 1) {
      ReceivedRequest request;
      if (read_request(ssl, request)) {
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        TestConnection connection(ssl, fd, stopping_);
        handler_(request, connection);
        reset = connection.was_reset();
      }
    }
    if (!reset) SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    --open_;
  }

  TestHandler handler_;
  EVP_PKEY* ca_key_ = nullptr;
  EVP_PKEY* server_key_ = nullptr;
  X509* ca_cert_ = nullptr;
  X509* server_cert_ = nullptr;
  std::string ca_pem_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;    // guarded by mutex_
  std::vector<ReceivedRequest> requests_;   // guarded by mutex_
  std::size_t accepted_ = 0;                // guarded by mutex_
};

}  // namespace pellix::inference::testing
