/*
 * Runs TesseractTextRecognizer on pictures drawn into temporary directories, and checks
 * text_blocks and sort_in_reading_order by themselves on hand-made lines. The picture tests save a
 * file, pass its path in a request and wait in await until the completion delivers blocks or a
 * failure. A request id stays taken after its recognition has finished, so tests that read several
 * pictures with one recognizer number their requests. Expected boxes are fractions of the picture
 * as it was saved, even where its text had to be turned to be read.
 */
#include "platform/documents/text_recognizer.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QTransform>
#include <random>
#include <regex>

#include "platform/documents/document_test_support.h"
#include "platform/documents/provider_test_support.h"

namespace pellix::platform::documents {
namespace {

using testing::await;
using testing::TempDir;

// Leaves the frame at its defaults, so the path alone names the picture. The test of a missing
// frame does the reverse: a handle and no path.
records::OcrRequest file_request(std::string id, std::string path) {
  records::OcrRequest request;
  request.request_id = std::move(id);
  request.media_path = std::move(path);
  return request;
}

// The Japanese line is drawn first but lies lower, its baseline at 300 against 120, so the
// expected order has to come from the lines' positions and not from the order of drawing.
TEST(TextRecognizer, FindsEnglishAndJapaneseLinesOfAPictureInReadingOrder) {
  TempDir dir;
  std::string path = dir.file("screen.png");
  ASSERT_TRUE(testing::write_text_png(
      path, 1280, 480,
      {{"日本語のテキストです", 60, 300, 48}, {"Quarterly budget meeting", 60, 120, 48}}));
  TesseractTextRecognizer recognizer;
  auto blocks = await<std::vector<records::TextBlock>>(
      [&](auto done) { recognizer.recognize(file_request("r1", path), std::move(done)); });
  ASSERT_TRUE(blocks) << blocks.error().message;
  std::string texts;
  // Joined only to show in a failure message what was read.
  for (const auto& block : *blocks) texts += block.text + "|";
  ASSERT_EQ(blocks->size(), 2u) << texts;
  EXPECT_EQ((*blocks)[0].text, "Quarterly budget meeting") << texts;
  EXPECT_EQ((*blocks)[1].text, "日本語のテキストです") << texts;
  EXPECT_EQ((*blocks)[0].language, records::RecognitionLanguage::English);
  EXPECT_EQ((*blocks)[1].language, records::RecognitionLanguage::Japanese);
  for (const auto& block : *blocks) {
    // The 24 hex digits are the first 12 bytes of the text's hash. The ending is 0 for both blocks
    // because neither text occurs twice.
    EXPECT_TRUE(std::regex_match(block.id, std::regex("[0-9a-f]{24}-0"))) << block.id;
    EXPECT_GE(block.confidence, kMinLineConfidence);
    EXPECT_GT(block.rect.width, 0);
    EXPECT_LE(block.rect.x + block.rect.width, 1.0);
    EXPECT_LE(block.rect.y + block.rect.height, 1.0);
    // Stops the test here, since the next check dereferences the optional.
    ASSERT_TRUE(block.language_evidence);
    EXPECT_FALSE(block.language_evidence->document_candidates.empty());
  }
  EXPECT_LT((*blocks)[0].rect.y, (*blocks)[1].rect.y);
}

// A picture without text is a success with an empty list, which callers can tell from a failure.
TEST(TextRecognizer, APictureWithoutTextGivesNoBlocks) {
  TempDir dir;
  std::string path = dir.file("blank.png");
  ASSERT_TRUE(testing::write_text_png(path, 400, 300, {}));
  TesseractTextRecognizer recognizer;
  auto blocks = await<std::vector<records::TextBlock>>(
      [&](auto done) { recognizer.recognize(file_request("r1", path), std::move(done)); });
  ASSERT_TRUE(blocks);
  EXPECT_TRUE(blocks->empty());
}

// Turned text must come back upright with boxes on the picture as given, and noise must come back
// as an empty success. One recognizer reads the cases in turn, so what an earlier picture leaves
// in an engine must not show in a later one.
TEST(TextRecognizer, TurnedTextIsReadUprightAndNoiseGivesNothing) {
  TempDir dir;
  const std::string upright = dir.file("upright.png");
  const std::vector<std::string> kLines = {"Quarterly budget meeting",
                                           "Revenue grew in the third quarter"};
  ASSERT_TRUE(testing::write_text_png(upright, 1280, 480,
                                      {{kLines[0], 60, 140, 48}, {kLines[1], 60, 300, 48}}));
  struct Case {
    int degrees;  // clockwise
    bool noise;
    int width = 640;  // of the noise
    int height = 480;
    bool pebbles = false;  // a photo on which the layout analysis finds lines of "text"
  };
  // The second noise is a video frame's size.
  const Case kCases[] = {
      {90, false}, {270, false}, {0, true}, {0, true, 1280, 720}, {0, true, 1280, 720, true}};
  TesseractTextRecognizer recognizer;
  // Numbers both the file and the request. The file name is built before the request increments
  // it, so both carry the same number.
  int next = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pebbles ? "pebbles"
                 : c.noise ? "noise " + std::to_string(c.width)
                           : std::to_string(c.degrees) + " degrees");
    QImage picture;
    if (c.pebbles) {
      const std::string pebbles = dir.file("pebbles.png");
      ASSERT_TRUE(testing::write_pebbles_png(pebbles, c.width, c.height, 3));
      picture = QImage(QString::fromStdString(pebbles));
    } else if (c.noise) {
      picture = QImage(c.width, c.height, QImage::Format_RGB32);
      // The fixed seed gives the same noise on every run, as the standard fixes this generator's
      // sequence.
      std::mt19937 random(7);
      for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
          // One byte serves all three channels, so the noise is grey and has no colour edges.
          const int grey = static_cast<int>(random() & 0xFF);
          picture.setPixel(x, y, qRgb(grey, grey, grey));
        }
      }
    } else {
      // A positive angle turns clockwise because the picture's y axis points down. The result is
      // resized to fit: 1280 by 480 becomes 480 by 1280.
      picture = QImage(QString::fromStdString(upright)).transformed(QTransform().rotate(c.degrees));
    }
    const std::string path = dir.file("case-" + std::to_string(next) + ".png");
    ASSERT_TRUE(picture.save(QString::fromStdString(path)));
    auto blocks = await<std::vector<records::TextBlock>>([&](auto done) {
      recognizer.recognize(file_request("r" + std::to_string(next++), path), std::move(done));
    });
    ASSERT_TRUE(blocks) << blocks.error().message;
    std::string texts;
    for (const auto& block : *blocks) texts += block.text + "|";
    if (c.noise) {
      EXPECT_TRUE(blocks->empty()) << texts;
      continue;
    }
    // Must stop the test on a wrong count, because the loop below indexes the blocks by the
    // expected lines.
    ASSERT_EQ(blocks->size(), kLines.size()) << texts;
    for (std::size_t i = 0; i < kLines.size(); ++i) {
      const records::TextBlock& block = (*blocks)[i];
      EXPECT_EQ(block.text, kLines[i]);
      EXPECT_EQ(block.language, records::RecognitionLanguage::English);
      ASSERT_TRUE(block.language_evidence);
      ASSERT_FALSE(block.language_evidence->document_candidates.empty());
      EXPECT_EQ(block.language_evidence->document_candidates[0].language, "en");
      // The box lies on the picture as it was given: a line turned on its side is tall, and the
      // first line's top sits on the side the picture was turned to.
      EXPECT_GT(block.rect.height, block.rect.width);
      EXPECT_LE(block.rect.x + block.rect.width, 1.0);
      EXPECT_LE(block.rect.y + block.rect.height, 1.0);
    }
    // Turned by 90 degrees, height y of the upright picture lands at x = 480 - y: the baselines at
    // 140 and 300 come to 340 and 180, or about 0.71 and 0.38 of the width. Turned by 270 degrees,
    // x = y, which gives about 0.29 and 0.63, so the order flips.
    const double first = (*blocks)[0].rect.x;
    const double second = (*blocks)[1].rect.x;
    EXPECT_TRUE(c.degrees == 90 ? first > second : first < second) << first << " " << second;
  }
}

// A page drawn at the size an import draws it for recognition (3072 pixels on its longer side)
// whose print is large, small beside large, or so fine beside large that at half the size it is
// no line at all: every line is read, upright or turned.
TEST(TextRecognizer, APageDrawnLargeReadsEveryLineWhateverTheSizeOfItsPrint) {
  struct Case {
    std::string_view name;
    double heading;   // the first line's size in pixels
    double print;     // the other lines'
    int degrees = 0;  // clockwise
  };
  // At half the size 80 pixel print is still 40 pixels, while 30 becomes 15 and 14 becomes 7. The
  // last two cases therefore tell a choice made from the heading alone from one that looks at the
  // smaller print too.
  const Case kCases[] = {{"large print", 80, 80},
                         {"large print turned", 80, 80, 90},
                         {"small print under a heading", 64, 30},
                         {"fine print under a heading", 40, 14}};
  const std::vector<std::string> kLines = {
      "Minutes of the planning meeting", "本日の会議の議題について説明します",
      "The team reviewed the budget for the next quarter", "来月の予算案を確認してください"};
  TempDir dir;
  TesseractTextRecognizer recognizer;
  int next = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    std::vector<testing::TextLine> lines;
    double baseline = 200;
    for (std::size_t i = 0; i < kLines.size(); ++i) {
      const double size = i == 0 ? c.heading : c.print;
      lines.push_back({kLines[i], 150, baseline, size});
      // The step follows the size of the line just placed, so lines cannot overlap. Print of 80
      // gives baselines at 200, 420, 640 and 860; a heading of 40 over print of 14 gives 200, 340,
      // 428 and 516.
      baseline += 2 * size + 60;
    }
    const std::string drawn = dir.file("drawn-" + std::to_string(next) + ".png");
    ASSERT_TRUE(testing::write_text_png(drawn, 2376, 3072, lines));
    const std::string path = dir.file("page-" + std::to_string(next) + ".png");
    ASSERT_TRUE(QImage(QString::fromStdString(drawn))
                    .transformed(QTransform().rotate(c.degrees))
                    .save(QString::fromStdString(path)));
    auto blocks = await<std::vector<records::TextBlock>>([&](auto done) {
      recognizer.recognize(file_request("large-" + std::to_string(next++), path), std::move(done));
    });
    ASSERT_TRUE(blocks) << blocks.error().message;
    std::string texts;
    for (const auto& block : *blocks) texts += block.text + "|";
    ASSERT_EQ(blocks->size(), kLines.size()) << texts;
    // Readers differ in the spaces between words, not in the words.
    auto letters = [](std::string text) {
      // Removes only the ASCII space, from both the read and the expected text. A wide Japanese
      // space in the result would still count as a difference.
      std::erase(text, ' ');
      return text;
    };
    // Pairs blocks with lines by index, so a line read correctly but put in the wrong place fails
    // as well.
    for (std::size_t i = 0; i < kLines.size(); ++i) {
      EXPECT_EQ(letters((*blocks)[i].text), letters(kLines[i])) << texts;
      EXPECT_LE((*blocks)[i].rect.x + (*blocks)[i].rect.width, 1.0);
      EXPECT_LE((*blocks)[i].rect.y + (*blocks)[i].rect.height, 1.0);
    }
    // The boxes lie on the picture as given, its longer side the page's height or width.
    const double first_top = (*blocks)[0].rect.y;
    const double last_top = (*blocks)[kLines.size() - 1].rect.y;
    const double first_left = (*blocks)[0].rect.x;
    const double last_left = (*blocks)[kLines.size() - 1].rect.x;
    // With print of 80 the baselines run from 200 to 860 of 3072, so the tops grow down the page.
    // Turned by 90 degrees they land at x = 2872 and 2212, about 0.93 and 0.72 of the width, so
    // the first line is the rightmost.
    if (c.degrees == 0) {
      EXPECT_LT(first_top, last_top);
    } else {
      EXPECT_GT(first_left, last_left);
    }
  }
}

// An id is held from the request until a cancel, not just while the recognition runs.
TEST(TextRecognizer, ARequestIdStaysTakenUntilCancelled) {
  TempDir dir;
  std::string path = dir.file("blank.png");
  ASSERT_TRUE(testing::write_text_png(path, 200, 100, {}));
  TesseractTextRecognizer recognizer;
  auto recognize = [&] {
    return await<std::vector<records::TextBlock>>(
        [&](auto done) { recognizer.recognize(file_request("same", path), std::move(done)); });
  };
  ASSERT_TRUE(recognize());
  // The first recognition has already answered, so this refusal comes from the id still being held
  // and not from two recognitions overlapping.
  auto again = recognize();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), AnalysisFailure::failed(std::string(kDuplicateRecognitionText)));
  // Cancelling a finished request stops nothing but frees its id, which the next recognition
  // relies on.
  ASSERT_TRUE(await<void>([&](auto done) { recognizer.cancel("same", std::move(done)); }));
  EXPECT_TRUE(recognize());
  // An id the table does not hold is answered at once.
  EXPECT_TRUE(await<void>([&](auto done) { recognizer.cancel("unknown", std::move(done)); }));
}

// Cancel may answer only after the recognition's own completion has run, so a caller can release
// what that completion uses once cancel has answered.
TEST(TextRecognizer, CancelWaitsForARunningRecognitionAndStopsIt) {
  TempDir dir;
  std::string path = dir.file("page.png");
  std::vector<testing::TextLine> lines;
  // Thirty lines, the last with its baseline at 1084 of 1200, give the recognizer enough work to
  // be still running when the cancel arrives.
  for (int i = 0; i < 30; ++i)
    lines.push_back({"A long line of words to read " + std::to_string(i), 20, 40.0 + 36 * i, 28});
  ASSERT_TRUE(testing::write_text_png(path, 1600, 1200, lines));
  TesseractTextRecognizer recognizer;
  std::promise<AnalysisResult<std::vector<records::TextBlock>>> recognized;
  // Atomic because the recognition's completion writes it and the cancel's completion reads it,
  // possibly on different threads.
  std::atomic<bool> recognition_ended{false};
  recognizer.recognize(file_request("r1", path), [&](auto result) {
    recognition_ended = true;
    recognized.set_value(std::move(result));
  });
  bool ended_before_cancel_answered = false;
  ASSERT_TRUE(await<void>([&](auto done) {
    recognizer.cancel("r1", [&, done = std::move(done)](auto result) mutable {
      // Copied before done is called: done releases the waiting test, which then reads this plain
      // bool. The other order would let the read race with the write.
      ended_before_cancel_answered = recognition_ended.load();
      done(std::move(result));
    });
  }));
  EXPECT_TRUE(ended_before_cancel_answered);
  auto result = recognized.get_future().get();
  ASSERT_FALSE(result);
  // Lines read before the stop are not handed out as a partial success.
  EXPECT_EQ(result.error(), AnalysisFailure::cancelled());
}

// The recognizer has no frame store, so the handle cannot be found. That is answered as cancelled
// and not as failed, unlike a file that cannot be read.
TEST(TextRecognizer, AFrameMissingFromTheStoreIsCancelled) {
  TesseractTextRecognizer recognizer;
  records::OcrRequest request;
  request.request_id = "r1";
  request.frame.handle = "gone";
  auto blocks = await<std::vector<records::TextBlock>>(
      [&](auto done) { recognizer.recognize(request, std::move(done)); });
  ASSERT_FALSE(blocks);
  EXPECT_EQ(blocks.error(), AnalysisFailure::cancelled());
}

TEST(TextRecognizer, AFileThatIsNoPictureFails) {
  TempDir dir;
  std::string path = dir.file("bad.png");
  // Starts with the eight bytes of the PNG signature but holds no valid chunk after them, so
  // neither the file's name nor its first bytes give it away.
  testing::write_bytes(path, "\x89PNG\r\n\x1a\n not really");
  TesseractTextRecognizer recognizer;
  auto blocks = await<std::vector<records::TextBlock>>(
      [&](auto done) { recognizer.recognize(file_request("r1", path), std::move(done)); });
  ASSERT_FALSE(blocks);
  EXPECT_EQ(blocks.error().kind, AnalysisFailure::Kind::failed);
}

// The fixed height of 0.05 puts the centres of two lines exactly as far apart as their tops, which
// the reading order cases rely on.
RecognizedLine line(std::string text, double confidence, double left, double top) {
  return {std::move(text), confidence, left, top, 0.2, 0.05};
}

// Of the five lines, 0.29 falls below the floor, 0.3 stays because the floor is inclusive, and the
// line of white space goes in spite of its confidence of 0.9.
TEST(TextBlocks, KeepLinesAboveTheConfidenceFloorWithTrimmedTextAndCountedIds) {
  std::vector<RecognizedLine> lines = {
      line("  Hello world \n", 0.9, 0.1, 0.1), line("dropped", 0.29, 0.1, 0.2),
      line("kept at the floor", 0.3, 0.1, 0.3), line("   \n", 0.9, 0.1, 0.4),
      line("Hello world", 0.8, 0.1, 0.5)};
  auto blocks = text_blocks(lines);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].text, "Hello world");
  EXPECT_EQ(blocks[1].text, "kept at the floor");
  EXPECT_EQ(blocks[2].text, "Hello world");
  // The ids are made from the trimmed text, so the first and last lines share a hash although
  // their raw texts differ. The count at the end keeps the ids distinct.
  EXPECT_EQ(blocks[0].id.substr(0, 24), blocks[2].id.substr(0, 24));
  EXPECT_TRUE(blocks[0].id.ends_with("-0"));
  EXPECT_TRUE(blocks[2].id.ends_with("-1"));
  // SHA-256 of "Hello world", first 12 bytes.
  EXPECT_EQ(blocks[0].id, "64ec88ca00b268e5ba1a3567-0");
  EXPECT_EQ(blocks[0].rect, (records::ScreenRect{0.1, 0.1, 0.2, 0.05}));
}

TEST(TextBlocks, ConvertAtMost2000Lines) {
  // Every line would pass the confidence and text checks, so only the limit can drop any. Equal
  // texts are counted, not merged.
  std::vector<RecognizedLine> lines(2500, line("word", 0.9, 0.1, 0.1));
  EXPECT_EQ(text_blocks(lines).size(), kMaxObservations);
}

TEST(ReadingOrder, SortsByBandsOfLineCentresThenLeftEdges) {
  struct Case {
    double a_top, a_left, b_top, b_left;
    // Line a goes in first, so false means the sort had to swap the pair. The gaps of 0.014 and
    // 0.016 in the first two cases lie on either side of the band's 0.015.
    bool a_first;
  };
  const Case kCases[] = {
      {0.100, 0.5, 0.114, 0.1, false},  // centres within 0.015: one band, left first
      {0.100, 0.5, 0.116, 0.1, true},   // more than 0.015: the higher line first
      {0.300, 0.1, 0.100, 0.9, false},
  };
  for (const Case& c : kCases) {
    std::vector<RecognizedLine> lines = {line("a", 1, c.a_left, c.a_top),
                                         line("b", 1, c.b_left, c.b_top)};
    sort_in_reading_order(lines);
    EXPECT_EQ(lines[0].text == "a", c.a_first) << c.a_top << " " << c.b_top;
  }
}

}  // namespace
}  // namespace pellix::platform::documents
