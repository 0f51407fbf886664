// The buffer format both sides share: exact bytes of values, and how reading refuses bad ones.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pellix/wire/records.h"

namespace pellix::wire {
namespace {

using B = std::vector<std::uint8_t>;

// Compares written bytes with literal ones, so a change of field order, width or enumeration index
// shows up even if reading and writing change together and still agree with each other.
TEST(Wire, WritesTheDocumentedBytes) {
  struct Case {
    const char* name;
    B bytes;
    B expected;
  };
  // Its 23 bytes are the index 2 in four bytes, the bools 1 and 0, the number 3 in eight bytes,
  // then "a" as a four-byte length and 0x61, and the empty string as a length of 0. Numbers are
  // big-endian.
  const FfiSourceState state{FfiAudioSource::SystemAudio, true, false, 3, "a", ""};
  // An optional is a tag byte, 0 for absent or 1 followed by the value, so an absent string takes
  // one byte and a present empty one five. Lists start with a four-byte count. An error starts
  // with its variant's index; Cancelled and Closed write nothing after it, while Failed adds its
  // message. Records inside records have no marker of their own: in the settings case the inner
  // fields simply follow "g".
  const Case kCases[] = {
      {"FfiSourceState", write_value(state),
       {0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0x61, 0, 0, 0, 0}},
      {"sources", write_value(std::vector<FfiAudioSource>{FfiAudioSource::Microphone,
                                                           FfiAudioSource::SystemAudio}),
       {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}},
      {"absent string", write_value(std::optional<std::string>()), {0}},
      {"present empty string", write_value(std::optional<std::string>("")), {1, 0, 0, 0, 0}},
      {"e acute", write_value(std::string("\xC3\xA9")), {0, 0, 0, 2, 0xC3, 0xA9}},
      {"callback handle", write_value(std::optional<CallbackHandle>(CallbackHandle{5})),
       {1, 0, 0, 0, 0, 0, 0, 0, 5}},
      {"analysis cancelled", write_value(FfiAnalysisError{FfiAnalysisError::Kind::Cancelled, {}}),
       {0, 0, 0, 4}},
      {"analysis failed ab", write_value(FfiAnalysisError{FfiAnalysisError::Kind::Failed, "ab"}),
       {0, 0, 0, 2, 0, 0, 0, 2, 0x61, 0x62}},
      {"api closed", write_value(ApiError{ApiError::Kind::Closed, {}}), {0, 0, 0, 1}},
      {"usage of two absents", write_value(std::vector<FfiSavedTrack>{}), {0, 0, 0, 0}},
      {"template without a body", write_value(FfiSummaryTemplate{"g", "G", "", true, 2, {}}),
       {0, 0, 0, 1, 'g', 0, 0, 0, 1, 'G', 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0}},
      {"template with an empty body", write_value(FfiSummaryTemplate{"g", "G", "", false, 1, ""}),
       {0, 0, 0, 1, 'g', 0, 0, 0, 1, 'G', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0}},
      {"empty transcript page", write_value(FfiTranscriptPage{"r", {}, {}, 2, 3}),
       {0, 0, 0, 1, 'r', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3}},
      {"snapshot without its optional records",
       [] {
         // Four absent tags, then summary_stale.
         B bytes = write_value(FfiAnalysisSnapshot{"[]", "{}", "r", {}, {}, {}, {}, {}, true});
         // Only the last five bytes are kept, so the expectation does not have to spell out the
         // texts and lists written ahead of them.
         return B(bytes.end() - 5, bytes.end());
       }(),
       {0, 0, 0, 0, 1}},
      {"settings", write_value(FfiAnalysisSettings{true, FfiTranscriptionTiming::Live,
                                                   FfiSummaryTiming::Automatic,
                                                   FfiRecognitionLanguage::English, "g",
                                                   {"p", {}, "e", FfiInferenceSpeed::Fast}}),
       {1, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 'g', 0, 0, 0, 1, 'p', 0, 1, 0, 0, 0, 1,
        'e', 0, 0, 0, 2}},
  };
  for (const Case& c : kCases) {
    // Names the case in a failure message, which would otherwise show only two byte lists.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.bytes, c.expected);
  }
}

// Each case breaks an otherwise readable source state in one place, so the fault and text reported
// can be pinned to that place.
TEST(Wire, ReadsRefuseMalformedValuesWithTheirTexts) {
  struct Case {
    const char* name;
    B bytes;
    Side side;
    ReadFault fault;
    std::string_view text_start;
  };
  // The valid bytes are laid out as index at 0 to 3, bools at 4 and 5, the eight-byte number at 6
  // to 13, "u" at 14 to 18 and "n" at 19 to 23.
  B state = write_value(FfiSourceState{FfiAudioSource::Microphone, true, true, 1, "u", "n"});
  B extra = state;
  extra.push_back(0);
  // Cuts off the "n" itself while its length still says 1, so the read asks for a byte that is not
  // there.
  B short_by_one(state.begin(), state.end() - 1);
  B bad_bool = state;
  // Offset 4 is the first byte after the four-byte source index, which is the enabled flag.
  bad_bool[4] = 2;
  // Enumeration indexes start at 1, which makes 0 a bad source. In the last case the length FF FF
  // FF FF is -1 as a signed number and nothing follows it; the expected fault is the negative
  // length and not an overflow, so the sign has to be checked before the remaining size.
  const Case kCases[] = {
      {"one byte over", extra, Side::kEngine, ReadFault::kIncompleteData,
       "The buffer still has data after lifting its containing value (1 bytes left over)"},
      {"one byte short", short_by_one, Side::kEngine, ReadFault::kBufferOverflow,
       "Reading the requested value would read past the end"},
      {"bool byte 2 on the engine side", bad_bool, Side::kEngine, ReadFault::kUnexpectedBool,
       "unexpected byte for Boolean"},
      {"source index 0", {0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
       Side::kEngine, ReadFault::kUnexpectedEnumCase, "Invalid FfiAudioSource enum value: 0"},
      {"negative string length", {0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF},
       Side::kEngine, ReadFault::kNegativeLength, "Negative length"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ReadError error;
    auto value = read_value<FfiSourceState>(c.bytes.data(), c.bytes.size(), c.side, &error);
    // Being fatal, this check leaves the whole test at the first value wrongly accepted, so later
    // cases are not tried.
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(error.fault, c.fault);
    // Only the beginning is compared, which lets a text go on with details the table does not
    // list.
    EXPECT_EQ(error.text.substr(0, c.text_start.size()), c.text_start);
  }
  // The UI side reads any non-zero bool byte as true.
  auto lenient = read_value<FfiSourceState>(bad_bool.data(), bad_bool.size(), Side::kUi, nullptr);
  // Must stop the test on failure, since the next line dereferences the value.
  ASSERT_TRUE(lenient.has_value());
  EXPECT_TRUE(lenient->enabled);
}

// An empty text in the table marks a read that must succeed. The last case puts a byte after the
// valid index 1, which is refused as left over because this type carries no payload.
TEST(Wire, AnApiKeyProviderIsOneOfTwoIndexesWithNothingAfterIt) {
  struct Case {
    B bytes;
    std::string_view text;
  };
  const Case kCases[] = {
      {{0, 0, 0, 1}, ""},
      {{0, 0, 0, 2}, ""},
      {{0, 0, 0, 3}, "Invalid FfiApiKeyProvider enum value: 3"},
      {{0, 0, 0, 0}, "Invalid FfiApiKeyProvider enum value: 0"},
      {{0, 0, 0, 1, 0}, "The buffer still has data after lifting its containing value (1 bytes left over)"},
  };
  for (const Case& c : kCases) {
    ReadError error;
    auto provider = read_value<FfiApiKeyProvider>(c.bytes.data(), c.bytes.size(), Side::kEngine,
                                                  &error);
    EXPECT_EQ(provider.has_value(), c.text.empty());
    if (!provider) {
      EXPECT_EQ(error.text, c.text);
    }
  }
}

// The track kinds end at index 3, so 4 and 0 are the nearest bad values on either side. FF FF FF
// FF is reported as -1, which shows that indexes are read as signed.
TEST(Wire, EnumerationAndTagEdges) {
  struct Case {
    B bytes;
    bool ok;
    std::string_view text;
  };
  const Case kCases[] = {
      {{0, 0, 0, 3}, true, ""},
      {{0, 0, 0, 4}, false, "Invalid FfiTrackKind enum value: 4"},
      {{0, 0, 0, 0}, false, "Invalid FfiTrackKind enum value: 0"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, false, "Invalid FfiTrackKind enum value: -1"},
  };
  for (const Case& c : kCases) {
    ReadError error;
    auto kind = read_value<FfiTrackKind>(c.bytes.data(), c.bytes.size(), Side::kEngine, &error);
    EXPECT_EQ(kind.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(error.text, c.text);
    }
  }
  // The tolerance for odd bools does not extend to optional tags: even on the UI side a tag other
  // than 0 or 1 is refused, because it would leave open whether a value follows.
  const B tags[] = {{2}, {0xFF}};
  for (const B& tag : tags) {
    ReadError error;
    EXPECT_FALSE(read_value<std::optional<std::string>>(tag.data(), tag.size(), Side::kUi, &error));
    EXPECT_EQ(error.fault, ReadFault::kUnexpectedOptionalTag);
  }
  // A hostile count reserves nothing it cannot fill.
  const B huge_count = {0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1};
  // The count is 2147483647, the largest a signed four-byte number holds, yet only one element
  // follows. The read has to fail when the bytes run out.
  EXPECT_FALSE(
      read_value<std::vector<FfiTrackKind>>(huge_count.data(), huge_count.size(), Side::kUi, nullptr));
}

// Each of the bytes FF and FE becomes its own U+FFFD, three bytes long, so the four bytes of text
// grow to eight. The engine side hands the same bytes over untouched.
TEST(Wire, TheUiSideRepairsIllFormedUtf8) {
  const B bytes = {0, 0, 0, 4, 0x61, 0xFF, 0xFE, 0x62};
  auto text = read_value<std::string>(bytes.data(), bytes.size(), Side::kUi, nullptr);
  ASSERT_TRUE(text);
  // The literal is split before b because a hex escape takes in every hex digit after it, and b is
  // one.
  EXPECT_EQ(*text, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  auto raw = read_value<std::string>(bytes.data(), bytes.size(), Side::kEngine, nullptr);
  EXPECT_EQ(*raw, std::string("a\xFF\xFE" "b"));
  // A zero byte is well-formed text and must survive. The explicit length 3 is needed since the
  // literal would otherwise end at the zero.
  EXPECT_EQ(repair_utf8(std::string("x\0y", 3)), std::string("x\0y", 3));
}

TEST(Wire, RepairFindsIllFormedBytesAnywhereInLongAsciiRuns) {
  // 19 is two groups of eight bytes and three over, so text on either side of a bad byte does not
  // end on an eight-byte boundary.
  const std::string run(19, 'a');
  struct Case {
    std::string in;
    std::string out;
  };
  // The bad byte sits at offset 19, then at 7 and 8, the two sides of an eight-byte boundary.
  // Valid two-byte and three-byte characters must pass unchanged. E4 BC is the start of a
  // three-byte character cut short and gives one replacement, whereas ED A0 80 encodes a
  // surrogate, whose second byte is already not allowed after ED, and gives three.
  const Case kCases[] = {
      {run, run},
      {run + "\xFF" + run, run + "\xEF\xBF\xBD" + run},
      {"abcdefg\xFF" + run, "abcdefg\xEF\xBF\xBD" + run},
      {"abcdefgh\x80" + run, "abcdefgh\xEF\xBF\xBD" + run},
      {run + "\xC3\xA9" + run + "\xE4\xBC\x9A", run + "\xC3\xA9" + run + "\xE4\xBC\x9A"},
      {run + "\xE4\xBC", run + "\xEF\xBF\xBD"},
      {"\xED\xA0\x80" + run, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" + run},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(repair_utf8(c.in), c.out);
  }
}

// A read on the UI side takes an all-ASCII string in one copy; a byte of 0x80 or more anywhere in
// it, within a word or in the tail after the last whole word, still sends it through the repair.
// Every place near either end is tried (the check takes 32 bytes a step, then words, then bytes).
TEST(Wire, TheUiSideRepairsAnIllFormedByteWhereverItSits) {
  for (const std::size_t length : {1u, 9u, 23u, 31u, 32u, 33u, 71u, 1027u}) {
    // The extra 7 turns 1, 9 and 33 into 8, 16 and 40, so lengths that divide evenly into
    // eight-byte groups are tried along with uneven ones.
    for (const std::size_t clean : {length, length + 7}) {
      const std::string text(clean, 'a');
      const B bytes = write_value(text);
      const auto read = read_value<std::string>(bytes.data(), bytes.size(), Side::kUi, nullptr);
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, text) << clean << " bytes of ASCII";
    }
    // Every position is tried within 80 bytes of the start or the end, and steps of 97 cross the
    // middle. Lengths up to 71 are therefore covered completely. For 1027 the positions run 0 to
    // 80 one by one, then 177, 274 and so on to 953, and from there one by one to 1026.
    for (std::size_t at = 0; at < length; at += at < 80 || at + 80 >= length ? 1 : 97) {
      SCOPED_TRACE(std::to_string(length) + " bytes, 0xFF at " + std::to_string(at));
      std::string text(length, 'a');
      text[at] = '\xFF';
      const B bytes = write_value(text);
      const auto read = read_value<std::string>(bytes.data(), bytes.size(), Side::kUi, nullptr);
      ASSERT_TRUE(read);
      // One byte in becomes three bytes out, and the text before and after it must not shift or
      // change.
      EXPECT_EQ(*read, text.substr(0, at) + "\xEF\xBF\xBD" + text.substr(at + 1));
    }
  }
}

// Fills lists, nested records and a title outside ASCII, then relies on record equality to notice
// a value lost or altered on the way through bytes.
TEST(Wire, RecordsRoundTrip) {
  FfiRecordingSnapshot s;
  s.id = "id";
  s.title = "タイトル";
  s.state = FfiRecordingState::Failed;
  s.sources.push_back(FfiSourceState{FfiAudioSource::Microphone, true, true, 2, "d", "n"});
  // Copies the source pushed just above, so that push has to come first.
  s.changes.push_back(FfiSourceChange{48000, s.sources[0]});
  s.used_sources = {FfiAudioSource::SystemAudio};
  s.tracks.push_back(FfiSavedTrack{FfiTrackKind::Mix, "/p/mix.m4a", 10, 20});
  s.error = "e";
  s.recovered = true;
  s.revision = 9;
  const B bytes = write_value(s);
  auto back = read_value<FfiRecordingSnapshot>(bytes.data(), bytes.size(), Side::kEngine, nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

// The prefix is added unless the message already begins with exactly that prefix. "AI cancelled"
// does not start with "AI failed: " and so gets it, while "AI failed: provider_busy" is left
// alone. Closed has no message and yields a fixed text.
TEST(Wire, AnErrorsTextCarriesItsVariantsPrefixOnce) {
  struct Case {
    ApiError error;
    std::string text;
  };
  const Case kCases[] = {
      {{ApiError::Kind::Closed, {}}, "Engine is closed"},
      {{ApiError::Kind::NotFound, "recording"}, "Not found: recording"},
      {{ApiError::Kind::InputInterrupted, "gone"}, "Audio interrupted: gone"},
      // AI failures cross as the engine's whole text, prefix included.
      {{ApiError::Kind::Analysis, "AI failed: provider_busy"}, "AI failed: provider_busy"},
      {{ApiError::Kind::Analysis, "provider_rate_limited"}, "AI failed: provider_rate_limited"},
      {{ApiError::Kind::Analysis, "AI cancelled"}, "AI failed: AI cancelled"},
      {{ApiError::Kind::Codec, "Codec failed: broken"}, "Codec failed: broken"},
      {{ApiError::Kind::Codec, "Audio codec cancelled"}, "Codec failed: Audio codec cancelled"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error.message);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

}  // namespace
}  // namespace pellix::wire
