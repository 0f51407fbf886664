/*
 * Checks the record codecs against small records declared here: reading JSON text, writing the
 * compact form, and reading a value that has already been parsed. The macro after a type ties its
 * members to JSON names, so a test needs only the type to call read_json, write_json or
 * read_json_value. Failures are compared as whole messages, position included, mostly through
 * tables of input and expected text, so rewording a reader message breaks these tests. Some tests
 * depend on the order of their reads, because they check that an earlier read, failed or
 * successful, does not change what a later one gives.
 */
#include "records/codec.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "records/app_environment.h"

namespace pellix::records {

// Small records that exercise every presence class; named as the messages name real records.
enum class TestKind : std::uint8_t { Microphone, SystemAudio, Mix };
// The names are looked up by the enumerator's number, so they must stand in declaration order: Mix
// is 2 and takes the third name. The macro specialises EnumTraits, which has to happen in a
// namespace enclosing that template; this is why the types and their macros stand outside the
// unnamed namespace below.
PELLIX_ENUM_NAMED(TestKind, "TrackKind", "Microphone", "SystemAudio", "Mix")

enum class TestBehavior : std::uint8_t { save, discard, ask };
PELLIX_ENUM_NAMED(TestBehavior, "SaveBehavior", "save", "discard", "ask")

enum class TestScope : std::uint8_t { current, cumulative };
// Two names rather than three on purpose: an unknown name is then reported as "expected `current`
// or `cumulative`", whereas three names give "expected one of ...".
PELLIX_ENUM_NAMED(TestScope, "SummaryScope", "current", "cumulative")

struct TestTrack {
  TestKind kind{};
  std::string path;
  std::uint64_t frame_count = 0;
  std::uint64_t byte_count = 0;
  // Lets the tests compare whole records, and vectors of them, with EXPECT_EQ; a member added
  // later joins the comparison by itself.
  bool operator==(const TestTrack&) const = default;
};
// The order of the fields is part of what is tested: it is the order of the elements in the array
// form, as in ["Mix","a",1,2], and the order of the keys when written. The quoted name is what
// messages print after "expected struct".
PELLIX_LOCAL_RECORD_NAMED(TestTrack, "SavedTrack", field("kind", &TestTrack::kind),
                          field("path", &TestTrack::path),
                          field("frame_count", &TestTrack::frame_count),
                          field("byte_count", &TestTrack::byte_count))

struct TestPair {
  std::uint64_t a = 0;
  // Narrower than `a` so that the range check of a 32-bit field is reached: 4294967296, one past
  // the largest value, must fail here though it would fit `a`.
  std::uint32_t b = 0;
  bool operator==(const TestPair&) const = default;
};
PELLIX_LOCAL_RECORD_NAMED(TestPair, "Pair", field("a", &TestPair::a), field("b", &TestPair::b))

struct TestDefaulted {
  bool flag = false;
  std::uint64_t count = 0;
  bool operator==(const TestDefaulted&) const = default;
};
// The default is true while the member starts out false, so a true `flag` from input without that
// key can only have come from with_default. `count` has no default and stays required.
PELLIX_LOCAL_RECORD_NAMED(TestDefaulted, "Defaulted",
                          field("flag", &TestDefaulted::flag).with_default(+[] { return true; }),
                          field("count", &TestDefaulted::count))

struct TestOptional {
  std::optional<std::string> note;
  std::optional<std::uint64_t> size;
  std::optional<std::string> hidden;
  bool operator==(const TestOptional&) const = default;
};
// Three kinds of optional. `note` may be missing from an object but still takes a place in the
// array form, and is written as null when empty. `size` behaves the same, but its codec makes
// messages say usize. `hidden` may also be left off the end of an array, and is not written at all
// when empty.
PELLIX_LOCAL_RECORD_NAMED(TestOptional, "Optional", field("note", &TestOptional::note),
                          field<OptionalOf<Usize>>("size", &TestOptional::size),
                          field("hidden", &TestOptional::hidden).may_omit().skip_if_absent())

struct TestFloat {
  double value = 0.0;
  bool operator==(const TestFloat&) const = default;
};
PELLIX_LOCAL_RECORD_NAMED(TestFloat, "Float", field("value", &TestFloat::value))

// Twins but for the reading of `track`: the same name, so that their messages are the same too.
struct TestRepeated {
  TestTrack track;
  std::uint64_t n = 0;
  bool operator==(const TestRepeated&) const = default;
};
// Reads `track` through RepeatedTextOf, which may reuse the previous reading when the same bytes
// come again. The tests compare it with the plain twin below, so the two field lists must stay
// alike.
PELLIX_LOCAL_RECORD_NAMED(TestRepeated, "Repeated",
                          field<RepeatedTextOf<Codec<TestTrack>>>("track", &TestRepeated::track),
                          field("n", &TestRepeated::n))

struct TestUnrepeated {
  TestTrack track;
  std::uint64_t n = 0;
  bool operator==(const TestUnrepeated&) const = default;
};
PELLIX_LOCAL_RECORD_NAMED(TestUnrepeated, "Repeated", field("track", &TestUnrepeated::track),
                          field("n", &TestUnrepeated::n))

namespace {

template <class T>
std::string read_error(std::string_view text) {
  // Success gives the marker "<ok>" instead of a message, so one table can hold accepted and
  // refused inputs side by side.
  auto result = read_json<T>(text);
  if (result) return "<ok>";
  return result.error().text();
}

// One table row: a JSON text and the exact message it must fail with, or "<ok>" where the table
// goes through read_error and the text is valid.
struct ErrorCase {
  std::string input;
  std::string expected;
};

TEST(RecordReader, ReportsSyntaxAndShapeFailuresWithPositions) {
  // Columns count bytes from 1, and input that ends early is reported at its last byte, so empty
  // input gives column 0. A missing field is found at the closing bracket: {"kind":"Mix"} is 14
  // bytes long and fails at column 14. A number with a fraction or exponent is never taken as an
  // integer, even 1.0 or 1e3, and neither is 18446744073709551616, one past the u64 range. Values
  // of unknown keys are checked for syntax but not for range, so 1e999 under "x" passes and the
  // missing `kind` is reported instead.
  const ErrorCase kCases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"null", "invalid type: null, expected struct SavedTrack at line 1 column 4"},
      {R"({"kind":"Mix"})", "missing field `path` at line 1 column 14"},
      {R"(["Mix","a",1])",
       "invalid length 3, expected struct SavedTrack with 4 elements at line 1 column 13"},
      {R"(["Mix","a",1,2,3])", "trailing characters at line 1 column 16"},
      {R"(["Mix","a",1,2,])", "trailing comma at line 1 column 16"},
      {R"({"kind":"Mix","kind":"Mix"})", "duplicate field `kind` at line 1 column 20"},
      {R"({"kind":"Mix","kind" : "Mix"})", "duplicate field `kind` at line 1 column 21"},
      {R"({"kind":null,"kind":"Mix"})", "expected value at line 1 column 9"},
      {R"({"Kind":"Mix","path":"p","frame_count":1,"byte_count":2})",
       "missing field `kind` at line 1 column 56"},
      {R"({"kind":"mix"})",
       "unknown variant `mix`, expected one of `Microphone`, `SystemAudio`, `Mix` at line 1 "
       "column 13"},
      {R"({"kind":"Mix","path":"a","frame_count":1,"byte_count":2} x)",
       "trailing characters at line 1 column 58"},
      {"{\"kind\":\"Mix\",\n\"path\":5}",
       "invalid type: integer `5`, expected a string at line 2 column 8"},
      {R"({"kind":"Mix","path":"a","frame_count":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 41"},
      {R"({"kind":"Mix","path":"a","frame_count":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 42"},
      {R"({"kind":"Mix","path":"a","frame_count":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 42"},
      {R"({"kind":"Mix","path":"a","frame_count":1e3})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 42"},
      {R"({"kind":"Mix","path":"a","frame_count":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 59"},
      {R"({"kind":"Mix","path":"a","frame_count":"5"})",
       "invalid type: string \"5\", expected u64 at line 1 column 42"},
      {R"({"kind":"Mix","path":"a","frame_count":-0})",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 41"},
      {R"({"kind":"Mix","path":[1]})", "invalid type: sequence, expected a string at line 1 column 21"},
      {R"({"kind":"Mix","path":nul})", "expected ident at line 1 column 25"},
      {R"({"kind":"Mix" "path":"a"})", "expected `,` or `}` at line 1 column 15"},
      {R"({"kind" "Mix"})", "expected `:` at line 1 column 9"},
      {R"({"kind":"Mix",})", "trailing comma at line 1 column 15"},
      {R"({"kind":"Mix",)", "EOF while parsing a value at line 1 column 14"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"kind":"Mix","path":"a\q"})", "invalid escape at line 1 column 25"},
      {"{\"kind\":\"Mix\",\"path\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 24"},
      {R"({"kind":"Mix","path":"\udc00"})",
       "lone leading surrogate in hex escape at line 1 column 28"},
      {R"({"kind":"Mix","path":"\ud800x"})", "unexpected end of hex escape at line 1 column 29"},
      {R"({"kind":"Mix","path":"abc)", "EOF while parsing a string at line 1 column 25"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"frame_count":1e999})", "number out of range at line 1 column 20"},
      {R"({"x":1e999})", "missing field `kind` at line 1 column 11"},
      // A bad hex escape points at its first byte that is not a hex digit.
      {R"({"kind":"Mix","path":"\uzzzz"})", "invalid escape at line 1 column 25"},
      {R"({"kind":"Mix","path":"\u12z4"})", "invalid escape at line 1 column 27"},
      {R"({"kind":"Mix","path":"\ud800\u1z"})", "invalid escape at line 1 column 32"},
      {R"({"x":"\u0g00"})", "invalid escape at line 1 column 10"},
      {R"({"kind":"Mix","path":"\u12")", "EOF while parsing a string at line 1 column 27"},
      // An exponent beyond 32 bits points at the digit that takes it there.
      {R"({"frame_count":1e99999999990})", "number out of range at line 1 column 27"},
      {R"({"frame_count":1.5E+21474836480})", "number out of range at line 1 column 30"},
      {R"({"frame_count":1e2147483647})", "number out of range at line 1 column 27"},
      {R"({"frame_count":0e99999999990})",
       "invalid type: floating point `0.0`, expected u64 at line 1 column 28"},
      {R"({"frame_count":1e-99999999990})",
       "invalid type: floating point `0.0`, expected u64 at line 1 column 29"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(read_error<TestTrack>(c.input), c.expected) << c.input;
  }
}

TEST(RecordReader, ReadsBothFormsInAnyKeyOrderAndSkipsUnknownKeys) {
  const TestTrack expected{TestKind::Mix, "a/b", 0, 12};
  const std::string_view kTexts[] = {
      R"({"kind":"Mix","path":"a/b","frame_count":0,"byte_count":12})",
      R"({"byte_count":12,"frame_count":0,"path":"a/b","kind":"Mix"})",
      R"( { "note" : [1, {"x": [[]]}], "kind":"Mix","note":null,"path":"a\/b",)"
      R"("frame_count":0,"byte_count":12 } )"
      "\n",
      R"(["Mix","a/b",0,12])",
      R"({"kind":{"Mix":null},"path":"\u0061/b","frame_count":0,"byte_count":12})",
      R"({"kind": { "Mix" : null } ,"path":"a/b","frame_count":0,"byte_count":12})",
      R"({"\u006bind":"Mix","path":"a/b","frame_count":0,"byte_count":12})",
  };
  for (const auto text : kTexts) {
    const auto result = read_json<TestTrack>(text);
    // Must stop the test on failure, because the next line dereferences the result. The streamed
    // text is evaluated only when the check fails, which is when error() may be called.
    ASSERT_TRUE(result) << text << ": " << result.error().text();
    EXPECT_EQ(*result, expected) << text;
  }
}

TEST(RecordReader, ArrayFormLengthsFollowPresence) {
  // Too few elements are counted at the closing bracket, but a surplus one is refused where it
  // starts: in [1,2,3] the reader has both fields after the 2 and stops at column 6, on the 3.
  const ErrorCase kCases[] = {
      {"[1]", "invalid length 1, expected struct Pair with 2 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
      {"[1,2,3]", "trailing characters at line 1 column 6"},
      {R"({"a":1,"b":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"a":18446744073709551615,"b":0})", "<ok>"},
  };
  for (const auto& c : kCases) EXPECT_EQ(read_error<TestPair>(c.input), c.expected) << c.input;
  // The length is 1 although the array is empty: `flag` is filled from its default, and the read
  // fails at the element with index 1, `count`.
  EXPECT_EQ(read_error<TestDefaulted>("[]"),
            "invalid length 1, expected struct Defaulted with 2 elements at line 1 column 2");
  EXPECT_EQ(read_json<TestDefaulted>("{\"count\":3}").value(), (TestDefaulted{true, 3}));
  // A default stands in only for a missing key. An explicit null is still read as a boolean and
  // fails.
  EXPECT_EQ(read_error<TestDefaulted>(R"({"flag":null,"count":3})"),
            "invalid type: null, expected a boolean at line 1 column 12");
}

TEST(RecordReader, OptionalFieldsReadAbsentOrNull) {
  EXPECT_EQ(read_json<TestOptional>("{}").value(), TestOptional{});
  EXPECT_EQ(read_json<TestOptional>(R"({"note":null,"size":7})").value(),
            (TestOptional{std::nullopt, 7, std::nullopt}));
  // Two elements are enough because only `hidden` may be left off. With one element, as in the
  // next check, `size` has no place and the read fails, even though a missing `size` key is
  // accepted in an object.
  EXPECT_EQ(read_json<TestOptional>(R"([null,null])").value(), TestOptional{});
  EXPECT_EQ(read_error<TestOptional>("[null]"),
            "invalid length 1, expected struct Optional with 3 elements at line 1 column 6");
  EXPECT_EQ(read_error<TestOptional>(R"({"size":-1})"),
            "invalid value: integer `-1`, expected usize at line 1 column 10");
}

TEST(RecordReader, EnumerationForms) {
  // Names must match exactly, without folding case or trimming spaces, and an unknown one is
  // reported at its closing quote. The object form takes exactly one key with a null value: a
  // second key fails at the comma, column 16, before its name is looked at.
  const ErrorCase kCases[] = {
      {R"("current")", "<ok>"},
      {R"("Current")",
       "unknown variant `Current`, expected `current` or `cumulative` at line 1 column 9"},
      {R"(" current")",
       "unknown variant ` current`, expected `current` or `cumulative` at line 1 column 10"},
      {"1", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"current":1})", "invalid type: integer `1`, expected unit at line 1 column 12"},
      {R"({"current":null,"cumulative":null})", "expected value at line 1 column 16"},
      {R"({"current":null )", "EOF while parsing an object at line 1 column 16"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({1:null})", "key must be a string at line 1 column 2"},
      {R"( { "current" : null } )", "<ok>"},
  };
  for (const auto& c : kCases) EXPECT_EQ(read_error<TestScope>(c.input), c.expected) << c.input;
  EXPECT_EQ(read_json<TestBehavior>(R"("\u0061sk")").value(), TestBehavior::ask);
  EXPECT_EQ(read_error<TestBehavior>(R"("x")"),
            "unknown variant `x`, expected one of `save`, `discard`, `ask` at line 1 column 3");
  EXPECT_EQ(read_json<AppEnvironment>(R"("production")").value(), AppEnvironment::production);
  EXPECT_EQ(to_name(AppEnvironment::dev), "dev");
  // from_name works on a text already taken out of its document, so the same message comes without
  // a line and column.
  EXPECT_EQ(from_name<TestKind>("video").error().text(),
            "unknown variant `video`, expected one of `Microphone`, `SystemAudio`, `Mix`");
}

// Strings and whitespace are scanned many bytes at a time: a stop at any offset of a run, on
// either side of a block boundary, must still be found at its own byte.
TEST(RecordReader, PositionsHoldAtEveryOffsetOfLongRuns) {
  // Ends just after the opening quote of `path`, so whatever a case appends is string content. It
  // is 22 bytes long, which puts the first content byte at column 23.
  const std::string kPrefix = R"({"kind":"Mix","path":")";
  // Runs from 0 to 40 bytes put the stop before, on and after the 8, 16 and 32 byte marks of the
  // run.
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string run(n, 'a');
    auto column = [&](std::size_t c) { return " at line 1 column " + std::to_string(c); };
    const std::size_t next = kPrefix.size() + n + 1;  // column of the byte after the run
    // Bytes after the stop, so that it falls inside a whole block as well as in the last bytes.
    const std::string tail(20, 'b');
    // With n = 0, `next` is 23: the backslash stands there and the bad letter after it at 24,
    // hence next + 1. Broken UTF-8 is reported at its lead byte, not at the byte that breaks it. A
    // valid two-byte character counts as two columns, so the closing brace after it is at next +
    // 3. Only a newline starts a new line; the tab and carriage return before it do not.
    const ErrorCase kCases[] = {
        {kPrefix + run + "\\q" + tail, "invalid escape" + column(next + 1)},
        {kPrefix + run + "\x01" + tail,
         "control character (\\u0000-\\u001F) found while parsing a string" + column(next)},
        {kPrefix + run + "\xff" + tail, "invalid unicode code point" + column(next)},
        {kPrefix + run + "\xc3(" + tail, "invalid unicode code point" + column(next)},
        {kPrefix + run + "\xe9\x80" + tail, "invalid unicode code point" + column(next)},
        {kPrefix + run, "EOF while parsing a string" + column(next - 1)},
        {kPrefix + run + "\xc3\xa9\"}" + std::string(20, ' '),
         "missing field `frame_count`" + column(next + 3)},
        {"{\"kind\":\"Mix\",\n" + std::string(n, ' ') + "\t\r\n" + std::string(n, ' ') + "x" +
             tail,
         "key must be a string at line 3 column " + std::to_string(n + 1)},
        {"{\"kind\":\"Mix\"" + std::string(n, ' ') + "\n" + std::string(n, '\t'),
         "EOF while parsing an object at line 2 column " + std::to_string(n)},
    };
    for (const auto& c : kCases) EXPECT_EQ(read_error<TestTrack>(c.input), c.expected) << n;
    const std::string escaped =
        kPrefix + run + "\\u00e9\\n" + run + R"(","frame_count":0,"byte_count":0})";
    const auto read = read_json<TestTrack>(escaped);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->path, run + "\xc3\xa9\n" + run);
  }
}

TEST(RecordReader, ListsReadWholeAfterFailures) {
  using Lists = std::vector<std::vector<TestTrack>>;
  // Inner lists of two, none and one element, so that a list boundary lost or carried over between
  // neighbours would change the result.
  const Lists lists{{{TestKind::Mix, "a", 1, 2}, {TestKind::Microphone, "b", 3, 4}},
                    {},
                    {{TestKind::SystemAudio, "c", 5, 6}}};
  EXPECT_EQ(read_json<Lists>(write_json(lists)).value(), lists);
  // Fails in the last field of the second track, when one track of the same inner list is already
  // complete. The reads after it must show neither that track nor the half-read one.
  EXPECT_EQ(read_error<Lists>(R"([[["Mix","a",1,2],["Mix","b",1,"x"]]])"),
            "invalid type: string \"x\", expected u64 at line 1 column 34");
  // A failed read leaves nothing behind for the next one.
  EXPECT_EQ(read_json<Lists>(write_json(lists)).value(), lists);
  // Long enough that the list has to grow well past a few elements; it is read twice so that the
  // second read follows a large successful one.
  const std::vector<TestTrack> many(100, TestTrack{TestKind::Mix, "p", 1, 2});
  EXPECT_EQ(read_json<std::vector<TestTrack>>(write_json(many)).value(), many);
  EXPECT_EQ(read_json<std::vector<TestTrack>>(write_json(many)).value(), many);
}

// A list read element by element, each element read into the one before it once the caller has
// moved it out, gives what the whole read gives: the same elements, or the same failure where
// the whole read fails.
template <class T>
void expect_read_each_as_whole(std::string_view text) {
  SCOPED_TRACE(text);
  const auto whole = read_json<std::vector<T>>(text);
  std::vector<T> taken;
  // One object serves for the whole list, so an element arrives with whatever the previous read
  // and the move have left in it. The reader has to set or clear each field itself.
  T element{};
  const auto each =
      read_json_each<T>(text, element, [&](T& read) { taken.push_back(std::move(read)); });
  // An ASSERT returns only from this helper, which must therefore return void; the calling test
  // goes on with its next text.
  ASSERT_EQ(each.has_value(), whole.has_value());
  if (!whole) {
    EXPECT_EQ(each.error().text(), whole.error().text());
    return;
  }
  // On success the reader returns the number of elements it handed over, which must agree with the
  // list itself.
  EXPECT_EQ(*each, whole->size());
  EXPECT_EQ(taken, *whole);
}

TEST(RecordReader, ListReadElementByElementReadsAsTheWholeList) {
  // The empty object after a full element is the telling case: its three fields must come out
  // empty rather than keep the note, size and hidden text read just before. The later texts fail
  // inside an element, between elements, at the end of the list, or before any list begins.
  const std::string_view kOptionals[] = {
      R"([{"note":"a note longer than a short string","size":3,"hidden":"h"},{},)"
      R"(["b",null],{"note":null,"size":4},{"size":null,"note":"c"}])",
      R"([])",
      R"( [ ["a",1,"h"] , ["b",2] ] )",
      R"([{"note":"a","note":"b"}])",
      R"([{"note":"a"},{"size":-1}])",
      R"([{"note":"a"},])",
      R"([{"note":"a"}]])",
      R"([{"note":"a"} {"note":"b"}])",
      R"([{"note":"a"},{"note":"b")",
      R"({"note":"a"})",
      R"(null)",
      "",
  };
  for (const std::string_view text : kOptionals) expect_read_each_as_whole<TestOptional>(text);
  // In the second text the last element lacks `count`. The 1 left from the element before must not
  // pass for a value that was read, so the missing field has to be reported.
  const std::string_view kDefaulted[] = {
      R"([{"flag":false,"count":1},{"count":2},[false,3],[4]])",
      R"([{"flag":false,"count":1},{"flag":true}])",
  };
  for (const std::string_view text : kDefaulted) expect_read_each_as_whole<TestDefaulted>(text);
  // Here the reused element is itself a list: the empty list after one of two tracks must read as
  // empty.
  const std::string_view kLists[] = {
      R"([[["Mix","a",1,2],["Mix","b",3,4]],[],[["Mix","c",5,6]]])",
      R"([[["Mix","a",1,2]],[["Mix","b",1,"x"]]])",
  };
  for (const std::string_view text : kLists) {
    expect_read_each_as_whole<std::vector<TestTrack>>(text);
  }
}

// A value read again from the same bytes as the one before reads as the value read then; any
// other bytes, even those that begin the same, read as they always do, failures included.
TEST(RecordReader, RepeatedTextReadsAsItsFirstReading) {
  // The order matters, since each text is read with the previous one's `track` possibly
  // remembered. Neighbours repeat the same track bytes with another `n`, extend them with an extra
  // key, or repeat a track that fails, which must fail again in the same way. The end switches
  // between the array and object forms of the same track.
  const std::string_view kInOrder[] = {
      R"({"track":{"kind":"Mix","path":"a","frame_count":1,"byte_count":2},"n":1})",
      R"({"track":{"kind":"Mix","path":"a","frame_count":1,"byte_count":2},"n":2})",
      R"({"track":{"kind":"Mix","path":"a","frame_count":1,"byte_count":2}})",
      R"({"track":{"kind":"Mix","path":"a","frame_count":1,"byte_count":2,"x":1},"n":3})",
      R"({"track":{"kind":"Mix","path":"a","frame_count":1,"byte_count":2,"x":1},"n":4})",
      R"({"track":{"kind":"Mix","path":"a","frame_count":1,"byte_count":2,"x":1}])",
      R"({"track":{"kind":"Mix","path":"a","frame_count":1,"byte_count":2},"track":{}})",
      R"({"track":{"kind":"Mix","path":"a","frame_count":1,"byte_count":"2"},"n":5})",
      R"({"track":{"kind":"Mix","path":"a","frame_count":1,"byte_count":"2"},"n":6})",
      R"([["Mix","a",1,2],7])",
      R"([["Mix","a",1,2],8])",
      R"({"n":9,"track":["Mix","a",1,2]})",
      R"([{"kind":"Mix","path":"a","frame_count":1,"byte_count":2},10])",
  };
  for (const std::string_view text : kInOrder) {
    SCOPED_TRACE(text);
    const auto repeated = read_json<TestRepeated>(text);
    // The twin carries the same struct name in its messages, so the failure texts can be compared
    // as they are.
    const auto plain = read_json<TestUnrepeated>(text);
    ASSERT_EQ(repeated.has_value(), plain.has_value());
    if (!plain) {
      EXPECT_EQ(repeated.error().text(), plain.error().text());
      continue;
    }
    EXPECT_EQ(repeated->track, plain->track);
    EXPECT_EQ(repeated->n, plain->n);
  }
  // A value that ends without a bracket may go on past the bytes it was first read from.
  EXPECT_EQ((read_json<std::uint64_t, RepeatedTextOf<U64>>("12").value()), 12U);
  // "123" begins with the bytes just read as 12. Reusing that reading on a matching start alone
  // would give 12 and leave the 3 behind as trailing characters.
  EXPECT_EQ((read_json<std::uint64_t, RepeatedTextOf<U64>>("123").value()), 123U);
  // The same bytes, with less of the nesting budget left than when they were first read.
  using Deep = std::vector<std::vector<TestTrack>>;
  // Opens three levels: the outer list, the inner list and the record in array form.
  const std::string_view deep = R"([[["Mix","a",1,2]]])";
  Deep first;
  JsonReader at_top(deep);
  // Reads the text once with the full nesting budget, so that its bytes are already known when
  // they come again deeper down.
  ASSERT_TRUE(RepeatedTextOf<Codec<Deep>>::read(at_top, first));
  // The codec argument is passed only for its type; read is called as a static function through
  // decltype.
  const auto nested_read = [&](auto codec, Deep& out) {
    JsonReader nested(deep);
    // Leaves 3 of the budget, and the level that would use up the last of it is refused: two
    // brackets are entered and the third fails at column 3.
    for (std::uint32_t i = 0; i < JsonReader::kDepthBudget - 3; ++i) nested.enter_nesting();
    const bool ok = decltype(codec)::read(nested, out);
    return ok ? std::string("<ok>") : nested.error().text();
  };
  Deep again;
  Deep plain_again;
  // Reusing the earlier reading without regard to depth would succeed here, where the plain codec
  // fails. The check after it pins that failure, so the two sides cannot agree merely by both
  // succeeding.
  EXPECT_EQ(nested_read(RepeatedTextOf<Codec<Deep>>{}, again),
            nested_read(Codec<Deep>{}, plain_again));
  EXPECT_EQ(nested_read(Codec<Deep>{}, plain_again), "recursion limit exceeded at line 1 column 3");
}

TEST(RecordReader, NestingLimitCountsOnlyReadValues) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 127 levels is the deepest that is accepted; the 128th opening bracket is refused at its own
  // column.
  EXPECT_TRUE(parse_json(nested(127)));
  EXPECT_EQ(parse_json(nested(128)).error().text(),
            "recursion limit exceeded at line 1 column 128");
  // A record and its lists share the budget.
  using Lists = std::vector<std::vector<TestTrack>>;
  EXPECT_TRUE(read_json<Lists>(R"([[["Mix","a",0,1]]])"));
  EXPECT_EQ(read_error<Lists>(R"([[null]])"),
            "invalid type: null, expected struct SavedTrack at line 1 column 6");

  // Skipped values are not limited, and are skipped without recursion.
  std::string deep = R"({"kind":"Mix","path":"a","frame_count":0,"byte_count":1,"x":)";
  deep += std::string(100000, '[');
  deep += std::string(100000, ']');
  deep += "}";
  EXPECT_TRUE(read_json<TestTrack>(deep));
  // Five bytes come before the 100000 brackets, so the brace that cannot start a value is at
  // column 5 + 100000 + 1 = 100006. The position must stay exact through a skip of any such depth.
  std::string broken = R"({"x":)" + std::string(100000, '[') + "}";
  EXPECT_EQ(read_error<TestTrack>(broken), "expected value at line 1 column 100006");
}

TEST(RecordWriter, WritesTheCompactForm) {
  // The slash is written as it is, although the reader also accepts it escaped.
  EXPECT_EQ(write_json(TestTrack{TestKind::Mix, "a/b", 0, 12}),
            R"({"kind":"Mix","path":"a/b","frame_count":0,"byte_count":12})");
  EXPECT_EQ(write_json(TestOptional{}), R"({"note":null,"size":null})");
  EXPECT_EQ(write_json(TestOptional{"x", 1, "y"}), R"({"note":"x","size":1,"hidden":"y"})");
  TestTrack escaped{TestKind::Microphone, "q\"b\\t\tc\x01\x1b\xc3\xa9/", 0, 0};
  EXPECT_EQ(write_json(escaped),
            "{\"kind\":\"Microphone\",\"path\":\"q\\\"b\\\\t\\tc\\u0001\\u001b\xc3\xa9/\","
            "\"frame_count\":0,\"byte_count\":0}");
  EXPECT_EQ(read_json<TestTrack>(write_json(escaped)).value(), escaped);
}

TEST(RecordWriter, FloatForms) {
  struct Case {
    double value;
    std::string_view written;
  };
  // Pairs of neighbours fix where the notation changes: 1e15 is written out in full and 1e16 with
  // an exponent, 0.00001 in full and 1e-6 with an exponent. A whole number keeps ".0", and a
  // positive exponent gets a plus sign, unlike the floats quoted in the reader's messages, such as
  // 1.8446744073709552e19.
  const Case kCases[] = {
      {0.0, "0.0"},         {-0.0, "-0.0"},       {1.0, "1.0"},
      {0.1, "0.1"},         {1e16, "1e+16"},      {1e15, "1000000000000000.0"},
      {1e-5, "0.00001"},    {1e-6, "1e-6"},       {12.5, "12.5"},
      {250.0, "250.0"},     {0.0025, "0.0025"},   {1.5e-7, "1.5e-7"},
      {-2.5e20, "-2.5e+20"}, {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : kCases) {
    const std::string text = write_json(TestFloat{c.value});
    EXPECT_EQ(text, "{\"value\":" + std::string(c.written) + "}") << c.value;
    // Infinity and NaN are written as null, which a plain double field refuses to read, so only
    // finite values can make the round trip.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(read_json<TestFloat>(text).value().value, c.value);
    }
  }
  // A number without a fraction is accepted for a double, while the reverse, 1.0 for an integer
  // field, is refused.
  EXPECT_EQ(read_json<TestFloat>(R"({"value":3})").value().value, 3.0);
  EXPECT_EQ(read_error<TestFloat>(R"({"value":null})"),
            "invalid type: null, expected f64 at line 1 column 13");
}

TEST(RecordValueReader, ReadsParsedValuesWithoutPositions) {
  // Parsing keeps one value for a repeated key, so the record reader never sees the repeat and
  // cannot report a duplicate field as it does when reading from text.
  const auto parsed = parse_json(R"({"path":"a","kind":"Mix","frame_count":1,"byte_count":2,
                                      "path":"b"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(read_json_value<TestTrack>(*parsed).value().path, "b");  // the last repeat wins

  struct Case {
    std::string_view json;
    std::string_view expected;
  };
  // Some failures differ from those of the text reader by more than the missing position. The
  // array's full length is known in advance, so a surplus gives "invalid length 5" instead of
  // trailing characters, and an enumeration of the wrong type is named as such instead of
  // "expected value".
  const Case kCases[] = {
      {"null", "invalid type: null, expected struct SavedTrack"},
      {R"(["Mix","a",1,2,3])", "invalid length 5, expected fewer elements in array"},
      {R"(["Mix","a",1])", "invalid length 3, expected struct SavedTrack with 4 elements"},
      {R"({"kind":["Mix"],"path":"a","frame_count":1,"byte_count":2})",
       "invalid type: sequence, expected string or map"},
      {R"({"kind":{"Mix":null,"Microphone":null},"path":"a","frame_count":1,"byte_count":2})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":{"Mix":1},"path":"a","frame_count":1,"byte_count":2})",
       "invalid type: integer `1`, expected unit"},
      {R"({"kind":"Mix","path":"a","frame_count":-1,"byte_count":2})",
       "invalid value: integer `-1`, expected u64"},
      // Keys are visited in ascending byte order: byte_count fails before path.
      {R"({"kind":"Mix","path":1,"frame_count":1,"byte_count":"x"})",
       "invalid type: string \"x\", expected u64"},
      {R"({"kind":"Mix","frame_count":1,"byte_count":2})", "missing field `path`"},
  };
  for (const auto& c : kCases) {
    const auto json = Json::parse(c.json);
    const auto result = read_json_value<TestTrack>(json);
    // Has to end the test if the read succeeds, because error() may only be called on a result
    // that holds a failure.
    ASSERT_FALSE(result) << c.json;
    EXPECT_EQ(result.error().text(), c.expected) << c.json;
  }
}

}  // namespace
}  // namespace pellix::records
