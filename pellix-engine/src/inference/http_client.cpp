/*
 * Sends HTTPS requests with libcurl's multi interface, driven by asio instead of a thread of its
 * own. HttpClient::send prepares an easy handle and posts it to the client's strand, where
 * libcurl's callbacks ask for socket waits and timers, and each event goes back into libcurl
 * through act(). Header and body callbacks fill the HttpTransfer under its mutex and wake the
 * reader, which takes the head and then the chunks through HttpExchange. A transfer ends once, in
 * end(), whether it completed, failed, went idle or lost its exchange. Handlers hold the client
 * weakly, so pending waits do not keep it alive.
 */
#include "inference/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "runtime/waker.h"

namespace pellix::inference {

namespace {

using Clock = std::chrono::steady_clock;

// Received body bytes held for a reader that has not taken them yet. Past this the transfer is
// paused, so a slow reader never makes the engine buffer a whole response.
constexpr std::size_t kPauseAt = 1 << 20;

// Changes A to Z alone and ignores the locale, so header names compare the same on each system.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Also drops the line end, which libcurl leaves on header lines: " text/plain\r\n" becomes
// "text/plain", and the bare "\r\n" that closes a head becomes empty, which on_header tests for.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Header names and values must not be able to start another header or end the head.
bool safe_header_text(std::string_view text) {
  // The length of 3 is needed: built from the literal alone, the view would stop before the NUL
  // and let that character through.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Called from each entry point that uses libcurl; callers that come at the same moment wait until
// the first has finished the set-up.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Compares exactly, and on_header stores names in lower case, so `name` must be lower case. Of
// repeated headers the first is returned. The view points into this head and must not outlive it.
std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

// One request's shared state: the client's strand fills it, the exchange's reader drains it.
struct HttpTransfer {
  HttpTransfer() = default;
  // libcurl holds raw pointers to this object and its body, so it must stay where it was made.
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;
  // Frees the handle of a transfer that was never started; after end() there is nothing left to
  // free.
  ~HttpTransfer() { release_handle(); }

  // Frees the easy handle; called on the strand once it has left the multi handle (or when it
  // never entered it).
  void release_handle() {
    // The easy handle goes first, because libcurl uses the header list without copying it.
    // Clearing both pointers makes a second call harmless.
    if (easy != nullptr) curl_easy_cleanup(easy);
    easy = nullptr;
    if (header_list != nullptr) curl_slist_free_all(header_list);
    header_list = nullptr;
  }

  // Set before the transfer starts; then used on the client's strand only.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // libcurl reads the request body from here while it sends, so it must not change or move before
  // the handle is freed.
  std::string body;
  std::optional<asio::steady_timer> idle_timer;
  // When bytes last moved in either direction; watch_idle measures the silence from here.
  Clock::time_point last_activity;
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;
  // True from start() until end(); it is what makes end() act once.
  bool active = false;

  std::mutex mutex;
  // The head being read at the moment. It becomes `head` when its blank line arrives with a status
  // of 200 or more.
  long block_status = 0;                                           // guarded by mutex
  std::vector<std::pair<std::string, std::string>> block_headers;  // guarded by mutex
  std::optional<HttpResponseHead> head;                            // guarded by mutex
  std::string received;                                            // guarded by mutex
  // Set by on_body when the reader lags and cleared by next_chunk when it takes the bytes.
  bool paused = false;                                             // guarded by mutex
  bool finished = false;                                           // guarded by mutex
  std::optional<HttpError> error;                                  // guarded by mutex
  // The exchange is gone: the callbacks refuse further data, and a start still queued does
  // nothing.
  bool abandoned = false;                                          // guarded by mutex
  // Weak, so a reader that stopped waiting is simply not woken. There is one slot, hence one
  // waiting reader at a time.
  std::weak_ptr<runtime::Waker> waiter;                            // guarded by mutex
};

struct HttpClient::Impl {
  explicit Impl(asio::any_io_executor executor)
      : strand(asio::make_strand(std::move(executor))), timer(strand) {}

  // The waits for one of libcurl's sockets. `reading` and `writing` mean that a wait is
  // outstanding, so arm() does not start a second. `id` tells this watch from an earlier one on
  // the same socket number, since the system reuses numbers.
  struct Watch {
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    int what = 0;
    bool reading = false;
    bool writing = false;
    std::uint64_t id = 0;
  };

  asio::strand<asio::any_io_executor> strand;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  // Weak because the client owns this object; a strong pointer would keep both alive forever.
  std::weak_ptr<HttpClient> self;
  std::chrono::milliseconds read_timeout{0};
  // Everything below is used on the strand only.
  std::unordered_map<curl_socket_t, Watch> sockets;
  // Owns each transfer while libcurl works on it, which keeps the raw pointers given to the
  // callbacks valid even after the exchange has gone.
  std::unordered_map<CURL*, std::shared_ptr<HttpTransfer>> transfers;
  std::uint64_t next_watch_id = 1;

  // libcurl calls this, from within its own functions, when its interest in a socket changes. The
  // first call for a socket creates the watch; later ones only change the wanted directions.
  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* impl = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      impl->forget(s);
      return 0;
    }
    auto& watch = impl->sockets[s];
    if (!watch.descriptor) {
      watch.descriptor = std::make_unique<asio::posix::stream_descriptor>(impl->strand);
      asio::error_code ec;
      watch.descriptor->assign(s, ec);
      if (ec) {
        watch.descriptor->release();
        impl->sockets.erase(s);
        return -1;
      }
      watch.id = impl->next_watch_id++;
    }
    watch.what = what;
    impl->arm(s, watch);
    return 0;
  }

  // libcurl keeps one time-out for the whole multi handle, so a new value replaces the old and a
  // negative one means none. Even 0 ms goes through the timer: calling act() from here would enter
  // libcurl again from its own callback.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* impl = static_cast<Impl*>(userp);
    impl->timer.cancel();
    if (timeout_ms < 0) return 0;
    impl->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    impl->timer.async_wait(asio::bind_executor(impl->strand, [w = impl->self](asio::error_code ec) {
      if (ec) return;
      if (auto client = w.lock()) client->impl_->act(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }

  // Gets one header line at a time, the status line and the closing blank line included. Returning
  // less than the line's size makes libcurl fail the transfer, which is how an abandoned one is
  // stopped.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<HttpTransfer*>(userp);
    const std::string_view line(data, size * count);
    t->last_activity = Clock::now();
    std::shared_ptr<runtime::Waker> waiter;
    {
      std::lock_guard lock(t->mutex);
      if (t->abandoned) return 0;
      if (line.starts_with("HTTP/")) {
        // A new head: an interim 1xx response is dropped when the next one begins.
        t->block_headers.clear();
        t->block_status = 0;
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
          // "HTTP/1.1 200 OK" gives 2, 20, 200 and stops at the space. The bound of 999 ends the
          // loop by the fourth digit of an overlong number, so it cannot overflow.
          for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9';
               ++i) {
            t->block_status = t->block_status * 10 + (line[i] - '0');
            if (t->block_status > 999) break;
          }
        }
      } else if (trim_ows(line).empty()) {
        // A 100 block ends here without becoming the head. Once a head is set it stays, so trailer
        // lines after the body do not replace it.
        if (t->block_status >= 200 && !t->head) {
          t->head = HttpResponseHead{t->block_status, std::move(t->block_headers)};
          waiter = t->waiter.lock();
        }
        t->block_headers.clear();
      } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
        t->block_headers.emplace_back(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
      }
    }
    // Woken after the lock is released, because the reader takes the same mutex first.
    if (waiter) waiter->wake();
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<HttpTransfer*>(userp);
    t->last_activity = Clock::now();
    std::shared_ptr<runtime::Waker> waiter;
    {
      std::lock_guard lock(t->mutex);
      if (t->abandoned) return 0;
      // Checked before appending, so the buffer may pass the mark by one piece: with 1048575 bytes
      // held, the next piece is still taken whole. A paused call takes nothing, and libcurl offers
      // the same bytes again after the resume.
      if (t->received.size() >= kPauseAt) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      t->received.append(data, size * count);
      waiter = t->waiter.lock();
    }
    if (waiter) waiter->wake();
    return size * count;
  }

  // libcurl also calls this when nothing has moved, so the counts decide whether it is activity.
  // Counting the upload keeps a long request body from looking idle. A return value other than 0
  // would abort the transfer.
  static int on_progress(void* userp, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<HttpTransfer*>(userp);
    if (down != t->seen_down || up != t->seen_up) {
      t->seen_down = down;
      t->seen_up = up;
      t->last_activity = Clock::now();
    }
    return 0;
  }

  // Starts the waits libcurl wants and that are not running yet. Each wait fires once, so ready()
  // calls this again afterwards. With both directions wanted, two waits run side by side.
  void arm(curl_socket_t s, Watch& watch) {
    const auto wait = [&](asio::posix::descriptor_base::wait_type type, int select) {
      watch.descriptor->async_wait(
          type, asio::bind_executor(strand, [w = self, s, id = watch.id, select](asio::error_code ec) {
            auto client = w.lock();
            if (!client) return;
            client->impl_->ready(s, id, select, ec);
          }));
    };
    if ((watch.what & CURL_POLL_IN) != 0 && !watch.reading) {
      watch.reading = true;
      wait(asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
    }
    if ((watch.what & CURL_POLL_OUT) != 0 && !watch.writing) {
      watch.writing = true;
      wait(asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
    }
  }

  void ready(curl_socket_t s, std::uint64_t id, int select, asio::error_code ec) {
    auto found = sockets.find(s);
    // A handler may run after its watch was removed, and the socket number may already belong to a
    // new connection; the id tells them apart.
    if (found == sockets.end() || found->second.id != id) return;
    auto& watch = found->second;
    (select == CURL_CSELECT_IN ? watch.reading : watch.writing) = false;
    if (ec == asio::error::operation_aborted) return;
    const int wanted = select == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    // libcurl lost interest in this direction while the wait was out. If it wants it again,
    // on_socket arms a new wait.
    if ((watch.what & wanted) == 0) return;
    act(s, ec ? CURL_CSELECT_ERR : select);
    // Looked up again because act() may have called on_socket, which can remove this watch or
    // change the table.
    found = sockets.find(s);
    if (found != sockets.end() && found->second.id == id) arm(s, found->second);
  }

  // The waits still out end as aborted and then find no watch in ready().
  void forget(curl_socket_t s) {
    auto found = sockets.find(s);
    if (found == sockets.end()) return;
    // Release, not close: the descriptor is libcurl's, which closes it after this call.
    found->second.descriptor->release();
    sockets.erase(found);
  }

  // Finished transfers are reported through libcurl's message queue alone, so it is read after
  // each action.
  void act(curl_socket_t s, int select) {
    int running = 0;
    curl_multi_socket_action(multi, s, select, &running);
    collect();
  }

  void collect() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      const auto found = transfers.find(message->easy_handle);
      if (found == transfers.end()) continue;
      // A copy of the pointer: end() erases the table's entry, and the transfer must outlive that
      // call.
      const auto transfer = found->second;
      // Read before end(), since removing the handle makes the message invalid.
      const CURLcode result = message->data.result;
      std::optional<HttpError> error;
      // libcurl's one code for a chain the anchors do not vouch for and for a certificate that
      // names another host.
      if (result == CURLE_PEER_FAILED_VERIFICATION) {
        error = HttpError{HttpError::Kind::Certificate};
      } else if (result != CURLE_OK) {
        error = HttpError{HttpError::Kind::Transport};
      }
      end(*transfer, error);
    }
  }

  // Takes the transfer out of the multi handle and tells its reader how it ended.
  void end(HttpTransfer& t, std::optional<HttpError> error) {
    if (!t.active) return;
    t.active = false;
    if (t.idle_timer) t.idle_timer->cancel();
    std::shared_ptr<runtime::Waker> waiter;
    {
      std::lock_guard lock(t.mutex);
      t.finished = true;
      // A transfer that ended well for libcurl but brought no final head is still a failure to the
      // reader.
      if (!t.head && !error) error = HttpError{HttpError::Kind::Transport};
      // The first error stays.
      if (error && !t.error) t.error = error;
      waiter = t.waiter.lock();
    }
    CURL* easy = t.easy;
    // Order matters: the handle leaves the multi handle before it is freed. The pointer is kept in
    // `easy` because release_handle clears the member, and the table still needs it as a key.
    curl_multi_remove_handle(multi, easy);
    t.release_handle();
    transfers.erase(easy);
    if (waiter) waiter->wake();
  }

  void start(const std::shared_ptr<HttpTransfer>& t) {
    {
      std::lock_guard lock(t->mutex);
      // The exchange went away before this ran. The handle never enters libcurl, and the
      // transfer's destructor frees it.
      if (t->abandoned) return;
    }
    transfers.emplace(t->easy, t);
    t->active = true;
    t->last_activity = Clock::now();
    t->idle_timer.emplace(strand);
    watch_idle(t);
    // Entered in the table first, so a refusal here can go through end() like any other failure.
    // On success libcurl asks on_timer for a time-out, and that sets the connection going.
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
      end(*t, HttpError{HttpError::Kind::Transport});
    }
  }

  // A response that sends nothing for the read time-out ends in a transport failure. A transfer
  // paused for its reader is not idle.
  void watch_idle(const std::shared_ptr<HttpTransfer>& t) {
    // Activity does not move the timer; the handler checks on firing. With a time-out of 30 s and
    // the last byte at 20 s, it fires at 30 s, finds 10 s of silence and waits until 50 s.
    t->idle_timer->expires_at(t->last_activity + read_timeout);
    t->idle_timer->async_wait(asio::bind_executor(
        strand, [w = self, weak = std::weak_ptr<HttpTransfer>(t)](asio::error_code ec) {
          if (ec) return;
          auto client = w.lock();
          auto transfer = weak.lock();
          if (!client || !transfer || !transfer->active) return;
          auto& impl = *client->impl_;
          bool paused = false;
          {
            std::lock_guard lock(transfer->mutex);
            paused = transfer->paused;
          }
          const auto now = Clock::now();
          // Moves the start of the silence along while the reader lags, so the pause itself is not
          // counted.
          if (paused) transfer->last_activity = now;
          if (now - transfer->last_activity >= impl.read_timeout) {
            impl.end(*transfer, HttpError{HttpError::Kind::Transport});
            return;
          }
          impl.watch_idle(transfer);
        }));
  }

  void stop(const std::shared_ptr<HttpTransfer>& t) {
    // Nothing to do if the transfer has finished or never started.
    if (t->active) end(*t, HttpError{HttpError::Kind::Transport});
  }

  // Unpausing may hand the kept bytes to on_body at once, which locks the mutex and may pause
  // again; so this must run without that lock.
  void resume(const std::shared_ptr<HttpTransfer>& t) {
    if (!t->active) return;
    t->last_activity = Clock::now();
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
    collect();
  }

  // Readers still waiting learn of a transport failure. The transfers are copied out first because
  // end() erases from the table being walked.
  ~Impl() {
    std::vector<std::shared_ptr<HttpTransfer>> running;
    for (auto& [easy, transfer] : transfers) running.push_back(transfer);
    for (auto& transfer : running) end(*transfer, HttpError{HttpError::Kind::Transport});
    for (auto& [s, watch] : sockets) watch.descriptor->release();
    sockets.clear();
    if (multi != nullptr) {
      // Cleaning up closes libcurl's connections, which could otherwise call on_socket and
      // on_timer on an object half destroyed.
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
      curl_multi_cleanup(multi);
    }
  }
};

HttpClient::HttpClient(HttpClientConfig config, std::unique_ptr<Impl> impl)
    : config_(std::move(config)), impl_(std::move(impl)) {}

// Defined here, where Impl is complete, since the owning pointer has to delete it.
HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(
    asio::any_io_executor executor, HttpClientConfig config) {
  global_init();
  auto impl = std::make_unique<Impl>(std::move(executor));
  impl->multi = curl_multi_init();
  if (impl->multi == nullptr) return std::unexpected(HttpError{HttpError::Kind::Transport});
  impl->read_timeout = config.read_timeout;
  // Moving the unique_ptr into the client leaves the object where it is, so libcurl can keep this
  // address.
  Impl* raw = impl.get();
  curl_multi_setopt(raw->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(raw->multi, CURLMOPT_SOCKETDATA, raw);
  curl_multi_setopt(raw->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(raw->multi, CURLMOPT_TIMERDATA, raw);
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(config), std::move(impl)));
  // Possible only once a shared_ptr exists. No callback can miss it, as no transfer has been added
  // yet.
  client->impl_->self = client;
  return client;
}

// Needs no client: it sets libcurl up by itself. An empty header value is allowed, an empty name
// is not.
std::expected<void, HttpError> HttpClient::validate(const HttpRequest& request) {
  global_init();
  const auto invalid = std::unexpected(HttpError{HttpError::Kind::InvalidRequest});
  for (const auto& header : request.headers) {
    if (header.name.empty() || !safe_header_text(header.name) || !safe_header_text(header.value)) {
      return invalid;
    }
  }
  if (request.method != "GET" && request.method != "POST") return invalid;
  {
    CURLU* url = curl_url();
    // Checks the form of the URL and lets other schemes pass; send() allows https alone, so a
    // plain http address fails later, as a transport error.
    const bool parsed = url != nullptr && curl_url_set(url, CURLUPART_URL, request.url.c_str(),
                                                       CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    curl_url_cleanup(url);
    if (!parsed) return invalid;
  }
  return {};
}

// Returns before anything is connected. Apart from an invalid request or a missing handle,
// failures reach the caller through head() and next_chunk().
std::expected<std::unique_ptr<HttpExchange>, HttpError> HttpClient::send(HttpRequest request) {
  if (auto valid = validate(request); !valid) return std::unexpected(valid.error());

  auto transfer = std::make_shared<HttpTransfer>();
  transfer->easy = curl_easy_init();
  if (transfer->easy == nullptr) return std::unexpected(HttpError{HttpError::Kind::Transport});
  CURL* easy = transfer->easy;
  for (const auto& header : request.headers) {
    // libcurl takes "Name:" as an order to leave a header out; "Name;" sends it with no value.
    const std::string line =
        header.name + (header.value.empty() ? std::string(";") : ": " + header.value);
    transfer->header_list = curl_slist_append(transfer->header_list, line.c_str());
  }
  // libcurl would add these two on its own; the services get no header the engine did not choose.
  transfer->header_list = curl_slist_append(transfer->header_list, "Accept:");
  transfer->header_list = curl_slist_append(transfer->header_list, "Expect:");
  transfer->body = std::move(request.body);

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, config_.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  // Every host is reached directly, whatever proxy the environment names.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  // A redirect comes back to the caller as an ordinary head, and the request's headers are not
  // carried to another address.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Together with the next option this gives each request a connection of its own, neither taken
  // from earlier ones nor kept for later.
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  // Keeps libcurl from using signals, which would disturb a program with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(config_.connect_timeout.count()));
  if (config_.trust_anchors_pem) {
    curl_blob blob{config_.trust_anchors_pem->data(), config_.trust_anchors_pem->size(),
                   CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    // Clears the default directory of certificates, so the given anchors replace the system's
    // instead of adding to them.
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // The explicit size lets the body contain NUL bytes. libcurl keeps the pointer set below,
    // which is why the body was moved into the transfer beforehand.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(transfer->body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  // Despite its name this switches progress calls on; without it on_progress would not run.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());

  // The multi handle belongs to the strand, so the start is posted there. If the client is gone by
  // then, the last owner of the transfer frees the handle.
  asio::post(impl_->strand, [w = weak_from_this(), transfer] {
    if (auto client = w.lock()) client->impl_->start(transfer);
  });
  return std::make_unique<HttpExchange>(weak_from_this(), std::move(transfer));
}

HttpExchange::HttpExchange(std::weak_ptr<HttpClient> client, std::shared_ptr<HttpTransfer> transfer)
    : client_(std::move(client)), transfer_(std::move(transfer)) {}

HttpExchange::~HttpExchange() {
  {
    std::lock_guard lock(transfer_->mutex);
    // Takes effect at once, so callbacks running before the posted stop already refuse data.
    transfer_->abandoned = true;
    transfer_->received.clear();
  }
  if (auto client = client_.lock()) {
    asio::post(client->impl_->strand, [w = client_, transfer = transfer_] {
      if (auto alive = w.lock()) alive->impl_->stop(transfer);
    });
  }
}

namespace {

// Waits until `take`, called under the transfer's lock, has an outcome, or the token fires.
template <class T, class Take>
asio::awaitable<std::expected<T, HttpError>> wait_for(HttpTransfer& transfer,
                                                      std::optional<runtime::CancellationToken> cancel,
                                                      const Take& take) {
  const auto cancelled = std::unexpected(HttpError{HttpError::Kind::Cancelled});
  for (;;) {
    auto waker = runtime::Waker::create();
    {
      std::lock_guard lock(transfer.mutex);
      // Checked before the token, so on the first round data that has already arrived wins over a
      // cancellation. After a wait it is the other way round.
      if (std::optional<std::expected<T, HttpError>> outcome = take()) co_return std::move(*outcome);
      // Set under the same lock as the check, so no result can arrive unnoticed between the two.
      transfer.waiter = waker;
    }
    if (cancel) {
      if (cancel->is_cancelled()) co_return cancelled;
      cancel->add_waker(waker);
    }
    co_await waker->wait();
    // A wake only means that something may have changed; without a cancellation the loop looks
    // again with a new waker.
    if (cancel && cancel->is_cancelled()) co_return cancelled;
  }
}

}  // namespace

asio::awaitable<std::expected<HttpResponseHead, HttpError>> HttpExchange::head(
    std::optional<runtime::CancellationToken> cancel) {
  using Outcome = std::optional<std::expected<HttpResponseHead, HttpError>>;
  auto& t = *transfer_;
  const auto take = [&t]() -> Outcome {
    // Copied, not moved, so another call returns the head again, even after the transfer has
    // failed.
    if (t.head) return *t.head;
    if (t.error) return std::unexpected(*t.error);
    if (t.finished) return std::unexpected(HttpError{HttpError::Kind::Transport});
    return std::nullopt;
  };
  co_return co_await wait_for<HttpResponseHead>(t, std::move(cancel), take);
}

// Returns all the bytes received so far in one string and does not wait for more. An empty string
// means the end of the body, not that nothing has come yet.
asio::awaitable<std::expected<std::string, HttpError>> HttpExchange::next_chunk(
    std::optional<runtime::CancellationToken> cancel) {
  using Outcome = std::optional<std::expected<std::string, HttpError>>;
  auto& t = *transfer_;
  bool resume = false;
  const auto take = [&t, &resume]() -> Outcome {
    // Bytes come before the error or the end, so what arrived ahead of a failure is still
    // delivered.
    if (!t.received.empty()) {
      // Clearing the flag while reading it means one resume is posted for each pause.
      resume = std::exchange(t.paused, false);
      return std::exchange(t.received, {});
    }
    if (t.error) return std::unexpected(*t.error);
    if (t.finished) return std::string();
    return std::nullopt;
  };
  auto chunk = co_await wait_for<std::string>(t, std::move(cancel), take);
  // A transfer paused for this reader goes on once its bytes are taken.
  if (resume) {
    if (auto client = client_.lock()) {
      // Posted because the easy handle may be touched on the strand only.
      asio::post(client->impl_->strand, [w = client_, transfer = transfer_] {
        if (auto alive = w.lock()) alive->impl_->resume(transfer);
      });
    }
  }
  co_return chunk;
}

}  // namespace pellix::inference
