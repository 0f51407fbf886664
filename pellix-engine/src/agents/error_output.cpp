#include "agents/error_output.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "records/utf8.h"

namespace pellix::agents {

// Named, not anonymous: its helpers share one build unit with other files in batched builds.
namespace error_output_detail {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr std::string_view kLineEnds = "\r\n";

// Field names whose value is a secret, matched inside a name in any case ("CLAUDE_API_KEY",
// "refresh_token", "Set-Cookie").
constexpr std::string_view kSecretFieldNames[] = {
    "token",   "secret",     "password",    "passwd",        "passphrase", "apikey",    "api_key",
    "api-key", "access_key", "private_key", "authorization", "cookie",     "credential"};
// Authorization schemes whose next word is the credential itself.
constexpr std::string_view kCredentialSchemes[] = {"bearer", "basic"};
// How well-known keys and tokens begin.
constexpr std::string_view kSecretPrefixes[] = {"sk-",   "sk_",  "pk_",  "rk_",         "ghp_",
                                                "gho_",  "ghs_", "ghu_", "github_pat_", "xoxb-",
                                                "xoxp-", "AKIA", "AIza", "eyJ"};
constexpr std::size_t kShortestPrefixedSecret = 16;
constexpr std::size_t kShortestMixedSecret = 20;
constexpr std::size_t kShortestHexSecret = 32;
constexpr std::size_t kShortestCredential = 8;

char32_t error_output_code_point(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (length == 1) return byte(0);
  char32_t point = byte(0) & (0x7FU >> length);
  for (std::size_t i = 1; i < length; ++i) point = (point << 6) | (byte(i) & 0x3FU);
  return point;
}

// Characters that change how the rest of a line reads without showing themselves: controls and
// the marks that turn the direction of the text, with which a line can pass for another.
bool error_output_hidden(char32_t point) {
  return point < 0x20 || point == 0x7F || (point >= 0x80 && point <= 0x9F) || point == 0x061C ||
         point == 0x200E || point == 0x200F || (point >= 0x202A && point <= 0x202E) ||
         (point >= 0x2066 && point <= 0x2069) || point == 0xFEFF;
}

// Where the terminal escape sequence starting at `at` (an ESC) ends: a control sequence
// ("ESC [" ... final byte), an operating-system command ("ESC ]" ... BEL or "ESC \"), or ESC and
// one more character.
std::size_t past_escape(std::string_view line, std::size_t at) {
  std::size_t i = at + 1;
  if (i >= line.size()) return i;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(line[k]); };
  if (line[i] == '[') {
    ++i;
    while (i < line.size() && byte(i) >= 0x20 && byte(i) <= 0x3F) ++i;
    return i < line.size() && byte(i) >= 0x40 && byte(i) <= 0x7E ? i + 1 : i;
  }
  if (line[i] == ']') {
    for (++i; i < line.size(); ++i) {
      if (line[i] == '\a') return i + 1;
      if (line[i] == '\x1B') return i + 1 < line.size() && line[i + 1] == '\\' ? i + 2 : i + 1;
    }
    return i;
  }
  return byte(i) >= 0x20 && byte(i) <= 0x7E ? i + 1 : i;
}

std::string clean_error_line(std::string_view raw) {
  std::string line;
  bool replaced = false;
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] == '\x1B') {
      i = past_escape(raw, i);
      continue;
    }
    const std::size_t length = records::utf8_sequence_length(raw, i);
    if (length == 0) {
      if (!replaced) line += kReplacementCharacter;
      replaced = true;
      ++i;
      continue;
    }
    const char32_t point = error_output_code_point(raw, i, length);
    if (point == '\t') {
      line += ' ';
      replaced = false;
    } else if (!error_output_hidden(point)) {
      const bool replacement = point == 0xFFFD;
      if (!replacement || !replaced) line.append(raw, i, length);
      replaced = replacement;
    }
    i += length;
  }
  const auto first = line.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return line.substr(first, line.find_last_not_of(' ') - first + 1);
}

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool contains_ignoring_case(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [](char a, char b) { return ascii_lower(a) == ascii_lower(b); }) != text.end();
}
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && contains_ignoring_case(a, b);
}

// A name of a field: letters, digits and the joiners names use.
bool name_character(char c) { return ascii_alnum(c) || c == '_' || c == '-' || c == '.'; }
// A word a key or token is made of (base64url, hexadecimal, the keys' own dashes).
bool secret_character(char c) { return ascii_alnum(c) || c == '_' || c == '-' || c == '+'; }
// What ends a field's value.
bool value_end(char c) {
  return c == ' ' || c == '"' || c == '\'' || c == ',' || c == ';' || c == '}' || c == ')' ||
         c == ']' || c == '&' || c == '>';
}

std::size_t run_end(std::string_view line, std::size_t at, bool (*inside)(char)) {
  while (at < line.size() && inside(line[at])) ++at;
  return at;
}
std::size_t value_run_end(std::string_view line, std::size_t at) {
  while (at < line.size() && !value_end(line[at])) ++at;
  return at;
}
std::size_t past_spaces(std::string_view line, std::size_t at) {
  while (at < line.size() && line[at] == ' ') ++at;
  return at;
}

bool shaped_like_secret(std::string_view word) {
  for (const std::string_view prefix : kSecretPrefixes) {
    if (word.size() >= kShortestPrefixedSecret && word.starts_with(prefix)) return true;
  }
  const auto has = [&](auto test) { return std::any_of(word.begin(), word.end(), test); };
  const bool digit = has([](char c) { return c >= '0' && c <= '9'; });
  if (word.size() >= kShortestMixedSecret && digit &&
      has([](char c) { return c >= 'a' && c <= 'z'; }) &&
      has([](char c) { return c >= 'A' && c <= 'Z'; })) {
    return true;
  }
  const bool hex = std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
  return word.size() >= kShortestHexSecret && hex && digit;
}

using Span = std::pair<std::size_t, std::size_t>;

// The credential after a scheme word at `at`, when one follows.
std::optional<Span> credential_after_scheme(std::string_view line, std::size_t at,
                                            std::size_t end) {
  const std::string_view word = line.substr(at, end - at);
  const bool scheme =
      std::any_of(std::begin(kCredentialSchemes), std::end(kCredentialSchemes),
                  [&](std::string_view s) { return equals_ignoring_case(word, s); });
  if (!scheme || end >= line.size() || line[end] != ' ') return std::nullopt;
  const std::size_t start = past_spaces(line, end);
  const std::size_t stop = value_run_end(line, start);
  if (stop - start < kShortestCredential) return std::nullopt;
  return Span{start, stop};
}

// The value of a secret field named by the word ending at `end`: past a closing quote, a colon
// or an equals sign, an opening quote; a scheme word there keeps its place and its credential
// goes instead.
std::optional<Span> secret_field_value(std::string_view line, std::size_t end) {
  std::size_t i = end;
  if (i < line.size() && (line[i] == '"' || line[i] == '\'')) ++i;
  i = past_spaces(line, i);
  if (i >= line.size() || (line[i] != ':' && line[i] != '=')) return std::nullopt;
  i = past_spaces(line, i + 1);
  if (i < line.size() && (line[i] == '"' || line[i] == '\'')) ++i;
  const std::size_t stop = value_run_end(line, i);
  if (stop == i) return std::nullopt;
  if (const auto credential = credential_after_scheme(line, i, run_end(line, i, ascii_alnum))) {
    return credential;
  }
  return Span{i, stop};
}

}  // namespace error_output_detail

std::string redact_secrets(std::string_view line) {
  using namespace error_output_detail;
  std::vector<Span> secrets;
  for (std::size_t i = 0; i < line.size();) {
    if (!name_character(line[i])) {
      ++i;
      continue;
    }
    const std::size_t end = run_end(line, i, name_character);
    const std::string_view name = line.substr(i, end - i);
    const bool secret_name =
        std::any_of(std::begin(kSecretFieldNames), std::end(kSecretFieldNames),
                    [&](std::string_view secret) { return contains_ignoring_case(name, secret); });
    if (const auto value = secret_name ? secret_field_value(line, end) : std::nullopt) {
      secrets.push_back(*value);
    } else if (const auto credential = credential_after_scheme(line, i, end)) {
      secrets.push_back(*credential);
    }
    i = end;
  }
  for (std::size_t i = 0; i < line.size();) {
    if (!secret_character(line[i])) {
      ++i;
      continue;
    }
    const std::size_t end = run_end(line, i, secret_character);
    if (shaped_like_secret(line.substr(i, end - i))) secrets.emplace_back(i, end);
    i = end;
  }
  if (secrets.empty()) return std::string(line);
  std::sort(secrets.begin(), secrets.end());
  std::string redacted;
  std::size_t at = 0;
  for (const auto& [start, stop] : secrets) {
    if (stop <= at) continue;
    if (start >= at) {
      redacted.append(line.substr(at, start - at));
      redacted += kRedactedText;
    }
    at = stop;
  }
  redacted.append(line.substr(at));
  return redacted;
}

std::string shown_error_output(std::string_view bytes, bool cut) {
  using namespace error_output_detail;
  bool partial = false;
  if (cut) {
    const auto end = bytes.find_first_of(kLineEnds);
    const bool more = end != std::string_view::npos &&
                      bytes.find_first_not_of(kLineEnds, end) != std::string_view::npos;
    if (more) {
      bytes.remove_prefix(end + 1);
    } else {
      // The end of one long line: from the first whole character on.
      partial = true;
      std::size_t skip = 0;
      while (skip < 3 && skip < bytes.size() &&
             (static_cast<unsigned char>(bytes[skip]) & 0xC0U) == 0x80U) {
        ++skip;
      }
      bytes.remove_prefix(skip);
    }
  }
  std::string shown;
  while (!bytes.empty()) {
    const auto end = std::min(bytes.find_first_of(kLineEnds), bytes.size());
    const std::string line = clean_error_line(bytes.substr(0, end));
    bytes.remove_prefix(std::min(end + 1, bytes.size()));
    if (line.empty()) continue;
    if (!shown.empty()) shown += '\n';
    shown += redact_secrets(line);
  }
  if (partial && !shown.empty()) shown.insert(0, kEllipsis);
  return shown;
}

void ErrorOutput::append(std::string_view bytes) {
  if (bytes.size() >= kErrorOutputBytes) {
    cut_ = cut_ || !kept_.empty() || bytes.size() > kErrorOutputBytes;
    kept_.assign(bytes.substr(bytes.size() - kErrorOutputBytes));
    return;
  }
  kept_.append(bytes);
  if (kept_.size() > kErrorOutputBytes) {
    kept_.erase(0, kept_.size() - kErrorOutputBytes);
    cut_ = true;
  }
}

std::string ErrorOutput::shown() const { return shown_error_output(kept_, cut_); }

}  // namespace pellix::agents
