/*
 * Checks the stored media of a screen capture against a library on disk: what is accepted, what is
 * refused with which text, and what is left in the folder and in the fragment rows afterwards. The
 * tests share a fixture that starts with one capturing item, "cap", and move it to other states by
 * editing its record directly. Within a test the steps build on each other, so their order
 * matters: a refused call must leave the item fit for the next one.
 */
#include "storage/screen_media.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "storage/capture_item_edits.h"
#include "storage/store_test_support.h"

namespace pellix::capture::store {
namespace {

namespace fs = std::filesystem;
using records::CaptureItem;
using records::MediaRetentionState;
using records::ScreenState;
using storage::testing::failure_of;

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// A file that cannot be opened reads as an empty string, so comparing with non-empty bytes also
// proves that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Marks sequence 0 as the initialization fragment and no other. Cases that need the flag wrong
// build a VideoFragment themselves.
VideoFragment fragment(std::uint64_t sequence, std::uint64_t end_ns, std::string bytes) {
  return VideoFragment{sequence, sequence == 0, end_ns, std::move(bytes)};
}

class ScreenMediaTest : public storage::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    add("cap", ScreenState::capturing);
  }
  // A failed ASSERT here leaves only this helper; the test that called it runs on. Revision 1 is
  // the value the finalizing test later expects to find unchanged.
  void add(const std::string& id, ScreenState state) {
    CaptureItem item;
    item.id = id;
    item.kind = records::CaptureKind::screen;
    item.state = state;
    item.revision = 1;
    auto done = insert_item(storage(), item);
    ASSERT_TRUE(done) << done.error().text();
  }
  fs::path dir(std::string_view id = "cap") { return data_dir() / "captures" / id; }
  // Writes the fields straight into the record, which lets a test combine a state and a retention
  // without going through the operations that normally lead there.
  void set(std::string_view id, std::function<void(CaptureItem&)> edit) {
    ASSERT_TRUE(update_item(storage(), id, edit));
  }
  std::uint64_t fragment_rows() {
    return value<std::uint64_t>("SELECT count(*) FROM video_fragments WHERE item_id='cap'");
  }
};

TEST_F(ScreenMediaTest, ScreenshotIsStoredByteForByteWithinItsLimits) {
  const std::string png = storage::testing::png_file();
  // A chunk's checksum byte flipped; the end chunk missing or followed by more; the header not
  // first; no image data.
  std::string damaged = png;
  // The end chunk takes the last 12 bytes (length, type, checksum, 4 each), so the byte 13 from
  // the end is the last checksum byte of the chunk before it.
  damaged[png.size() - 13] ^= 0x01;
  const std::string without_end = png.substr(0, png.size() - 12);
  // After the 8 signature bytes the header chunk takes 25: length 4, type 4, data 13, checksum 4.
  // Image data therefore starts at 33, and 33 + 12 = 45 bytes are not part of it.
  const std::string header = png.substr(8, 25);
  const std::string data = png.substr(33, png.size() - 45);
  const std::string end = png.substr(png.size() - 12);
  // 8 signature bytes and the limit minus 7 make one byte more than the limit.
  const std::string too_big = kPngSignature + std::string(kMaxPngBytes - 7, 'x');
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case kCases[] = {
      {"signature cut", kPngSignature.substr(0, 7)},
      {"signature only", kPngSignature},
      {"cut after 20 bytes", png.substr(0, 20)},
      {"cut one byte short", png.substr(0, png.size() - 1)},
      {"checksum damaged", damaged},
      {"no end chunk", without_end},
      {"bytes after the end", png + "x"},
      {"header not first", kPngSignature + data + header + end},
      {"no image data", kPngSignature + header + end},
      {"another format", "GIF89a..."},
      {"too big", too_big},
  };
  // All cases use the same item: were one of them stored, the later ones would meet an existing
  // image and fail with another text.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(store_image(storage(), "cap", c.bytes)), "Invalid input: Invalid PNG image");
    EXPECT_FALSE(fs::exists(dir() / "image.png"));
  }

  auto stored = store_image(storage(), "cap", png);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, (dir() / "image.png").string());
  EXPECT_EQ(read_file(dir() / "image.png"), png);
  EXPECT_FALSE(fs::exists(dir() / "image.partial"));

  // One image per screenshot: the same one again is no change, another is refused.
  auto again = store_image(storage(), "cap", png);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *stored);
  // A valid PNG with other bytes, so the refusal comes from the image already there and not from
  // the format check.
  EXPECT_EQ(failure_of(store_image(storage(), "cap", storage::testing::png_file(4, 3, 7))),
            "Invalid state: Screenshot already has an image");
  EXPECT_EQ(read_file(dir() / "image.png"), png);

  set("cap", [](CaptureItem& it) { it.media_retention = MediaRetentionState::discarded; });
  // These same bytes were accepted a moment ago as a repeat; the discarded media must be noticed
  // before that shortcut applies.
  EXPECT_EQ(failure_of(store_image(storage(), "cap", png)),
            "Invalid state: Capture media was discarded");
  EXPECT_EQ(read_file(dir() / "image.png"), png);
  EXPECT_EQ(failure_of(store_image(storage(), "nobody", png)), "Not found: nobody");
}

TEST_F(ScreenMediaTest, FragmentsArriveInOrderWithTimesThatNeverGoBack) {
  struct Case {
    const char* name;
    VideoFragment fragment;
    std::string failure;  // empty: accepted
  };
  const std::string kOrder = "Invalid input: Out-of-order video fragment";
  const std::string kSize = "Invalid input: Invalid video fragment size";
  // The table is one running sequence. After "initialization" the next number is 1 and the
  // earliest end is 10; "same end" is accepted at exactly 10, "end goes back" fails with 9, and
  // "gap" offers 3 while 2 is due.
  const Case cases[] = {
      {"first not initialization", VideoFragment{0, false, 10, "a"}, kOrder},
      {"first skips", fragment(1, 10, "a"), kOrder},
      {"empty", fragment(0, 10, ""), kSize},
      {"too large", fragment(0, 10, std::string(kMaxVideoFragmentBytes + 1, 'x')), kSize},
      {"initialization", fragment(0, 10, "init"), ""},
      {"repeated", fragment(0, 10, "init"), kOrder},
      {"second as initialization", VideoFragment{1, true, 20, "b"}, kOrder},
      {"same end", fragment(1, 10, "one"), ""},
      {"end goes back", fragment(2, 9, "two"), kOrder},
      {"gap", fragment(3, 30, "three"), kOrder},
      {"next", fragment(2, 30, "two"), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of(append_video_fragment(storage(), "cap", c.fragment)),
              c.failure.empty() ? "<success>" : c.failure)
        << c.name;
  }
  // Only the three accepted cases left a row: 0, 1 and 2.
  EXPECT_EQ(fragment_rows(), 3u);
  EXPECT_EQ(read_file(dir() / "video-00000000000000000001.m4s"), "one");
  EXPECT_EQ(value<std::string>("SELECT path FROM video_fragments WHERE sequence=2"),
            (dir() / "video-00000000000000000002.m4s").string());

  set("cap", [](CaptureItem& it) { it.state = ScreenState::ready; });
  // Sequence 3 ending at 40 would be the valid next fragment, so only the item's state can refuse
  // it.
  EXPECT_EQ(failure_of(append_video_fragment(storage(), "cap", fragment(3, 40, "x"))),
            "Invalid state: Video input closed");
  set("cap", [](CaptureItem& it) {
    // A finalizing item still takes fragments, which leaves the retention as the only reason for
    // the refusal below.
    it.state = ScreenState::finalizing;
    it.media_retention = MediaRetentionState::removing;
  });
  EXPECT_EQ(failure_of(append_video_fragment(storage(), "cap", fragment(3, 40, "x"))),
            "Invalid state: Capture media was discarded");
  EXPECT_EQ(fragment_rows(), 3u);
}

TEST_F(ScreenMediaTest, FinalizingHandsOutAClaimOnlyWhenThereIsVideoToAssemble) {
  add("ready", ScreenState::ready);
  auto unchanged = begin_finalizing(storage(), "ready", false);
  ASSERT_TRUE(unchanged);
  ASSERT_TRUE(std::holds_alternative<CaptureItem>(*unchanged));
  // The revision set by the fixture is still there: the item came back without having been
  // written.
  EXPECT_EQ(std::get<CaptureItem>(*unchanged).revision, 1u);

  // A retry is meant for an item whose input has ended; "cap" is still capturing, and must be
  // finalized without the flag first.
  EXPECT_EQ(failure_of(begin_finalizing(storage(), "cap", true)),
            "Invalid state: Capture input is still open");
  {
    // The claim lives inside the variant, so this block also ends it before "cap" is finalized
    // again further down.
    auto started = begin_finalizing(storage(), "cap", false);
    ASSERT_TRUE(started);
    EXPECT_TRUE(std::holds_alternative<media::MediaClaim>(*started));
    EXPECT_TRUE(storage().media_registry()->is_claimed("cap"));
    EXPECT_EQ(item(storage(), "cap")->state, ScreenState::finalizing);
  }

  // A ready item whose video is on disk is done; one whose video went is assembled again.
  std::ofstream(dir("ready") / "video.mp4") << "v";
  set("ready", [&](CaptureItem& it) { it.video_path = (dir("ready") / "video.mp4").string(); });
  // The one-byte file is enough: the decision rests on the file being there, not on its being a
  // playable video.
  auto done = begin_finalizing(storage(), "ready", true);
  ASSERT_TRUE(done);
  EXPECT_TRUE(std::holds_alternative<CaptureItem>(*done));
  fs::remove(dir("ready") / "video.mp4");
  auto again = begin_finalizing(storage(), "ready", true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<media::MediaClaim>(*again));

  set("cap", [](CaptureItem& it) { it.media_retention = MediaRetentionState::discard_pending; });
  EXPECT_EQ(failure_of(begin_finalizing(storage(), "cap", true)),
            "Invalid state: Capture media was discarded");
  // The same pending discard stops a retry but not a first finalizing. Only success is checked
  // here, not which alternative came back.
  EXPECT_TRUE(begin_finalizing(storage(), "cap", false));
}

TEST_F(ScreenMediaTest, PrefixHoldsTheValidLeadingFragmentsOnly) {
  ASSERT_TRUE(append_video_fragment(storage(), "cap", fragment(0, 0, "init")));
  ASSERT_TRUE(append_video_fragment(storage(), "cap", fragment(1, 100, "one")));
  ASSERT_TRUE(append_video_fragment(storage(), "cap", fragment(2, 200, "two")));
  ASSERT_TRUE(append_video_fragment(storage(), "cap", fragment(3, 300, "three")));
  // Fragment 2's row goes: rows 0, 1, 3 remain.
  sql("DELETE FROM video_fragments WHERE sequence=2");
  auto prefix = recover_video_prefix(storage(), "cap");
  ASSERT_TRUE(prefix) << prefix.error().text();
  EXPECT_EQ(prefix->path, (dir() / "video-prefix.mp4").string());
  // Fragment 3 still has its row and its file, but the gap at 2 ends the prefix at fragment 1,
  // whose end time is 100.
  EXPECT_EQ(prefix->end_ns, 100u);
  EXPECT_EQ(read_file(dir() / "video-prefix.mp4"), "initone");

  // A damaged first fragment leaves nothing to play.
  std::ofstream(dir() / "video-00000000000000000000.m4s") << "INIT";
  // "INIT" is as long as "init", so the length check passes and only the checksum can tell them
  // apart.
  EXPECT_EQ(failure_of(recover_video_prefix(storage(), "cap")),
            "Invalid state: No recoverable video");
  // The row of fragment 0 stays, now without its file, which must count as unusable too.
  fs::remove(dir() / "video-00000000000000000000.m4s");
  EXPECT_FALSE(recover_video_prefix(storage(), "cap"));
}

TEST_F(ScreenMediaTest, FragmentsAreClearedOnlyOnceTheVideoIsPublished) {
  ASSERT_TRUE(append_video_fragment(storage(), "cap", fragment(0, 5, "init")));
  ASSERT_TRUE(append_video_fragment(storage(), "cap", fragment(1, 10, "one")));
  // Leaves a prefix file in the folder, so that the clearing below has it to remove as well as the
  // fragments.
  ASSERT_TRUE(recover_video_prefix(storage(), "cap"));
  set("cap", [](CaptureItem& it) { it.state = ScreenState::finalizing; });
  // Too early is not an error: the call succeeds and keeps rows and files, since they are still
  // the only copy of the video.
  ASSERT_TRUE(clear_video_fragments(storage(), "cap"));
  EXPECT_EQ(fragment_rows(), 2u);
  EXPECT_TRUE(fs::exists(dir() / "video-00000000000000000001.m4s"));

  set("cap", [&](CaptureItem& it) {
    it.state = ScreenState::ready;
    it.video_path = (dir() / "video.mp4").string();
  });
  ASSERT_TRUE(clear_video_fragments(storage(), "cap"));
  EXPECT_EQ(fragment_rows(), 0u);
  // "video.mp4" was only named in the record and never written, so the folder must be empty and
  // any entry is a leftover. The folder itself must survive, or the iterator would throw.
  for (const auto& entry : fs::directory_iterator(dir())) ADD_FAILURE() << entry.path();
}

}  // namespace
}  // namespace pellix::capture::store
