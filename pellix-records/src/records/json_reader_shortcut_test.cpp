/*
 * Feeds short JSON texts to the reader and compares the whole outcome, success or failure, with an
 * expected string. Each table row pairs an input with an instance of one function template, which
 * reads the text as a given record type and turns the result into a single string: the record
 * written back as JSON, or the error text. The loop at the end calls that function for each row,
 * so record types with nothing in common share one table. Rows keep no state between them, and a
 * new case needs only a new row.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "records/capture_records.h"
#include "records/record_test_support.h"
#include "records/recording_records.h"

// The reader takes compact bodies by shortcuts (keys and enumeration names compared in place,
// eight digits at a time, literals in one compare, closing brackets at once). Near misses of each
// shortcut must read, or fail with the same text and place, as the general way does.

namespace pellix::records {
namespace {

// Reduces a read of any record type to one string. Because T appears only in the body and not in
// the signature, every instance has the same function type, and its address can be stored in the
// table below. T needs to work with both read_json and write_json.
template <class T>
std::string shortcut_outcome(std::string_view text) {
  // The result tests false when the read failed, so it must be checked before it is dereferenced;
  // only then is there a record to write back.
  auto result = read_json<T>(text);
  // The error text carries the message together with its line and column, so a reader that stops
  // one byte early or late fails the comparison even when the wording is right.
  if (!result) return result.error().text();
  // The prefix keeps a success from being mistaken for an error text. Writing the record back
  // shows the values that were stored rather than the spelling that was read: a width of 2e3
  // returns as 2000.0, an integer y of 1 as 1.0, an absent window_id as null, and a record given
  // as an array returns as an object with its keys. An expected success must therefore be in the
  // writer's form, without the input's extra spaces, escapes or unknown keys.
  return "<ok> " + write_json(*result);
}

// One row of the table. Both texts are views that own nothing, which holds here because they point
// at string literals that live as long as the program.
struct ShortcutCase {
  // Selects the record type for the row, as an instance of shortcut_outcome. It is a plain
  // function pointer, so a callable with captured state would not fit.
  std::string (*read)(std::string_view);
  std::string_view input;
  // Compared in full, so a change to any message, variant list or column breaks the row. Columns
  // count from 1. An error at the end of the text names its last byte: the eight bytes of {"kind":
  // give column 8.
  std::string_view expected;
};

// The rows are grouped by what they disturb: digits first, then keys and variant names, closing
// brackets and separators, array form, literals, and last the lists of names. Many rows differ
// from a valid text by a byte or two, so the column shows which step refused it. With tru, the
// literal fails at column 37, on the comma that stands where the e belongs; with truex, the
// literal is read to column 37 and the x at column 38 is refused as a missing separator.
TEST(JsonReaderShortcuts, NearMissesReadAsTheGeneralWayReadsThem) {
  // The number rows sit on the edges of parse_integer. In the SavedTrack rows frame_count starts
  // at column 40. For 18446744073709551615, nineteen digits are taken without an overflow test,
  // giving 1844674407370955161, which equals the 64-bit maximum divided by ten; the last digit, 5,
  // still fits. With 6 as the last digit it does not, so the number becomes a double, and the type
  // error lands on its twentieth digit, column 59. For 01234567 the digit after the zero is
  // refused, at column 41. 4294967296 fits 64 bits but not the u32 of window_id, so it fails as a
  // value, not as a type.
  const ShortcutCase kCases[] = {
      {&shortcut_outcome<SavedTrack>,
       R"({"kind":"Mix","path":"p","frame_count":12345678,"byte_count":1234567890123456789})",
       R"(<ok> {"kind":"Mix","path":"p","frame_count":12345678,"byte_count":1234567890123456789})"},
      {&shortcut_outcome<SavedTrack>,
       R"({"kind":"Mix","path":"p","frame_count":18446744073709551615,"byte_count":0})",
       R"(<ok> {"kind":"Mix","path":"p","frame_count":18446744073709551615,"byte_count":0})"},
      {&shortcut_outcome<SavedTrack>,
       R"({"kind":"Mix","path":"p","frame_count":18446744073709551616,"byte_count":0})",
       R"(invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 59)"},
      {&shortcut_outcome<SavedTrack>,
       R"({"kind":"Mix","path":"p","frame_count":99999999999999999999,"byte_count":0})",
       R"(invalid type: floating point `1e20`, expected u64 at line 1 column 59)"},
      {&shortcut_outcome<SavedTrack>,
       R"({"kind":"Mix","path":"p","frame_count":1234567812345678.5,"byte_count":0})",
       R"(invalid type: floating point `1234567812345678.5`, expected u64 at line 1 column 57)"},
      {&shortcut_outcome<SavedTrack>,
       R"({"kind":"Mix","path":"p","frame_count":12345678e2,"byte_count":0})",
       R"(invalid type: floating point `1234567800.0`, expected u64 at line 1 column 49)"},
      {&shortcut_outcome<SavedTrack>,
       R"({"kind":"Mix","path":"p","frame_count":01234567,"byte_count":0})",
       R"(invalid number at line 1 column 41)"},
      {&shortcut_outcome<SavedTrack>,
       R"({"kind":"Mix","path":"p","frame_count":1234567a,"byte_count":0})",
       R"(expected `,` or `}` at line 1 column 47)"},
      {&shortcut_outcome<SavedTrack>,
       R"({"kind":"Mix","path":"p","frame_count":-12345678,"byte_count":0})",
       R"(invalid value: integer `-12345678`, expected u64 at line 1 column 48)"},
      {&shortcut_outcome<SavedTrack>, R"({"kind":"Mix","path":"p","frame_count":12345678)",
       R"(EOF while parsing an object at line 1 column 47)"},
      {&shortcut_outcome<SavedTrack>,
       R"({"\u006bind":"\u004dix","path":"p","frame_count":1,"byte_count":2})",
       R"(<ok> {"kind":"Mix","path":"p","frame_count":1,"byte_count":2})"},
      {&shortcut_outcome<SavedTrack>,
       R"({"kindx":"Microphone","kind":"Mix","path":"p","frame_count":1,"byte_count":2})",
       R"(<ok> {"kind":"Mix","path":"p","frame_count":1,"byte_count":2})"},
      {&shortcut_outcome<SavedTrack>, R"({"kin":"Mix","path":"p","frame_count":1,"byte_count":2})",
       R"(missing field `kind` at line 1 column 55)"},
      {&shortcut_outcome<SavedTrack>,
       R"({"kind":"Mix","kind":"Mix","path":"p","frame_count":1,"byte_count":2})",
       R"(duplicate field `kind` at line 1 column 20)"},
      {&shortcut_outcome<SavedTrack>,
       R"({"kind":"Mixer","path":"p","frame_count":1,"byte_count":2})",
       R"(unknown variant `Mixer`, expected one of `Microphone`, `SystemAudio`, `Mix` at line 1 column 15)"},
      {&shortcut_outcome<SavedTrack>, R"({"kind":"Mi","path":"p","frame_count":1,"byte_count":2})",
       R"(unknown variant `Mi`, expected one of `Microphone`, `SystemAudio`, `Mix` at line 1 column 12)"},
      {&shortcut_outcome<SavedTrack>, R"({"kind":"Mix)",
       R"(EOF while parsing a string at line 1 column 12)"},
      {&shortcut_outcome<SavedTrack>, R"({"kind)",
       R"(EOF while parsing a string at line 1 column 6)"},
      {&shortcut_outcome<SavedTrack>,
       R"({"kind":{"Mix":null},"path":"p","frame_count":1,"byte_count":2})",
       R"(<ok> {"kind":"Mix","path":"p","frame_count":1,"byte_count":2})"},
      {&shortcut_outcome<SavedTrack>,
       R"({"kind":"Mix","path":"p","frame_count":1,"byte_count":2,})",
       R"(trailing comma at line 1 column 57)"},
      {&shortcut_outcome<SavedTrack>,
       R"({"kind":"Mix","path":"p","frame_count":1,"byte_count":2 })",
       R"(<ok> {"kind":"Mix","path":"p","frame_count":1,"byte_count":2})"},
      {&shortcut_outcome<SavedTrack>, R"({"kind":"Mix","path":"p","frame_count":1})",
       R"(missing field `byte_count` at line 1 column 41)"},
      {&shortcut_outcome<SavedTrack>,
       R"({"kind":"Mix","path":"p","frame_count":1,"byte_count":2}})",
       R"(trailing characters at line 1 column 57)"},
      {&shortcut_outcome<SavedTrack>, R"({"kind":"Mix","path":"p","frame_count":1,"byte_count":2)",
       R"(EOF while parsing an object at line 1 column 55)"},
      {&shortcut_outcome<SavedTrack>, R"({})", R"(missing field `kind` at line 1 column 2)"},
      {&shortcut_outcome<SavedTrack>,
       R"({"kind" :"Mix","path":"p","frame_count":1 ,"byte_count": 2})",
       R"(<ok> {"kind":"Mix","path":"p","frame_count":1,"byte_count":2})"},
      {&shortcut_outcome<SavedTrack>, R"({"kind""Mix","path":"p","frame_count":1,"byte_count":2})",
       R"(expected `:` at line 1 column 8)"},
      {&shortcut_outcome<SavedTrack>, R"({"kind":)",
       R"(EOF while parsing a value at line 1 column 8)"},
      {&shortcut_outcome<SavedTrack>, R"({"kind":"Mix","path":"p","frame_count")",
       R"(EOF while parsing an object at line 1 column 38)"},
      {&shortcut_outcome<SavedTrack>,
       R"({"kind":"Mix","path":"p","frame_count":9999999999999999999,"byte_count":10000000})",
       R"(<ok> {"kind":"Mix","path":"p","frame_count":9999999999999999999,"byte_count":10000000})"},
      {&shortcut_outcome<SavedTrack>, R"(["Mix","p",1,23456789)",
       R"(EOF while parsing a list at line 1 column 21)"},
      {&shortcut_outcome<SavedTrack>, R"(["Mix","p",1,2])",
       R"(<ok> {"kind":"Mix","path":"p","frame_count":1,"byte_count":2})"},
      {&shortcut_outcome<SavedTrack>, R"(["Mix","p",1,2,])",
       R"(trailing comma at line 1 column 16)"},
      {&shortcut_outcome<SavedTrack>, R"(["Mix","p",1])",
       R"(invalid length 3, expected struct SavedTrack with 4 elements at line 1 column 13)"},
      {&shortcut_outcome<SourceState>,
       R"({"source":"Microphone","enabled":true,"available":false,"epoch":1,"device_uid":"u","device_name":"n"})",
       R"(<ok> {"source":"Microphone","enabled":true,"available":false,"epoch":1,"device_uid":"u","device_name":"n"})"},
      {&shortcut_outcome<SourceState>,
       R"({"source":"Microphone","enabled":tru,"available":false,"epoch":1,"device_uid":"u","device_name":"n"})",
       R"(expected ident at line 1 column 37)"},
      {&shortcut_outcome<SourceState>,
       R"({"source":"Microphone","enabled":truex,"available":false,"epoch":1,"device_uid":"u","device_name":"n"})",
       R"(expected `,` or `}` at line 1 column 38)"},
      {&shortcut_outcome<SourceState>, R"({"source":"Microphone","enabled":true,"available":fals})",
       R"(expected ident at line 1 column 55)"},
      {&shortcut_outcome<SourceState>,
       R"({"source":"Microphone","enabled":true,"available":falsey})",
       R"(expected `,` or `}` at line 1 column 56)"},
      {&shortcut_outcome<SourceState>, R"({"source":"Microphone","enabled":tr)",
       R"(EOF while parsing a value at line 1 column 35)"},
      {&shortcut_outcome<SourceState>, R"({"source":"Microphone","enabled":null})",
       R"(invalid type: null, expected a boolean at line 1 column 37)"},
      {&shortcut_outcome<SourceState>, R"({"source":"Microphone","enabled":"true"})",
       R"(invalid type: string "true", expected a boolean at line 1 column 39)"},
      {&shortcut_outcome<ScreenTarget>,
       R"({"kind":"window","display_id":1,"window_id":null,"rect":{"x":0.5,"y":1,"width":2e3,"height":-4},"title":""})",
       R"(<ok> {"kind":"window","display_id":1,"window_id":null,"rect":{"x":0.5,"y":1.0,"width":2000.0,"height":-4.0},"title":""})"},
      {&shortcut_outcome<ScreenTarget>,
       R"({"kind":"window","display_id":1,"window_id":nul,"rect":{"x":0,"y":0,"width":0,"height":0},"title":""})",
       R"(expected ident at line 1 column 48)"},
      {&shortcut_outcome<ScreenTarget>,
       R"({"kind":"window","display_id":1,"window_id":nullx,"rect":{"x":0,"y":0,"width":0,"height":0},"title":""})",
       R"(expected `,` or `}` at line 1 column 49)"},
      {&shortcut_outcome<ScreenTarget>, R"({"kind":"window","display_id":1,"window_id":n)",
       R"(EOF while parsing a value at line 1 column 45)"},
      {&shortcut_outcome<ScreenTarget>,
       R"({"kind":"window","display_id":1,"window_id":4294967296,"rect":{"x":0,"y":0,"width":0,"height":0},"title":""})",
       R"(invalid value: integer `4294967296`, expected u32 at line 1 column 54)"},
      {&shortcut_outcome<ScreenTarget>,
       R"({"kind":"window","display_id":1,"window_id":4294967295,"rect":{"x":0,"y":0,"width":0,"height":0},"title":""})",
       R"(<ok> {"kind":"window","display_id":1,"window_id":4294967295,"rect":{"x":0.0,"y":0.0,"width":0.0,"height":0.0},"title":""})"},
      {&shortcut_outcome<ScreenTarget>,
       R"({"kind":"window","display_id":1,"rect":{"x":0,"y":0,"width":0,"height":0},"title":""})",
       R"(<ok> {"kind":"window","display_id":1,"window_id":null,"rect":{"x":0.0,"y":0.0,"width":0.0,"height":0.0},"title":""})"},
      {&shortcut_outcome<RecordingSnapshot>,
       R"({"id":"","title":"","started_at_ms":0,"state":"Ready","duration_frames":0,"sources":[],"changes":[],"used_sources":["Microphone","SystemAudio"],"tracks":[],"error":null,"recovered":false,"revision":0})",
       R"(<ok> {"id":"","title":"","started_at_ms":0,"state":"Ready","duration_frames":0,"sources":[],"changes":[],"used_sources":["Microphone","SystemAudio"],"tracks":[],"error":null,"recovered":false,"revision":0})"},
      {&shortcut_outcome<RecordingSnapshot>,
       R"({"id":"","title":"","started_at_ms":0,"state":"Ready","duration_frames":0,"sources":[],"changes":[],"used_sources":["Microphone",],"tracks":[],"error":null,"recovered":false,"revision":0})",
       R"(trailing comma at line 1 column 130)"},
      {&shortcut_outcome<RecordingSnapshot>,
       R"({"id":"","title":"","started_at_ms":0,"state":"Ready","duration_frames":0,"sources":[],"changes":[],"used_sources":["Microphone" ],"tracks":[],"error":null,"recovered":false,"revision":0})",
       R"(<ok> {"id":"","title":"","started_at_ms":0,"state":"Ready","duration_frames":0,"sources":[],"changes":[],"used_sources":["Microphone"],"tracks":[],"error":null,"recovered":false,"revision":0})"},
      {&shortcut_outcome<RecordingSnapshot>,
       R"({"id":"","title":"","started_at_ms":0,"state":"Ready","duration_frames":0,"sources":[],"changes":[],"used_sources":["Microphone"}],"tracks":[],"error":null,"recovered":false,"revision":0})",
       R"(expected `,` or `]` at line 1 column 129)"},
      {&shortcut_outcome<RecordingSnapshot>,
       R"({"id":"","title":"","started_at_ms":0,"state":"Ready","duration_frames":0,"sources":[],"changes":[],"used_sources":["Microphone")",
       R"(EOF while parsing a list at line 1 column 128)"},
      {&shortcut_outcome<RecordingSnapshot>,
       R"({"id":"","title":"","started_at_ms":0,"state":"Ready","duration_frames":0,"sources":[],"changes":[],"used_sources":[,],"tracks":[],"error":null,"recovered":false,"revision":0})",
       R"(expected value at line 1 column 117)"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all the failing rows. They
  // all fail on this same source line, so the input is streamed into the message to tell which row
  // it was.
  for (const auto& c : kCases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace pellix::records
