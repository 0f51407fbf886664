// The frame under hostile use: thousands of calls with buffers at the format's edges, views
// into pushed chunks, ids and capture reads that are not what they claim, and futures abandoned
// at every stage of their polling. Nothing may crash and every buffer and handle the engine made
// must come back. Runs under ASan, UBSan and TSan.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

#include "ffi/engine_buffers.h"
#include "ffi/handle_table.h"
#include "ffi/testing/hostile_engine.h"
#include "ffi/testing/ui_side.h"
#include "pellix/wire/records.h"
#include "pellix_ffi.h"

namespace pellix::ffi::testing {
namespace {

// A value's bytes bent at the format's edges.
Bytes bend(const Bytes& good, int how, std::mt19937& random) {
  // Works on a copy, so the caller's good bytes can be bent again on a later turn. Lengths and
  // indexes on the wire are four bytes, high byte first, which is what the fixed patterns below
  // rely on.
  Bytes out = good;
  switch (how) {
    case 0:
      return {};
    case 1:
      // pop_back on an empty vector is undefined behaviour, so an empty value stays empty here.
      if (!out.empty()) out.pop_back();
      return out;
    case 2:
      // The value itself stays whole and one byte follows it, which tests whether a reader checks
      // that it used up its input.
      out.push_back(0);
      return out;
    case 3:  // a length or count of the largest size
      // The first four bytes read as 2147483647 while only three bytes follow, so a reader that
      // trusts the length would run far outside the buffer or try to allocate that much.
      return Bytes{0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 3};
    case 4:  // a negative length
      // Read as a signed number these four bytes are -2. Converted to an unsigned size without a
      // check, it would become a huge length.
      return Bytes{0xFF, 0xFF, 0xFF, 0xFE};
    case 5:  // an enumeration index that names nothing
      // Byte 3 is the low byte of the first four-byte number, so an enumeration written on its
      // own, such as the track kind, now has index 99. The two-byte text "id" is too short and
      // passes through unchanged.
      if (out.size() >= 4) out[3] = 99;
      return out;
    case 6:  // ill-formed UTF-8
      // FF and FE never occur in UTF-8, C3 needs a continuation byte that 28 is not, and ED A0 80
      // would encode a surrogate. Read as a length instead, the first four bytes are negative.
      return Bytes{0xFF, 0xFE, 0xC3, 0x28, 0xED, 0xA0, 0x80};
    default: {
      // Keeps the length and replaces every byte, so this reaches combinations that the fixed
      // patterns above do not.
      for (auto& b : out) b = static_cast<std::uint8_t>(random());
      return out;
    }
  }
}

// Every turn makes one call with bent arguments and then one with a buffer that contradicts
// itself. The fixed seed lets a failing run be repeated with the same build.
TEST_F(HostileCalls, TenThousandCallsWithBentBuffersAnswerWithAStatusAndLeakNothing) {
  std::mt19937 random(20);
  EngineCallStatus status{};
  const Bytes chunk = pellix::wire::write_value(pellix::wire::FfiAudioChunk{
      "r", pellix::wire::FfiAudioSource::Microphone, 1, 0, 0, 48000, 1, Bytes()});
  const Bytes source = pellix::wire::write_value(
      pellix::wire::FfiSourceState{pellix::wire::FfiAudioSource::SystemAudio, true, true, 1, "d", "n"});
  const Bytes kind = pellix::wire::write_value(pellix::wire::FfiTrackKind::Mix);
  const Bytes image = pellix::wire::write_value(Bytes(32, 7));
  const Bytes text = {'i', 'd'};
  for (int i = 0; i < 10'000; ++i) {
    // The kind of bend is drawn at random while the method follows from i, so each of the eight
    // branches runs 1250 times and meets a varying mix of bends.
    const int how = static_cast<int>(random() % 8);
    switch (i % 8) {
      case 0: {
        // push_audio borrows its bytes, so both vectors are named locals that outlive the call. A
        // temporary inside the EngineBytes expression would give up its pointer without a visible
        // owner.
        const Bytes bent = bend(chunk, how, random);
        const Bytes samples = bend(Bytes(16, 0), how, random);
        engine_fn_method_enginehandle_push_audio(
            self(), EngineBytes{static_cast<std::int32_t>(bent.size()), bent.data()},
            EngineBytes{static_cast<std::int32_t>(samples.size()), samples.data()}, &status);
        break;
      }
      case 1:
        // Unlike the views above, these buffers are handed over. The test never frees them, so the
        // engine has to release both even when it refuses one of them.
        engine_fn_method_enginehandle_set_source(self(), buffer_of(bend(text, how, random)),
                                                 buffer_of(bend(source, how, random)), 0, &status);
        break;
      case 2:
        // The result is dropped whatever the status says, so a returned buffer does not leak when
        // the bent arguments happen to be accepted.
        drop(engine_fn_method_enginehandle_acquire_media(self(), buffer_of(bend(text, how, random)),
                                                         buffer_of(bend(kind, how, random)),
                                                         &status));
        break;
      case 3: {
        const Bytes bent = bend(text, how, random);
        drop(engine_fn_method_enginehandle_recording(
            self(), EngineBytes{static_cast<std::int32_t>(bent.size()), bent.data()}, &status));
        break;
      }
      case 4:
        engine_fn_method_enginehandle_store_screen_image(self(), buffer_of(bend(text, how, random)),
                                                         buffer_of(bend(image, how, random)), &status);
        break;
      case 5:
        drop(engine_fn_method_enginehandle_change_screen_target(
            self(), buffer_of(bend(text, how, random)), buffer_of(bend(text, how, random)), &status));
        break;
      case 6:
        engine_fn_method_enginehandle_set_save_behavior(self(), buffer_of(bend(text, how, random)),
                                                        &status);
        break;
      default:
        // The flag takes the values 0 to 3. Two of these are not booleans, so about half the calls
        // carry a bad flag besides the bent text.
        drop(engine_fn_method_enginehandle_acquire_capture_media(
            self(), buffer_of(bend(text, how, random)), static_cast<std::int8_t>(random() % 4),
            &status));
        break;
    }
    // 0 is success, 1 an error the method declares and 2 a refused argument or handle. Code 3
    // belongs to futures that were cancelled or not finished, so a direct call must not answer
    // with it.
    ASSERT_GE(status.code, 0);
    ASSERT_LE(status.code, 2);
    // A failed call leaves an error buffer in the status, which has to go back before the next
    // call writes over it.
    drop_status(status);
    // A malformed buffer handed over is refused, not freed: it was never the engine's.
    EngineBuffer broken{4, 9, nullptr};
    // The length 9 exceeds the capacity 4 and the pointer is null, so nothing here can be read.
    // release_media declares no error of its own, so the refusal can only arrive as code 2.
    engine_fn_method_enginehandle_release_media(self(), broken, &status);
    ASSERT_EQ(status.code, 2);
    drop_status(status);
  }
}

// A pushed chunk is lent, not handed over: the engine reads the record and its samples where
// they lie and must refuse a view or a record that would take it outside the lent bytes, as it
// refuses a malformed chunk.
TEST_F(HostileCalls, APushedChunkIsReadInPlaceAndEveryHostileViewIsRefused) {
  EngineCallStatus status{};
  const auto snapshot = create_recording();
  ASSERT_TRUE(snapshot.has_value());
  engine_fn_method_enginehandle_set_source(
      self(), buffer_of(Bytes(snapshot->id.begin(), snapshot->id.end())),
      buffer_of(pellix::wire::write_value(pellix::wire::FfiSourceState{
          pellix::wire::FfiAudioSource::SystemAudio, true, true, 1, "d", "n"})),
      0, &status);
  ASSERT_EQ(status.code, 0);
  // The record normally has an empty sample field, because the samples travel as the second view.
  // Sequence 1 starts at 10,000,000, which is ten milliseconds in nanoseconds: 3840 bytes are 960
  // four-byte samples, or 480 stereo frames at 48000 a second.
  const auto record_of = [&](std::uint64_t sequence, std::uint16_t channels, Bytes own = {}) {
    return pellix::wire::write_value(pellix::wire::FfiAudioChunk{
        snapshot->id, pellix::wire::FfiAudioSource::SystemAudio, 1, sequence, sequence * 10'000'000,
        48000, channels, std::move(own)});
  };
  // A record whose empty sample field claims the largest length.
  Bytes huge = record_of(0, 2);
  // The empty sample field comes last and consists of its length alone, so the last four bytes
  // become 7F FF FF FF, or 2147483647 with no bytes behind it.
  std::fill(huge.end() - 4, huge.end(), 0xFF);
  huge[huge.size() - 4] = 0x7F;

  // Stands for the vector's real size. A row therefore cannot ask for a length of -1, and the
  // negative rows use -7 and -8.
  constexpr std::int32_t kOwnLength = -1;
  struct View {
    std::int32_t len = kOwnLength;
    bool null_data = false;
  };
  struct Case {
    const char* name;
    Bytes record;
    View record_view;
    Bytes samples;
    View samples_view;
    std::int8_t code;
    std::int8_t accepted;  // for code 0
    const char* argument;  // named by a conversion failure
  };
  // The order matters, as all rows push to one recording. The first two rows use up sequences 0
  // and 1. The later ones all use sequence 2 and none is accepted, so each fails for its own
  // defect and not for a repeated sequence. Four bytes are one sample of a stereo frame, and six
  // are one and a half samples.
  const Case kCases[] = {
      {"whole stereo frames", record_of(0, 2), {}, Bytes(3840, 0), {}, 0, 1, ""},
      {"the next chunk", record_of(1, 2), {}, Bytes(3840, 0), {}, 0, 1, ""},
      {"half a stereo frame", record_of(2, 2), {}, Bytes(4, 0), {}, 1, 0, ""},
      {"a sample cut short", record_of(2, 2), {}, Bytes(6, 0), {}, 1, 0, ""},
      {"one channel of system audio", record_of(2, 1), {}, Bytes(8, 0), {}, 1, 0, ""},
      {"no samples", record_of(2, 2), {}, Bytes{}, {0, true}, 1, 0, ""},
      {"a record with a null pointer", record_of(2, 2), {40, true}, Bytes(8, 0), {}, 2, 0, "chunk"},
      {"a record of negative length", record_of(2, 2), {-7}, Bytes(8, 0), {}, 2, 0, "chunk"},
      {"a record cut short", record_of(2, 2), {30}, Bytes(8, 0), {}, 2, 0, "chunk"},
      {"a record claiming the largest length", huge, {}, Bytes(8, 0), {}, 2, 0, "chunk"},
      {"a record with samples", record_of(2, 2, Bytes(8, 0)), {}, Bytes(8, 0), {}, 2, 0, "chunk"},
      {"no record", Bytes{}, {0, true}, Bytes(8, 0), {}, 2, 0, "chunk"},
      {"samples at null", record_of(2, 2), {}, Bytes(8, 0), {8, true}, 2, 0, "pcm_f32_le"},
      {"samples of negative length", record_of(2, 2), {}, Bytes(8, 0), {-8}, 2, 0, "pcm_f32_le"},
  };
  const auto view_of = [](const Bytes& bytes, View view) {
    return EngineBytes{view.len == kOwnLength ? static_cast<std::int32_t>(bytes.size()) : view.len,
                       view.null_data ? nullptr : bytes.data()};
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::int8_t accepted = engine_fn_method_enginehandle_push_audio(
        self(), view_of(c.record, c.record_view), view_of(c.samples, c.samples_view), &status);
    // Copied before drop_status gives the error buffer back. For code 1 the bytes are an encoded
    // error, so only code 2 is checked as text.
    const std::string text(reinterpret_cast<const char*>(status.error_buf.data),
                           status.error_buf.len);
    EXPECT_EQ(status.code, c.code) << text;
    if (status.code == 2) {
      EXPECT_TRUE(text.starts_with("Failed to convert arg '" + std::string(c.argument) + "':"))
          << text;
    }
    // Checked for failures too: a refused push must also return 0.
    EXPECT_EQ(accepted, c.accepted);
    drop_status(status);
  }
}

// The id a recording's read asks for is lent, not handed over: the engine reads exactly the
// viewed bytes, nothing past them, and refuses a view that cannot be read.
TEST_F(HostileCalls, ARecordingIdIsReadInPlaceToItsLengthAndEveryHostileViewIsRefused) {
  EngineCallStatus status{};
  const auto snapshot = create_recording();
  ASSERT_TRUE(snapshot.has_value());
  // The id and the extra bytes share one allocation, so a read past the view would not trip ASan.
  // It shows as a wrong answer instead, because the longer id names no recording.
  const std::string block = snapshot->id + "-and-what-lies-after-it";
  const auto* at = reinterpret_cast<const std::uint8_t*>(block.data());
  const auto id_len = static_cast<std::int32_t>(snapshot->id.size());

  struct Case {
    const char* name;
    EngineBytes id;
    std::int8_t code;
  };
  // Code 1 means the view was read and no recording has that id. Length zero at null is a readable
  // empty id and so gets 1, while a null pointer with a length or a negative length cannot be read
  // and gets 2.
  const Case kCases[] = {
      {"the id before more bytes", {id_len, at}, 0},
      {"the id cut short", {id_len - 1, at}, 1},
      {"the id with the bytes after it", {static_cast<std::int32_t>(block.size()), at}, 1},
      {"nothing", {0, nullptr}, 1},
      {"a null pointer with a length", {id_len, nullptr}, 2},
      {"a negative length", {-1, at}, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const EngineBuffer read = engine_fn_method_enginehandle_recording(self(), c.id, &status);
    EXPECT_EQ(status.code, c.code) << text_of(status.error_buf);
    if (status.code == 0) {
      const auto found = pellix::wire::read_value<pellix::wire::FfiRecordingSnapshot>(
          read.data, read.len, pellix::wire::Side::kUi, nullptr);
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->id, snapshot->id);
    }
    if (status.code == 2) {
      EXPECT_TRUE(text_of(status.error_buf).starts_with("Failed to convert arg 'id':"))
          << text_of(status.error_buf);
    }
    drop(read);
    drop_status(status);
  }
}

TEST_F(HostileCalls, FuturesAbandonedAtEveryStageEndOnceAndLeakNothing) {
  enum class Stage { kFreeUnpolled, kFreePolled, kCompleteUnpolled, kCancelPolled, kPollTwice,
                     kCompleteReady };
  const Stage kStages[] = {Stage::kFreeUnpolled, Stage::kFreePolled, Stage::kCompleteUnpolled,
                           Stage::kCancelPolled, Stage::kPollTwice, Stage::kCompleteReady};
  // The six stages take turns, so each is reached 100 times in one process.
  for (int i = 0; i < 600; ++i) {
    const Stage stage = kStages[i % std::size(kStages)];
    // No recording is called "nope", so a future that runs to its end finishes with code 1. The
    // call takes no status, so any failure comes out when the future is completed.
    const std::uint64_t future =
        engine_fn_method_enginehandle_retry_save(self(), buffer_of({'n', 'o', 'p', 'e'}));
    // The engine answers polls through this object, possibly from another thread, so it must
    // outlive every answer. The wait at the end of the turn makes sure of that before it is
    // destroyed.
    Drive drive;
    EngineCallStatus status{};
    switch (stage) {
      case Stage::kFreeUnpolled:
        break;
      case Stage::kFreePolled:
        drive.poll(future);
        break;
      case Stage::kCompleteUnpolled:
        drop(engine_future_complete_buffer(future, &status));
        // Completing a future that was never polled to readiness yields no result, which is
        // reported as 3.
        EXPECT_EQ(status.code, 3);
        break;
      case Stage::kCancelPolled:
        drive.poll(future);
        engine_future_cancel_buffer(future);
        drop(engine_future_complete_buffer(future, &status));
        // The cancel races with the work: 3 if it came first, 1 if the lookup had already failed.
        // Both are correct.
        EXPECT_TRUE(status.code == 3 || status.code == 1);
        break;
      case Stage::kPollTwice:
        drive.poll(future);
        // The second poll may arrive while the first is still unanswered, and both continuations
        // must be answered.
        drive.poll(future);
        break;
      case Stage::kCompleteReady:
        ASSERT_TRUE(drive.until_ready(future));
        drop(engine_future_complete_buffer(future, &status));
        EXPECT_EQ(status.code, 1);  // NotFound
        break;
    }
    drop_status(status);
    engine_future_free_buffer(future);
    // Freed: every continuation it kept was answered, and later calls are refused.
    engine_future_free_buffer(future);
    // The handle is stale after the free, so it must be refused with 2, and not answered with the
    // 3 of an unfinished future.
    drop(engine_future_complete_buffer(future, &status));
    EXPECT_EQ(status.code, 2);
    drop_status(status);
    // Every poll was answered exactly once, the last of them at the latest by the free.
    std::unique_lock lock(drive.mutex);
    // Answers may come on another thread, so the count is awaited under the lock. A lost answer
    // fails after ten seconds, and one too many keeps the counts unequal.
    EXPECT_TRUE(drive.changed.wait_for(lock, std::chrono::seconds(10),
                                       [&] { return drive.codes.size() == drive.polls; }))
        << drive.codes.size() << " answers to " << drive.polls << " polls";
  }
}

TEST_F(HostileCalls, TheCaptureListInPartsHandsItsPartsOverAndRefusesNoFunctionOrNoBytes) {
  struct Received {
    std::vector<std::string> parts;
    std::vector<std::uint64_t> told;
  } received;
  // A lambda without captures converts to the plain C function pointer. Its state therefore
  // travels as the integer data, which is turned back into a pointer to received.
  const EngineListPart keep = [](std::uint64_t data, EngineBuffer part,
                                 std::uint64_t items_at_most) {
    reinterpret_cast<Received*>(data)->parts.push_back(text_of(part));
    reinterpret_cast<Received*>(data)->told.push_back(items_at_most);
    // The text is copied first, because the part belongs to the receiver and is freed here.
    drop(part);
  };
  EngineCallStatus status{};
  // The parts are read without a lock right after the call, so they must all be delivered before
  // it returns. With one byte to a part, the empty list still arrives whole as the two bytes "[]".
  engine_fn_method_enginehandle_capture_items_in_parts(
      self(), 1, keep, reinterpret_cast<std::uint64_t>(&received), &status);
  ASSERT_EQ(status.code, 0) << failure_text_of(status);
  EXPECT_EQ(received.parts, std::vector<std::string>{"[]"});
  EXPECT_EQ(received.told, std::vector<std::uint64_t>{0});
  struct Case {
    const char* name;
    std::uint64_t part_bytes;
    EngineListPart part;
    const char* argument;
  };
  const Case kCases[] = {{"no function", 1, nullptr, "part"}, {"no bytes", 0, keep, "part_bytes"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Cleared so that the emptiness check below speaks for this case and not for the successful
    // call before it.
    received.parts.clear();
    engine_fn_method_enginehandle_capture_items_in_parts(
        self(), c.part_bytes, c.part, reinterpret_cast<std::uint64_t>(&received), &status);
    EXPECT_EQ(status.code, 2);
    EXPECT_TRUE(failure_text_of(status).starts_with("Failed to convert arg '" +
                                                    std::string(c.argument) + "':"))
        << failure_text_of(status);
    EXPECT_TRUE(received.parts.empty());
    drop_status(status);
  }
}

// The capture list's two reads through the plain C calls: a request is read to its length and
// no further, a buffer the engine did not hand out (or handed out and took back) is refused
// without being read, and the same call made twice answers the same bytes.
TEST_F(HostileCalls, TheCaptureReadsTakeTheirRequestToItsLengthAndRefuseBuffersNotTheirs) {
  const std::string good = R"({"kinds":["audio","snapshot"],"limit":3,"cursor":null})";
  const auto whole = [&] { return make_buffer(std::string_view(good)); };
  const auto with_tail = [&] {
    // The tail lies inside the capacity but past the length. A reader that went on would meet a
    // second limit and garbage, fail to parse and answer 1 in place of 0.
    EngineBuffer b = make_buffer(good + R"(,"limit":0}garbage)");
    b.len = good.size();
    return b;
  };
  const auto cut = [&] {
    EngineBuffer b = whole();
    // This cuts off the closing brace, so the buffer is a valid one holding malformed JSON. That
    // is an error of the request, code 1, and not of the buffer.
    b.len -= 1;
    return b;
  };
  const auto empty_view = [&] {
    EngineBuffer b = whole();
    b.len = 0;
    return b;
  };
  // Pointers inside an engine buffer, one byte on (misaligned) and in the middle: never the
  // engine's to free, so refused before anything is read.
  std::vector<EngineBuffer> kept;
  // The refused call must not free the real buffer, so it is kept for the test to drop later.
  // Capacity and length shrink by the same amount, which leaves the end where it was and makes the
  // pointer the only thing wrong.
  const auto shifted = [&](std::uint64_t by) {
    return [&, by] {
      EngineBuffer b = whole();
      kept.push_back(b);
      return EngineBuffer{b.capacity - by, b.len - by, b.data + by};
    };
  };
  const auto freed = [&] {
    EngineBuffer b = whole();
    // drop takes the memory back while b still holds the old pointer and sizes, so the engine must
    // recognise the buffer without touching its bytes.
    drop(b);
    return b;
  };
  struct Case {
    const char* name;
    // A function and not a buffer, because a call that takes the request uses it up and the second
    // round needs a new one.
    std::function<EngineBuffer()> request;
    std::int8_t code;
  };
  const Case kCases[] = {
      {"the request", whole, 0},
      {"the request with bytes after its length", with_tail, 0},
      {"the request one byte short", cut, 1},
      {"a length of zero", empty_view, 1},
      {"one byte into an engine buffer", shifted(1), 2},
      {"the middle of an engine buffer", shifted(9), 2},
      {"a buffer given back already", freed, 2},
  };
  EngineCallStatus status{};
  std::string answered;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 2; ++round) {
      const EngineBuffer page =
          engine_fn_method_enginehandle_capture_item_page(self(), c.request(), &status);
      EXPECT_EQ(status.code, c.code) << failure_text_of(status);
      if (c.code == 0) {
        // Filled by the first good answer and kept across the cases, so the request with a tail
        // must give the same bytes as the plain one.
        if (answered.empty()) answered = text_of(page);
        EXPECT_EQ(text_of(page), answered);
        EXPECT_EQ(answered, R"({"items":[],"next":null})");
      } else {
        EXPECT_EQ(page.data, nullptr);
      }
      drop(page);
      drop_status(status);
    }
  }
  // Two shifted rows in two rounds leave four buffers. Dropping them here also shows that the
  // refusals did not free them, since ASan would report a second free.
  for (EngineBuffer b : kept) drop(b);
  for (int round = 0; round < 2; ++round) {
    const EngineBuffer undecided =
        engine_fn_method_enginehandle_undecided_capture_items(self(), &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(text_of(undecided), "[]");
    drop(undecided);
    drop_status(status);
  }
}
}  // namespace
}  // namespace pellix::ffi::testing
