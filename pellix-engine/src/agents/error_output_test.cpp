#include "agents/error_output.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pellix::agents {
namespace {

// What a child's error stream shows: whole lines, nothing that changes how a line reads, nothing
// that is not UTF-8, no blank lines.
TEST(ErrorOutput, ShowsWholeLinesFitToRead) {
  struct Case {
    const char* name;
    std::string bytes;
    bool cut;
    std::string shown;
  };
  const Case kCases[] = {
      {"lines", "first\nsecond\n", false, "first\nsecond"},
      {"a last line without its line feed", "first\nlast", false, "first\nlast"},
      {"carriage returns end lines", "one\r\ntwo\rthree", false, "one\ntwo\nthree"},
      {"blank lines and edge spaces dropped", "\n  \n  padded \t\n\n", false, "padded"},
      {"the cut start of a line dropped", "ail of a line\nwhole\n", true, "whole"},
      {"one cut line is all there is", "\x80\x80tail of one line", true,
       "\xE2\x80\xA6tail of one line"},
      {"colour and title escapes",
       "\x1B[1;31mError:\x1B[0m bad\x1B]0;title\a!\x1B"
       "c",
       false, "Error: bad!"},
      {"controls and tabs",
       std::string("a\0b\x7F"
                   "c\x08\td",
                   8),
       false, "abc d"},
      {"direction marks", "safe\xE2\x80\xAEtxt.exe\xE2\x81\xA6", false, "safetxt.exe"},
      {"C1 controls",
       "a\xC2\x9B"
       "b",
       false, "ab"},
      {"one replacement a run of bytes that are not UTF-8",
       "a\xFF\xFE\xC0\xAF"
       "b\xED\xA0\x80",
       false,
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"UTF-8 kept", "\xE5\xA4\xB1\xE6\x95\x97\xE3\x81\x97\xE3\x81\xBE\xE3\x81\x97\xE3\x81\x9F",
       false, "\xE5\xA4\xB1\xE6\x95\x97\xE3\x81\x97\xE3\x81\xBE\xE3\x81\x97\xE3\x81\x9F"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(shown_error_output(c.bytes, c.cut), c.shown) << c.name;
  }
}

// What looks like a secret is never shown; what only names things is shown as it is.
TEST(ErrorOutput, RedactsWhatLooksLikeASecret) {
  struct Case {
    std::string_view line;
    std::string_view shown;
  };
  const Case kCases[] = {
      {"Authorization: Bearer abcdefgh12345678", "Authorization: Bearer [redacted]"},
      {"retrying with bearer Zm9vYmFyYmF6", "retrying with bearer [redacted]"},
      {R"({"access_token":"ya29.a0AfH6","expires_in":3599})",
       R"({"access_token":"[redacted]","expires_in":3599})"},
      {"OPENAI_API_KEY=sk-proj-abcdefghijklmnop1234 is set", "OPENAI_API_KEY=[redacted] is set"},
      {"password: hunter2", "password: [redacted]"},
      {"Set-Cookie: session=abc123; Path=/", "Set-Cookie: [redacted]; Path=/"},
      {"https://example.com/cb?code=1&refresh_token=r1.x&state=s",
       "https://example.com/cb?code=1&refresh_token=[redacted]&state=s"},
      {"using sk-ant-oat01-AAAAbbbbCCCC", "using [redacted]"},
      {"jwt "
       "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_"
       "XgL0n3I9PlFUP0THsR8U",
       "jwt [redacted].[redacted].[redacted]"},
      {"request 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 failed",
       "request [redacted] failed"},
      {"error while loading shared libraries: libnode.so.108: cannot open shared object file",
       "error while loading shared libraries: libnode.so.108: cannot open shared object file"},
      {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6: version `GLIBCXX_3.4.32' not found",
       "/usr/lib/x86_64-linux-gnu/libstdc++.so.6: version `GLIBCXX_3.4.32' not found"},
      {"thread 'main' panicked at codex-rs/core/src/config.rs:42:5",
       "thread 'main' panicked at codex-rs/core/src/config.rs:42:5"},
      {"Error: claude native binary not installed.", "Error: claude native binary not installed."},
      {"Token budget exceeded", "Token budget exceeded"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(redact_secrets(c.line), c.shown) << c.line;
    // The same holds for the stream's lines.
    EXPECT_EQ(shown_error_output(std::string(c.line) + "\n", false), c.shown) << c.line;
  }
}

// However much a child writes, only its end is kept, its lines whole, its secrets redacted.
TEST(ErrorOutput, KeepsOnlyTheEndOfAFlood) {
  ErrorOutput output;
  EXPECT_EQ(output.shown(), "");
  const std::string chunk(100000, 'a');
  for (int i = 0; i < 100; ++i) output.append(chunk);
  const std::string flood = output.shown();
  EXPECT_TRUE(flood.starts_with("\xE2\x80\xA6")) << flood.substr(0, 16);
  EXPECT_LE(flood.size(), kErrorOutputBytes + 3);
  EXPECT_GE(flood.size(), kErrorOutputBytes - 1);

  output.append("\nfirst line\n");
  for (int i = 0; i < 50; ++i) output.append("line " + std::to_string(i) + "\n");
  output.append("token=abc123 and the end\n");
  // The long line's cut-off end goes now that whole lines follow it.
  const std::string lines = output.shown();
  EXPECT_TRUE(lines.starts_with("first line\nline 0\nline 1\n")) << lines.substr(0, 16);
  EXPECT_TRUE(lines.ends_with("\nline 49\ntoken=[redacted] and the end")) << lines.substr(4000);

  // Bytes in small pieces are kept as in one.
  ErrorOutput pieces;
  const std::string text = std::string(5000, 'x') + "\nkept one\nkept two";
  for (const char c : text) pieces.append(std::string_view(&c, 1));
  EXPECT_EQ(pieces.shown(), "kept one\nkept two");
}

}  // namespace
}  // namespace pellix::agents
