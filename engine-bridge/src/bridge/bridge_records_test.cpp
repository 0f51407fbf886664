// The bridge's own rules, without an engine: failure mapping, update kinds, the codec adapters'
// error mapping, and reading the JSON the engine hands over.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bridge/app_environment.h"
#include "bridge/capture_records.h"
#include "bridge/codec_adapters.h"
#include "bridge/engine_events.h"
#include "bridge/engine_failure.h"
#include "bridge/job_activity.h"
#include "bridge/recording_records.h"
#include "records/capture_records.h"

namespace pellix::bridge {
namespace {

using bindings::ApiError;
using bindings::BindingInternalError;
using bindings::CallFailure;

TEST(EngineFailure, EngineErrorsKeepKindAndMessageAndEverythingElseIsFailed) {
  struct Case {
    CallFailure<ApiError> failure;
    std::optional<EngineFailureKind> kind;
    std::string message;
  };
  const Case kCases[] = {
      {{ApiError{ApiError::Kind::Closed, {}}}, EngineFailureKind::closed, "Engine is closed"},
      {{ApiError{ApiError::Kind::NotFound, "recording"}}, EngineFailureKind::not_found, "recording"},
      {{ApiError{ApiError::Kind::Storage, ""}}, EngineFailureKind::storage, ""},
      {{ApiError{ApiError::Kind::Analysis, "AI failed: x"}}, EngineFailureKind::analysis,
       "AI failed: x"},
      {{BindingInternalError{BindingInternalError::Kind::kEnginePanic, "boom"}}, std::nullopt,
       "boom"},
      {{BindingInternalError{BindingInternalError::Kind::kIncompleteData, {}}}, std::nullopt,
       "The buffer still has data after lifting its containing value"},
  };
  for (const Case& c : kCases) {
    const EngineFailure failure = EngineFailure::from(c.failure);
    EXPECT_EQ(failure.kind(), c.kind);
    EXPECT_EQ(failure.message(), c.message);
  }
  EXPECT_EQ(CodecFailure::cancelled().message(), "Operation cancelled");
}

TEST(EngineEvents, KindsMatchTheirRawValuesExactlyAndAnythingElseIsResync) {
  struct Case {
    std::string_view text;
    EngineUpdateKind kind;
  };
  const Case kCases[] = {{"job_activity", EngineUpdateKind::job_activity},
                         {"recording", EngineUpdateKind::recording},
                         {"resync", EngineUpdateKind::resync},
                         {"Recording", EngineUpdateKind::resync},
                         {"job-activity", EngineUpdateKind::resync},
                         {"", EngineUpdateKind::resync}};
  for (const Case& c : kCases) EXPECT_EQ(update_kind_from(c.text), c.kind) << c.text;
  const EngineUpdate update = from_binding(wire::FfiEngineEvent{"odd", 7, std::nullopt, false});
  EXPECT_EQ(update, (EngineUpdate{EngineUpdateKind::resync, 7, std::nullopt, false}));
}

TEST(CodecAdapters, ProviderFailuresReachTheEngineAsTheirCallbackErrors) {
  EXPECT_EQ(to_callback_error(CodecFailure::cancelled()),
            (wire::FfiCodecError{wire::FfiCodecError::Kind::Cancelled, {}}));
  EXPECT_EQ(to_callback_error(CodecFailure::failed("disk full")),
            (wire::FfiCodecError{wire::FfiCodecError::Kind::Failed, "disk full"}));
  struct Case {
    AnalysisFailure failure;
    wire::FfiAnalysisError error;
  };
  using K = wire::FfiAnalysisError::Kind;
  const Case kCases[] = {
      {{AnalysisFailure::Kind::unavailable, "no encoder"}, {K::Unavailable, "no encoder"}},
      {{AnalysisFailure::Kind::failed, "bad"}, {K::Failed, "bad"}},
      {{AnalysisFailure::Kind::context_limit, {}}, {K::ContextLimit, {}}},
      {{AnalysisFailure::Kind::cancelled, {}}, {K::Cancelled, {}}},
  };
  for (const Case& c : kCases) EXPECT_EQ(to_callback_error(c.failure), c.error);
}

// The recordings' list is read straight into the bridge's records; what it reads must be what
// the binding's records read and then converted give, case for case, and it must refuse what they
// refuse.
TEST(RecordingRecords, AListingReadsIntoTheBridgesRecordsAsThroughTheBindings) {
  using wire::FfiAudioSource;
  using wire::FfiRecordingState;
  using wire::FfiTrackKind;
  const wire::FfiSourceState mic{FfiAudioSource::Microphone, true, true, 3, "uid-1", "Built-in"};
  const wire::FfiSourceState system{FfiAudioSource::SystemAudio, false, true, 0, "", "モニター"};
  struct Case {
    const char* name;
    std::vector<wire::FfiRecordingSnapshot> listed;
    std::optional<std::string> refused;  // the read's error text
  };
  const auto snapshot = [&](std::string id, FfiRecordingState state) {
    return wire::FfiRecordingSnapshot{
        .id = std::move(id),
        .title = "会議 notes",
        .started_at_ms = 1'700'000'000'123,
        .state = state,
        .duration_frames = 96'000,
        .sources = {mic, system},
        .changes = {{48'000, system}},
        .used_sources = {FfiAudioSource::Microphone, FfiAudioSource::SystemAudio},
        .tracks = {{FfiTrackKind::Microphone, "/lib/a/mic.m4a", 96'000, 1234},
                   {FfiTrackKind::SystemAudio, "/lib/a/system.m4a", 96'000, 99},
                   {FfiTrackKind::Mix, "/lib/a/mix.m4a", 96'000, 5}},
        .error = std::nullopt,
        .recovered = true,
        .revision = 7};
  };
  Case cases[] = {
      {"empty", {}, std::nullopt},
      {"every state", {}, std::nullopt},
      {"ill-formed title and an error", {snapshot("b", FfiRecordingState::Failed)}, std::nullopt},
      {"bare", {wire::FfiRecordingSnapshot{}}, std::nullopt},
      {"state out of range",
       {snapshot("c", FfiRecordingState::Ready), snapshot("d", static_cast<FfiRecordingState>(6))},
       "Invalid FfiRecordingState enum value: 6"},
      {"source out of range",
       {snapshot("e", FfiRecordingState::Ready)},
       "Invalid FfiAudioSource enum value: 0"},
  };
  for (const auto state :
       {FfiRecordingState::Recording, FfiRecordingState::Finalizing, FfiRecordingState::Ready,
        FfiRecordingState::NeedsRecovery, FfiRecordingState::Failed}) {
    cases[1].listed.push_back(snapshot(std::to_string(static_cast<int>(state)), state));
  }
  cases[2].listed[0].title = "bad \xFF\xC3 title";
  cases[2].listed[0].error = "ディスクがいっぱいです";
  cases[5].listed[0].used_sources.push_back(static_cast<FfiAudioSource>(0));
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes = wire::write_value(c.listed);
    wire::ReadError through_error;
    auto through = wire::read_value<std::vector<wire::FfiRecordingSnapshot>>(
        bytes.data(), bytes.size(), wire::Side::kUi, &through_error);
    std::vector<RecordingSnapshot> straight;
    wire::ReadError straight_error;
    const bool read = wire::read_value_into(bytes.data(), bytes.size(), wire::Side::kUi, straight,
                                            &straight_error);
    if (c.refused) {
      EXPECT_FALSE(through.has_value()) << c.name;
      EXPECT_FALSE(read) << c.name;
      EXPECT_EQ(straight_error.text, *c.refused) << c.name;
      EXPECT_EQ(through_error.text, *c.refused) << c.name;
      continue;
    }
    ASSERT_TRUE(through.has_value()) << c.name;
    ASSERT_TRUE(read) << c.name << ": " << straight_error.text;
    std::vector<RecordingSnapshot> converted;
    for (auto& listed : *through) converted.push_back(from_binding(std::move(listed)));
    EXPECT_EQ(straight, converted) << c.name;
    // Written back in the binding's layout, the bridge's records give the same bytes.
    if (c.listed == *wire::read_value<std::vector<wire::FfiRecordingSnapshot>>(
                        bytes.data(), bytes.size(), wire::Side::kUi, nullptr)) {
      EXPECT_EQ(wire::write_value(straight), bytes) << c.name;
    }
  }
}

constexpr std::string_view kItem =
    R"({"id":"a","kind":"screen","title":"T","created_at_ms":5,"save_behavior":"ask",)"
    R"("retention":"temporary","media_retention":"temporary","source_available":true,)"
    R"("media_error":null,"state":"ready","target":{"kind":"display","display_id":1,)"
    R"("window_id":null,"rect":{"x":0,"y":0,"width":10,"height":10},"title":"S"},)"
    R"("settings":{"include_source_text":false,"target_language":"English","translate":false,)"
    R"("summarize":true,"summary_scope":"current","template_id":"general"},"epoch":0,"latest_source_id":null,"duration_ns":9,"image_path":null,)"
    R"("video_path":"/v.mp4","audio_recording_id":null,"parent_id":null,"document_id":null,)"
    R"("error":null,"recovered":false,"revision":3,"history_complete":true,"later_key":1})";

TEST(CaptureRecords, AnItemReadsWithUnknownKeysSkippedAndRequiredOnesEnforced) {
  auto item = decode_capture_item(kItem);
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->state, ScreenState::ready);
  EXPECT_EQ(item->video_path, "/v.mp4");
  ASSERT_TRUE(item->target);
  EXPECT_EQ(item->target->rect.width, 10);
  const std::string missing = std::string(kItem).replace(std::string(kItem).find("\"revision\":3,"),
                                                         13, "");
  auto refused = decode_capture_item(missing);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().is_classified());
  EXPECT_NE(refused.error().message().find("revision"), std::string::npos);
  EXPECT_FALSE(decode_capture_item(R"({"id":"a"})"));
  EXPECT_FALSE(decode_capture_item("not json"));
  EXPECT_EQ(encode(SaveBehavior::discard).value(), "\"discard\"");
  EXPECT_EQ(decode_save_behavior("\"ask\"").value(), SaveBehavior::ask);
  EXPECT_FALSE(decode_save_behavior("ask"));
}

// A library's list as the engine writes it: the items read with their typed settings, and the
// items whose settings are equal hold one copy of them, which a second read still finds equal.
TEST(CaptureRecords, AListReadSharesEqualSettingsAmongItsItems) {
  std::vector<records::CaptureItem> written(3);
  for (std::size_t i = 0; i < written.size(); ++i) {
    written[i].id = "item-" + std::to_string(i);
    written[i].kind = records::CaptureKind::snapshot;
    written[i].settings.template_id = "general";
    written[i].settings.include_source_text = false;
  }
  written[1].parent_id = "item-0";
  written[2].settings.translate = true;
  written[2].settings.target_language = records::RecognitionLanguage::English;
  const std::string text = records::write_json(written);

  auto items = decode_capture_items(text);
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[1].parent_id, "item-0");
  EXPECT_TRUE((*items)[0].settings.shares_with((*items)[1].settings));
  EXPECT_FALSE((*items)[0].settings.shares_with((*items)[2].settings));
  EXPECT_FALSE((*items)[0].settings->include_source_text);
  EXPECT_TRUE((*items)[2].settings->translate);
  EXPECT_EQ((*items)[2].settings->target_language, records::RecognitionLanguage::English);

  auto again = decode_capture_items(text);
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)[0].settings.shares_with((*items)[0].settings));
  EXPECT_EQ(*again, *items);
  (*again)[0].settings = CaptureSettings(written[0].settings);
  EXPECT_EQ(*again, *items);
  written[0].settings.summarize = true;
  (*again)[0].settings = CaptureSettings(written[0].settings);
  EXPECT_NE(*again, *items);
}

// `text` in parts as the engine hands a list over: cut before an item's opening comma about every
// `bytes` (the first part about `first_bytes`), each part made a list of its own.
std::vector<std::string> capture_list_parts_of(const std::string& text, std::size_t bytes,
                                               std::optional<std::size_t> first_bytes = {}) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t cut =
        text.find(",{\"id\":\"", begin + (parts.empty() ? first_bytes.value_or(bytes) : bytes));
    const bool last = cut == std::string::npos;
    std::string part = begin == 0 ? "" : "[";
    part += text.substr(begin, last ? std::string::npos : cut - begin);
    if (!last) part += "]";
    parts.push_back(std::move(part));
    if (last) return parts;
    begin = cut + 1;
  }
}

// The list `text` read as its parts arrive (cut as capture_list_parts_of cuts it), all read
// beside the caller; a list the reader has no answer for is read whole, as the client then asks
// the engine for the whole list again. The reader is told no count of the list's items.
EngineResult<std::vector<CaptureItem>> capture_list_read_in_parts(
    const std::string& text, std::size_t bytes, std::optional<std::size_t> first_bytes = {}) {
  CaptureListReader reader;
  for (std::string& part : capture_list_parts_of(text, bytes, first_bytes)) {
    reader.take(std::move(part), 0);
  }
  auto read = reader.finish();
  return read ? std::move(*read) : decode_capture_items(text);
}

// A library's whole list is long enough to be read in parts: what it reads as, or the failure it
// reads with, is what one read of the whole text gives, wherever a part would begin, also when
// it is handed over in parts.
TEST(CaptureRecords, ALongListReadsAsOneReadOfTheWholeText) {
  std::vector<records::CaptureItem> written(4000);
  for (std::size_t i = 0; i < written.size(); ++i) {
    written[i].id = "item-" + std::to_string(i);
    written[i].kind = i % 3 == 0 ? records::CaptureKind::audio : records::CaptureKind::snapshot;
    // A title that spells an item's opening inside a text, escaped as every text is.
    written[i].title = i % 7 == 0 ? R"(a,{"id":"b" \ )" + std::to_string(i) : "Recording \u00e9";
    written[i].settings.template_id = i % 2 == 0 ? "general" : "meeting";
    if (i % 5 == 0) written[i].parent_id = "item-0";
  }
  const std::string list = records::write_json(written);
  ASSERT_GT(list.size(), std::size_t{2} << 20);
  const auto at_quarter = [&](std::size_t quarter) {
    return list.find(",{\"id\":\"", list.size() / 4 * quarter);
  };
  // A damaged item where a part would begin, and one in the middle of a part.
  std::string cut_in_item = list;
  cut_in_item.insert(at_quarter(2) + 1, R"({"id":"broken",)");
  std::string missing_field = list;
  const std::size_t revision = missing_field.find("\"revision\":", list.size() / 8 * 5);
  missing_field.replace(revision, std::string_view("\"revision\":0,").size(), "");
  struct Case {
    std::string_view name;
    std::string text;
  };
  const Case kCases[] = {
      {"whole", list},
      {"spaced between items", std::string(list).insert(at_quarter(1) + 1, " \n ")},
      {"damaged where a part begins", cut_in_item},
      {"an item lacking a field", missing_field},
      {"an unopened list", std::string(list).insert(1, ",")},
      {"text after the list", list + "]"},
      {"an unclosed list", list.substr(0, list.size() - 1)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto read = records::read_json<std::vector<records::CaptureItem>>(c.text);
    auto items = decode_capture_items(c.text);
    ASSERT_EQ(items.has_value(), read.has_value());
    // The last of them: a long first part, read long after the short ones behind it.
    const std::pair<std::size_t, std::size_t> kPartings[] = {
        {50'000, 50'000}, {700'000, 700'000}, {c.text.size() / 4 * 3, 20'000}};
    for (const auto& [first_bytes, bytes] : kPartings) {
      SCOPED_TRACE(first_bytes);
      const auto parted = capture_list_read_in_parts(c.text, bytes, first_bytes);
      ASSERT_EQ(parted.has_value(), items.has_value());
      if (items) {
        EXPECT_EQ(*parted, *items);
        EXPECT_TRUE(parted->front().settings.shares_with((*parted)[parted->size() - 2].settings));
      } else {
        EXPECT_EQ(parted.error().message(), items.error().message());
      }
    }
    if (!read) {
      EXPECT_EQ(items.error().message(), read.error().text());
      continue;
    }
    ASSERT_EQ(items->size(), read->size());
    for (std::size_t i = 0; i < read->size(); ++i) {
      ASSERT_EQ((*items)[i], capture_item_from(std::move((*read)[i]))) << i;
    }
    // Equal settings share one copy across the whole list, not within a part alone.
    EXPECT_TRUE(items->front().settings.shares_with(items->back().settings) ||
                !(*items->front().settings == *items->back().settings));
    EXPECT_TRUE((*items)[0].settings.shares_with((*items)[items->size() - 2].settings));
  }
}

// A list's text of `count` items of one kind, each titled `title` and its number.
std::string numbered_list(std::size_t count, records::CaptureKind kind, const std::string& title) {
  std::vector<records::CaptureItem> written(count);
  for (std::size_t i = 0; i < written.size(); ++i) {
    written[i].id = "item-" + std::to_string(i);
    written[i].kind = kind;
    written[i].title = title + std::to_string(i);
  }
  return records::write_json(written);
}

// The reader lets each part's text go once it has read, so it answers a list that does not
// read only while it still holds all of it: a list of one part, the empty one among them, reads
// or fails as one read of it does; a longer one with a part that does not read has no answer.
TEST(CaptureRecords, AListReaderAnswersAFailureOnlyWhileItHoldsEveryPart) {
  const std::string list = numbered_list(400, records::CaptureKind::snapshot, "Screenshot ");
  std::vector<std::string> parts = capture_list_parts_of(list, list.size() / 4);
  ASSERT_GE(parts.size(), 3u);
  const std::string broken_item = R"({"id":"broken",)";
  struct Case {
    std::string_view name;
    std::vector<std::string> parts;
    bool answered;
  };
  std::vector<std::string> first_broken = parts;
  first_broken.front().insert(1, broken_item);
  std::vector<std::string> last_broken = parts;
  last_broken.back().insert(1, broken_item);
  const Case kCases[] = {
      {"an empty list", {"[]"}, true},
      {"one part", {list}, true},
      {"one part that does not read", {list.substr(0, list.size() - 1)}, true},
      {"every part", parts, true},
      {"the first part broken", first_broken, false},
      {"the last part broken", last_broken, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CaptureListReader reader;
    std::string whole;
    for (const std::string& part : c.parts) {
      whole += part;
      reader.take(part, 0);
    }
    const auto read = reader.finish();
    ASSERT_EQ(read.has_value(), c.answered);
    if (!read) continue;
    const auto expected = decode_capture_items(c.parts.size() == 1 ? whole : list);
    ASSERT_EQ(read->has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(**read, *expected);
    } else {
      EXPECT_EQ(read->error().message(), expected.error().message());
    }
  }
}

// In a child process: the status `list` reads with where no thread can be made, once the user
// may start no more processes than it runs (0 when it reads whole and in parts as it does with
// threads; 2 when threads could still be made, so nothing was tried).
int status_read_without_threads(const std::string& list) {
  const auto expected = decode_capture_items(list);
  if (!expected) return 4;
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 3;
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
  try {
    std::thread([] {}).join();
    return 2;
  } catch (const std::system_error&) {
  }
  const auto whole = decode_capture_items(list);
  const auto parted = capture_list_read_in_parts(list, 50'000);
  return whole && *whole == *expected && parted && *parted == *expected ? 0 : 1;
}

// Where no thread can be made (a user at its process limit), a list is read on the thread that
// reads it, whole or handed over in parts, as it reads with threads.
TEST(CaptureRecordsDeathTest, AListIsReadWhereNoThreadCanBeMade) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string list = numbered_list(8000, records::CaptureKind::audio, "Recording ");
  ASSERT_GT(list.size(), std::size_t{1} << 20);
  EXPECT_EXIT(std::_Exit(status_read_without_threads(list)), ::testing::ExitedWithCode(0), "");
}

// The count of items the engine tells with every part sizes the list once, at the first part: a
// list told no more than it can hold is never moved to a larger block as it is read. Whatever the
// count, even one no list could hold, the items are those of one read of the whole text.
TEST(CaptureRecords, AListToldHowManyItemsItCanHoldMakesRoomForThemOnce) {
  const std::string list = numbered_list(300, records::CaptureKind::audio, "Recording ");
  const std::vector<std::string> parts = capture_list_parts_of(list, list.size() / 8);
  ASSERT_GE(parts.size(), 6u);
  const auto whole = decode_capture_items(list);
  ASSERT_TRUE(whole) << whole.error().message();
  struct Case {
    std::string_view name;
    std::uint64_t told;
    std::optional<std::size_t> room;  // the list's room once read, where it must be the count told
  };
  const Case kCases[] = {
      {"the items it holds", 300, 300},
      {"more than it holds", 1000, 1000},
      {"none", 0, std::nullopt},
      {"fewer than it holds", 100, std::nullopt},
      {"more than any library holds", UINT64_MAX, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CaptureListReader reader;
    for (const std::string& part : parts) reader.take(part, c.told);
    auto read = reader.finish();
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, *whole);
    if (c.room) {
      EXPECT_EQ((*read)->capacity(), *c.room);
    }
  }
}

// A long list with many distinct settings, most of them first met in its second half (in parts
// after the first): the ones held once are the first met in the list, whoever met them first,
// and a setting past those is held by each of its items alone, as one read of the whole text
// holds them.
TEST(CaptureRecords, ALongListHoldsOnceTheFirstSettingsItMeets) {
  std::vector<records::CaptureItem> written(4000);
  for (std::size_t i = 0; i < written.size(); ++i) {
    written[i].id = "item-" + std::to_string(i);
    written[i].kind = records::CaptureKind::snapshot;
    written[i].title = "Screenshot of a long afternoon's work, number " + std::to_string(i);
    const std::size_t value = i < written.size() / 2 ? i % 4 : i % 40;
    written[i].settings.template_id = "template-" + std::to_string(value);
  }
  const std::string list = records::write_json(written);
  ASSERT_GT(list.size(), std::size_t{2} << 20);
  auto items = decode_capture_items(list);
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), written.size());
  // Each value's first item, in the order the list meets them.
  std::vector<std::size_t> first_of;
  std::map<std::string, std::size_t> rank;
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (rank.try_emplace((*items)[i].settings->template_id, first_of.size()).second) {
      first_of.push_back(i);
    }
  }
  ASSERT_EQ(first_of.size(), 40u);
  std::vector<bool> held_once(first_of.size(), true);
  std::vector<std::optional<std::size_t>> last_of(first_of.size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    const std::size_t r = rank.at((*items)[i].settings->template_id);
    const CaptureSettings& settings = (*items)[i].settings;
    if (last_of[r]) {
      const bool shares = settings.shares_with((*items)[*last_of[r]].settings);
      // A value's items all share its one copy, or none shares with another.
      if (*last_of[r] == first_of[r]) held_once[r] = shares;
      ASSERT_EQ(shares, held_once[r]) << i;
    }
    last_of[r] = i;
  }
  // Those held once are the first the list meets, some of them only in its second half.
  const auto past = std::find(held_once.begin(), held_once.end(), false);
  EXPECT_TRUE(std::all_of(past, held_once.end(), [](bool once) { return !once; }));
  EXPECT_GT(past - held_once.begin(), 4);
  EXPECT_LT(past - held_once.begin(), 40);
  // Handed over in parts, the list holds them as it does read whole.
  const auto parted = capture_list_read_in_parts(list, 100'000);
  ASSERT_TRUE(parted) << parted.error().message();
  ASSERT_EQ(*parted, *items);
  for (std::size_t i = 0; i < items->size(); ++i) {
    const std::size_t first = first_of[rank.at((*items)[i].settings->template_id)];
    ASSERT_EQ((*parted)[i].settings.shares_with((*parted)[first].settings),
              (*items)[i].settings.shares_with((*items)[first].settings))
        << i;
  }
}

// A window title as the system gave it may be bad bytes: the request fails as `failed`, it
// does not throw out of the encoder.
TEST(CaptureRecords, ARequestWithAWindowTitleOfInvalidUtf8FailsAndDoesNotThrow) {
  ScreenTarget target{ScreenTargetKind::window, 1, 42u, ScreenRect{0, 0, 640, 480}, "Editor"};
  ScreenStart start;
  start.target = target;
  auto good_target = encode(target);
  auto good_start = encode(start);
  ASSERT_TRUE(good_target) << good_target.error().message();
  ASSERT_TRUE(good_start) << good_start.error().message();
  EXPECT_NE(good_target->find(R"("title":"Editor")"), std::string::npos);
  EXPECT_NE(good_start->find(R"("title":"Editor")"), std::string::npos);

  target.title = "Editor \xFF\xFE";
  start.target = target;
  struct Case {
    const char* name;
    EngineResult<std::string> encoded;
  };
  const Case kCases[] = {{"target", encode(target)}, {"start", encode(start)}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.encoded);
    EXPECT_FALSE(c.encoded.error().is_classified());
    EXPECT_NE(c.encoded.error().message().find("UTF-8"), std::string::npos)
        << c.encoded.error().message();
  }
}

TEST(JobActivity, TheViewReadsDeepTreesAndRefusesUnknownKindsAndBadCounts) {
  std::string deep = R"({"id":"leaf","kind":"save_audio","phase":"running","children":[]})";
  for (int i = 0; i < 2000; ++i) {
    deep = R"({"id":"n","kind":"recover_audio","phase":"waiting","waiting_reason":"capacity",)"
           R"("title":null,"target":{"owner_id":"r","source":"audio"},"children":[)" +
           deep + "]}";
  }
  const auto view = [](std::string jobs, std::string running) {
    return R"({"running":)" + running +
           R"(,"queued":0,"groups":[{"group":"capture","running":0,"queued":0,"capacity":null,)"
           R"("used":0,"jobs":[)" + jobs + R"(]}],"source_resources":[],"media_io_used":0,)"
           R"("media_io_capacity":2})";
  };
  auto read = decode_job_activity(view(deep, "1"));
  ASSERT_TRUE(read) << read.error().message();
  const JobActivityEntry* entry = &read->groups[0].jobs[0];
  int depth = 0;
  while (!entry->children.empty()) {
    entry = &entry->children[0];
    ++depth;
  }
  EXPECT_EQ(depth, 2000);
  EXPECT_EQ(entry->kind, JobActivityKind::save_audio);
  EXPECT_FALSE(read->groups[0].capacity);

  const std::string kRefused[] = {
      view(R"({"id":"x","kind":"new_kind","phase":"running","children":[]})", "0"),
      view(R"({"id":"x","kind":"save_audio","phase":"running"})", "0"),
      view("", "-1"),
      view("", "4294967296"),
  };
  for (const std::string& text : kRefused) {
    auto refused = decode_job_activity(text);
    EXPECT_FALSE(refused) << text.substr(0, 120);
  }
}

TEST(AppEnvironment, IdentifiersFollowTheEnvironment) {
  struct Case {
    AppEnvironment environment;
    std::string_view service;
    std::string_view scoped;
  };
  const Case kCases[] = {
      {AppEnvironment::local, "com.pellix.app.dev", "key"},
      {AppEnvironment::dev, "com.pellix.app.cloud-dev.service-v1", "key.dev"},
      {AppEnvironment::production, "com.pellix.app.service-v1", "key.production"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(service_name(c.environment), c.service);
    EXPECT_EQ(scoped(c.environment, "key"), c.scoped);
    EXPECT_EQ(app_environment_from_raw(raw_value(c.environment)), c.environment);
  }
  EXPECT_EQ(scoped(AppEnvironment::local, ""), "");
  EXPECT_EQ(app_name(AppEnvironment::dev), "Pellix Dev");
  EXPECT_EQ(display_name(AppEnvironment::dev), "Pellix Dev");
  EXPECT_FALSE(app_environment_from_raw("Dev"));
  EXPECT_FALSE(app_environment_from_raw("development"));
}

}  // namespace
}  // namespace pellix::bridge
