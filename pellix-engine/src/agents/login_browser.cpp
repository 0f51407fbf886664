#include "agents/login_browser.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "inference/coded_failure.h"
#include "records/utf8.h"

namespace pellix::inference::claude::login_browser {

namespace {

constexpr std::string_view kHomeUnavailable = "claude_home_unavailable";
// The 16,384 characters the script lets through plus the line feed it adds.
constexpr std::size_t kMaxUrlFileBytes = 16385;
constexpr int kNameAttempts = 64;
constexpr std::string_view kNameCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Each random byte picks one of 62 characters by remainder: 200 % 62 is 14, an 'o'. None when the
// random source fails, which ends the attempts in create.
std::optional<std::string> random_suffix() {
  std::array<unsigned char, 6> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  std::string out;
  for (const auto b : bytes) out.push_back(kNameCharacters[b % kNameCharacters.size()]);
  return out;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// A part of a parsed address; none when it is absent.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

Url parse(std::string_view address) {
  // Refused before parsing, because curl does not by default report an empty fragment, as in a
  // bare trailing '#'.
  if (address.find('#') != std::string_view::npos) return nullptr;
  Url url(curl_url());
  if (!url) return nullptr;
  const std::string text(address);
  // CURLU_PATH_AS_IS keeps "/x/../oauth/authorize" from being folded into a path that
  // acceptable_url accepts.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return nullptr;
  }
  return url;
}

std::string lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding: "+" is a space, "%XX" a byte.
std::string form_decode(std::string_view text) {
  std::string out;
  // A malformed or cut-off escape stays as written, such as "%zz" or a final "%2". "%3A" gives 3 *
  // 16 + 10 = 58, a colon.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool local_callback(std::string_view address) {
  const Url url = parse(address);
  if (!url) return false;
  const auto port = part(url.get(), CURLUPART_PORT);
  return part(url.get(), CURLUPART_SCHEME) == "http" &&
         lower(part(url.get(), CURLUPART_HOST).value_or("")) == "localhost" &&
         !part(url.get(), CURLUPART_USER) && !part(url.get(), CURLUPART_PASSWORD) && port &&
         *port != "0" && part(url.get(), CURLUPART_PATH) == "/callback" &&
         !part(url.get(), CURLUPART_QUERY) && !part(url.get(), CURLUPART_FRAGMENT);
}

}  // namespace

bool acceptable_url(std::string_view address) {
  const Url url = parse(address);
  if (!url) return false;
  if (part(url.get(), CURLUPART_SCHEME) != "https" || part(url.get(), CURLUPART_USER) ||
      part(url.get(), CURLUPART_PASSWORD) || part(url.get(), CURLUPART_PORT) ||
      part(url.get(), CURLUPART_FRAGMENT)) {
    return false;
  }
  const auto host = lower(part(url.get(), CURLUPART_HOST).value_or(""));
  const auto path = part(url.get(), CURLUPART_PATH).value_or("");
  const bool first = host == kSignInHost && path == "/oauth/authorize";
  const bool second =
      host == kSecondSignInHost && (path == "/oauth/authorize" || path == "/cai/oauth/authorize");
  if (!first && !second) return false;
  const auto query = part(url.get(), CURLUPART_QUERY).value_or("");
  std::optional<std::string> redirect;
  std::size_t start = 0;
  // For "a=1&b=2" the pairs start at 0 and 4; after the last one start is 8, past the size of 7,
  // and the loop ends. A trailing '&' gives one empty pair, which is skipped.
  while (start <= query.size() && !query.empty()) {
    auto end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string_view pair(query.data() + start, end - start);
    if (!pair.empty()) {
      const auto equals = pair.find('=');
      // The name is decoded before it is compared, so "redirect%5Furi" counts as "redirect_uri",
      // also as a duplicate.
      const auto name = form_decode(pair.substr(0, equals));
      if (name == "redirect_uri") {
        // With two of them, the one checked here might not be the one the sign-in page uses.
        if (redirect) return false;
        redirect = equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
      }
    }
    start = end + 1;
  }
  return redirect && local_callback(*redirect);
}

std::expected<LoginBrowser, core::AnalysisError> LoginBrowser::create(
    const std::filesystem::path& state_dir) {
  const auto work = state_dir / "work";
  std::error_code ec;
  std::filesystem::create_directories(work, ec);
  if (ec || !std::filesystem::is_directory(work, ec)) return std::unexpected(coded_failure(kHomeUnavailable));
  std::optional<std::filesystem::path> directory;
  // mkdir fails on a name that exists, so the directory is always newly made here. Only a taken
  // name is worth another try; other errors end the loop.
  for (int attempt = 0; attempt < kNameAttempts && !directory; ++attempt) {
    const auto suffix = random_suffix();
    if (!suffix) break;
    const auto candidate = work / ("login-" + *suffix);
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      directory = candidate;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (!directory) return std::unexpected(coded_failure(kUrlUnavailable));
  // Takes ownership before the script is written, so that each return below cleans up.
  LoginBrowser browser(*directory);
  const auto script = *directory / "browser";
  const int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  // The mode given to open is cut by the umask; fchmod sets it in full.
  bool written = fd >= 0 && ::fchmod(fd, 0700) == 0;
  std::string_view rest = kScript;
  while (written && !rest.empty()) {
    const auto n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure; otherwise the loop could spin without progress.
    written = n > 0;
    if (written) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closing can still report a failed write. It also has to come before the child runs the script,
  // since Linux refuses to execute a file open for writing.
  if (fd >= 0 && ::close(fd) != 0) written = false;
  // On failure the browser goes out of scope here and takes the directory with it.
  if (!written) return std::unexpected(coded_failure(kUrlUnavailable));
  return browser;
}

LoginBrowser::LoginBrowser(LoginBrowser&& other) noexcept
    : directory_(std::exchange(other.directory_, {})) {}

LoginBrowser& LoginBrowser::operator=(LoginBrowser&& other) noexcept {
  if (this != &other) {
    // Takes over the old directory and removes it at the end of this block, once directory_ holds
    // the new one.
    LoginBrowser dropped(std::move(*this));
    directory_ = std::exchange(other.directory_, {});
  }
  return *this;
}

LoginBrowser::~LoginBrowser() {
  if (directory_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::expected<std::optional<std::string>, core::AnalysisError> LoginBrowser::read_url() const {
  const auto path = directory_ / "url";
  // O_NONBLOCK keeps the open from waiting for a writer should the path be a named pipe.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(coded_failure(kUrlUnavailable));
  }
  // One byte more than allowed, so that a file that is too long shows as such instead of being cut
  // to an acceptable length.
  std::string bytes(kMaxUrlFileBytes + 1, '\0');
  std::size_t got = 0;
  bool broken = false;
  while (got < bytes.size()) {
    const auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      broken = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  if (broken || bytes.empty() || bytes.size() > kMaxUrlFileBytes || bytes.back() != '\n' ||
      !records::is_valid_utf8(bytes)) {
    return std::unexpected(coded_failure(kUrlUnavailable));
  }
  bytes.pop_back();
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Only visible ASCII passes: a space, a carriage return, a second line feed or a non-ASCII
    // byte refuses the whole address.
    if (byte < 0x21 || byte > 0x7E) return std::unexpected(coded_failure(kUrlUnavailable));
  }
  if (!acceptable_url(bytes)) return std::unexpected(coded_failure(kUrlUnavailable));
  return bytes;
}

}  // namespace pellix::inference::claude::login_browser
