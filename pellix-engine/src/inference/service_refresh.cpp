/*
 * Refreshes what is known of an HTTP model service: it fetches the model list and, for one of the
 * two services, the account's usage. refresh drives both steps through get, which returns an
 * exchange with its head, and read_json_body, which reads the rest from that exchange.
 * listed_model_ids and usage_windows then turn the JSON into records. The model list comes first,
 * and its failure ends the refresh before the key is used.
 */
#include "inference/service_refresh.h"

#include <chrono>
#include <unordered_set>

#include "core/providers/provider_ids.h"
#include "core/providers/provider_snapshot_rules.h"
#include "inference/coded_failure.h"
#include "inference/http_api_headers.h"
#include "inference/json_fields.h"
#include "inference/model_catalogues.h"
#include "inference/response_limits.h"
#include "runtime/wall_clock.h"

namespace pellix::inference::http_api {

namespace {

using core::AnalysisError;
using Json = nlohmann::json;

constexpr std::string_view kInvalidCatalogue = "provider_invalid_catalogue";
constexpr std::string_view kUsageUnavailable = "provider_usage_unavailable";
constexpr std::size_t kMaxModelIdBytes = 200;

// A usage window the service may report: its key in the answer and its length, none where no fixed
// length is given. The lengths below are 5 hours (300 minutes) and 7 days (10,080 minutes).
struct Window {
  std::string_view key;
  std::optional<std::uint64_t> minutes;
};
constexpr Window kWindows[] = {{"rolling", 300}, {"weekly", 10080}, {"monthly", std::nullopt}};

bool visible_id(const std::string& id) {
  if (id.empty() || id.size() > kMaxModelIdBytes) return false;
  for (const char c : id) {
    // A plain char may be signed, so the cast keeps bytes from 0x80 up above the range instead of
    // making them negative. The range starts at 0x21, which shuts out the space.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E) return false;
  }
  return true;
}

// Digits of a fixed width at `at`, or none.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t width) {
  // This check also lets callers index safely: a successful read proves that the text reaches at
  // least to at + width.
  if (at + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Sends a GET and waits for its head; the head or a transport failure.
asio::awaitable<std::expected<std::pair<std::unique_ptr<HttpExchange>, HttpResponseHead>, AnalysisError>>
get(HttpClient& client, std::string url, std::vector<HttpHeader> headers,
    runtime::CancellationToken cancel) {
  auto exchange = client.send(HttpRequest{"GET", std::move(url), std::move(headers), {}});
  if (!exchange) co_return coded_unexpected(kRefreshFailed);
  auto head = co_await (*exchange)->head(cancel);
  if (!head) {
    if (head.error().kind == HttpError::Kind::Cancelled) co_return std::unexpected(AnalysisError::cancelled());
    if (head.error().kind == HttpError::Kind::Certificate) {
      co_return coded_unexpected(kCertificateRefused);
    }
    co_return coded_unexpected(kRefreshFailed);
  }
  // A head with any status counts as success here, so callers must judge the status themselves.
  // The exchange is returned too because the body is still to be read from it.
  co_return std::pair{std::move(*exchange), std::move(*head)};
}

}  // namespace

std::expected<std::vector<std::string>, AnalysisError> listed_model_ids(const Json& body) {
  const Json* data = json::member(body, "data");
  if (data == nullptr || !data->is_array() || data->size() > kMaxListedModels) {
    return coded_unexpected(kInvalidCatalogue);
  }
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto& entry : *data) {
    const auto* id = json::text_at(json::member(entry, "id"));
    // One bad or repeated id refuses the whole list, so callers do not get a shortened one. The
    // second part of insert's result is false when the id was already in the set.
    if (id == nullptr || !visible_id(*id) || !seen.insert(*id).second) return coded_unexpected(kInvalidCatalogue);
    ids.push_back(*id);
  }
  return ids;
}

std::optional<std::uint64_t> rfc3339_ms(std::string_view t) {
  const auto year = digits(t, 0, 4);
  const auto month = digits(t, 5, 2);
  const auto day = digits(t, 8, 2);
  const auto hour = digits(t, 11, 2);
  const auto minute = digits(t, 14, 2);
  const auto second = digits(t, 17, 2);
  // The digit checks must stay in front of the separator checks. Once the seconds at 17 and 18 are
  // read, the text has at least 19 bytes, so indexes 4 to 16 exist.
  if (!year || !month || !day || !hour || !minute || !second || t[4] != '-' || t[7] != '-' ||
      (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (at < t.size() && t[at] == '.') {
    const std::size_t start = ++at;
    int scale = 100;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      // Each digit weighs a tenth of the one before: ".678" adds 600, 70 and 8. After the third
      // digit the scale is 0 by integer division, so further digits are accepted but add nothing,
      // and a long fraction cannot overflow.
      millis += scale * (t[at] - '0');
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  std::int64_t offset_minutes = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    const auto oh = digits(t, at + 1, 2);
    const auto om = digits(t, at + 4, 2);
    if (!oh || !om || at + 3 >= t.size() || t[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = (t[at] == '+' ? 1 : -1) * (*oh * 60 + *om);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the text invalid, as in "Zjunk".
  if (at != t.size()) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // A leap second (":60") is allowed by the format and counts as the next second.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  // The offset is subtracted because a zone with "+" is ahead of UTC: 01:00 at +01:00 on
  // 1970-01-01 gives 60 - 60 = 0 minutes, the epoch itself.
  const std::int64_t ms = ((days * 24 + *hour) * 60 + *minute - offset_minutes) * 60000 +
                          std::int64_t{*second} * 1000 + millis;
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

std::vector<records::ProviderUsageWindow> usage_windows(const Json& body, std::uint64_t now_ms) {
  std::vector<records::ProviderUsageWindow> windows;
  const Json* usage = json::member(body, "usage");
  // Walking the table and not the answer fixes the order of the result and leaves out windows with
  // unknown keys.
  for (const auto& [key, minutes] : kWindows) {
    // A window given as null is still made, with nothing known about it.
    if (usage == nullptr || !json::present(*usage, key)) continue;
    const Json& value = usage->at(key);
    records::ProviderUsageWindow window;
    window.id = std::string(key);
    window.name = "OpenCode Go \xC2\xB7 " + std::string(key);
    window.scope.value = records::UsageScope::Unknown{};
    window.duration_minutes = minutes;
    window.used_percent = json::non_negative_at(json::member(value, "percent"));
    if (const auto* resets = json::text_at(json::member(value, "resetsAt"))) {
      window.resets_at_ms = rfc3339_ms(*resets);
    }
    window.observed_at_ms = now_ms;
    const auto* status = json::text_at(json::member(value, "status"));
    // The comparison is exact. A missing status and an unfamiliar one both become unknown, so a
    // new word from the service does not fail the refresh.
    window.status = status == nullptr         ? records::UsageStatus::unknown
                    : *status == "ok"           ? records::UsageStatus::allowed
                    : *status == "rate-limited" ? records::UsageStatus::rejected
                                                : records::UsageStatus::unknown;
    windows.push_back(std::move(window));
  }
  return windows;
}

// Works in a fixed order: model list, then usage, then the available state. An error return drops
// the whole result, including models already read.
asio::awaitable<std::expected<RefreshResult, AnalysisError>> refresh(
    HttpClient& client, Service service, std::string base_address, std::string key,
    runtime::CancellationToken cancel) {
  const bool go = service == Service::opencode_go;
  RefreshResult result;
  result.snapshot = go ? providers::new_snapshot(providers::kOpencodeGoProvider, "OpenCode Go")
                       : providers::new_snapshot(providers::kCommandCodeProvider, "Command Code");
  result.snapshot.authentication = "api_key";
  result.snapshot.runtime_version =
      std::string(go ? opencode_go::kRuntimeVersion : command_code::kRuntimeVersion);

  auto listed = co_await get(client, models_address(base_address), {}, cancel);
  if (!listed) co_return std::unexpected(listed.error());
  // A redirect status such as 301 is a failure here as well, not only 4xx and 5xx.
  if (listed->second.status < 200 || listed->second.status > 299) co_return coded_unexpected(kRefreshFailed);
  auto body = co_await read_json_body(*listed->first, cancel);
  if (!body) co_return std::unexpected(body.error());
  auto ids = listed_model_ids(*body);
  if (!ids) co_return std::unexpected(ids.error());
  for (const auto& id : *ids) {
    result.models.push_back(go ? opencode_go::inference_model(id) : command_code::inference_model(id));
  }

  if (!go) {
    result.snapshot.usage_availability = records::UsageAvailability::unsupported;
  } else {
    auto authorization = headers(key, std::nullopt);
    if (!authorization) co_return std::unexpected(authorization.error());
    auto usage = co_await get(client, usage_address(base_address), std::move(*authorization), cancel);
    if (!usage) co_return std::unexpected(usage.error());
    const long status = usage->second.status;
    // The model list was fetched without the key, so this is the first answer that can show the
    // key is refused.
    if (status == 401 || status == 403) co_return std::unexpected(AnalysisError::authentication_required());
    // These statuses are read as the service having no usage report. Other statuses except 200,
    // such as 500, mean only that it was not obtained this time. In both cases the refresh still
    // succeeds with its models.
    if (status == 404 || status == 405 || status == 501) {
      result.snapshot.usage_availability = records::UsageAvailability::unsupported;
    } else if (status != 200) {
      result.snapshot.usage_availability = records::UsageAvailability::not_fetched;
    } else {
      auto report = co_await read_json_body(*usage->first, cancel);
      if (!report) co_return std::unexpected(report.error());
      // One clock reading serves the windows and the snapshot, so their times agree.
      const auto now = runtime::unix_ms();
      result.snapshot.usage = usage_windows(*report, now);
      // A 200 answer with none of the known windows, such as {"usage":{}}, fails the refresh
      // instead of passing as an empty report.
      if (result.snapshot.usage.empty()) co_return coded_unexpected(kUsageUnavailable);
      result.snapshot.usage_availability = records::UsageAvailability::available;
      result.snapshot.usage_updated_at_ms = now;
    }
  }
  result.snapshot.state = std::string(providers::kAvailableState);
  co_return result;
}

}  // namespace pellix::inference::http_api
