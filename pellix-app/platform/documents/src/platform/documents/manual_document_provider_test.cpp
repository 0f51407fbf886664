#include "platform/documents/manual_document_provider.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <QImage>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "platform/documents/document_test_support.h"
#include "platform/documents/heic_test_support.h"
#include "platform/documents/language_guess.h"
#include "platform/documents/provider_test_support.h"

namespace pellix::platform::documents {
namespace {

using testing::await;
using testing::TempDir;

AnalysisFailure keyed(std::string_view key) {
  return AnalysisFailure::failed(english_manual_text(key));
}

std::string joined(const records::TextDocument& document) {
  std::string text;
  for (const auto& block : document.blocks) text += block.text;
  return text;
}

TEST(TextDocument, MakesOneBlockPerLineThatJoinsBackToTheText) {
  struct Case {
    std::string_view text;
    std::vector<std::string> blocks;
  };
  const Case kCases[] = {
      {"", {""}},
      {"one line", {"one line"}},
      {"first\nsecond\n", {"first\n", "second\n", ""}},
      {"crlf\r\nnext", {"crlf\r\n", "next"}},
  };
  for (const Case& c : kCases) {
    records::TextDocument document = text_document(c.text);
    EXPECT_EQ(document.id, "");
    ASSERT_EQ(document.blocks.size(), c.blocks.size()) << c.text;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ(document.blocks[i].id, "line-" + std::to_string(i));
      EXPECT_EQ(document.blocks[i].text, c.blocks[i]);
      EXPECT_EQ(document.blocks[i].confidence, 1.0);
      EXPECT_EQ(document.blocks[i].rect, records::ScreenRect{});
      EXPECT_TRUE(document.blocks[i].language_evidence);
    }
    EXPECT_EQ(joined(document), c.text);
  }
}

// Each line is guessed on its own text and every line carries the guess of the whole text, so a
// Japanese line among English ones keeps its language, and a text of one line has the same
// guess twice.
TEST(TextDocument, GuessesEachLineAndTheWholeTextApart) {
  const std::string japanese = "今日は良い天気ですね。明日も晴れるでしょうか。";
  const std::string english = "The quarterly report shows that the weather held all week";
  const std::vector<std::string> kTexts = {
      english,
      japanese,
      english + "\n" + japanese + "\n" + english,
      japanese + "\n\n" + japanese + "\n",
  };
  for (const std::string& text : kTexts) {
    const records::TextDocument document = text_document(text);
    const LanguageGuess whole = guess_language(text);
    for (const records::TextBlock& block : document.blocks) {
      std::string_view line = block.text;
      if (line.ends_with('\n')) line.remove_suffix(1);
      const LanguageGuess own = guess_language(line);
      EXPECT_EQ(block.language, own.language) << block.text;
      ASSERT_TRUE(block.language_evidence) << block.text;
      EXPECT_EQ(block.language_evidence->candidates, own.candidates) << block.text;
      EXPECT_EQ(block.language_evidence->document_candidates, whole.candidates) << text;
    }
  }
  EXPECT_EQ(text_document(japanese).blocks.front().language,
            records::RecognitionLanguage::Japanese);
  const records::TextDocument mixed = text_document(english + "\n" + japanese);
  EXPECT_EQ(mixed.blocks[0].language, records::RecognitionLanguage::English);
  EXPECT_EQ(mixed.blocks[1].language, records::RecognitionLanguage::Japanese);
  EXPECT_FALSE(mixed.blocks[0].language_evidence->document_candidates.empty());
}

// CLD2 refuses a whole text for one character it does not take (a control, a noncharacter) or a
// byte that is not UTF-8; a PDF's page text can carry such a character anywhere. The rest of the
// text still says its language, wherever the character sits.
TEST(LanguageGuess, ACharacterTheGuesserRefusesLeavesTheRestToSayItsLanguage) {
  const auto utf8 = [](char32_t cp) {
    std::string bytes;
    if (cp < 0x80) {
      bytes.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      bytes += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      bytes += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      bytes +=
          {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
           static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    }
    return bytes;
  };
  std::vector<std::string> strays;
  for (char32_t cp = 0; cp <= 0xA0; ++cp) {
    if (cp == 0x20 || (cp > 0x20 && cp < 0x7F)) continue;
    strays.push_back(utf8(cp));
  }
  for (char32_t cp : {0xFDD0U, 0xFDEFU, 0xFFFEU, 0xFFFFU, 0x1FFFEU, 0x10FFFFU, 0xE000U, 0x2028U}) {
    strays.push_back(utf8(cp));
  }
  // Bytes that are not UTF-8: an overlong NUL, a byte never used, a surrogate, a cut sequence.
  for (const char* bytes : {"\xC0\x80", "\xFF", "\xED\xA0\x80", "\xE3\x81"})
    strays.push_back(bytes);
  const std::string english = "The quarterly report shows that the weather held all week long";
  const std::string japanese = "今日は良い天気ですね。明日も晴れるでしょうか。";
  for (const auto& [clean, language] :
       {std::pair{english, records::RecognitionLanguage::English},
        std::pair{japanese, records::RecognitionLanguage::Japanese}}) {
    ASSERT_EQ(guess_language(clean).language, language);
    for (const std::string& stray : strays) {
      for (const std::string& text :
           {stray + clean, clean.substr(0, 12) + stray + clean.substr(12), clean + stray}) {
        const LanguageGuess guessed = guess_language(text);
        EXPECT_EQ(guessed.language, language) << ::testing::PrintToString(text);
        EXPECT_FALSE(guessed.candidates.empty()) << ::testing::PrintToString(text);
      }
    }
  }
  EXPECT_TRUE(guess_language("\x7F").candidates.empty());
}

class ManualDocumentProviderTest : public ::testing::Test {
 protected:
  AnalysisResult<records::ManualInspectResult> inspect(const std::string& path,
                                                       records::ManualFileKind kind) {
    records::ManualInspectRequest request{"inspect-" + std::to_string(next_++), path, kind};
    return await<records::ManualInspectResult>(
        [&](auto done) { provider.inspect(request, std::move(done)); });
  }
  AnalysisResult<std::optional<records::TextDocument>> read(records::ManualPageRequest request) {
    request.request_id = "page-" + std::to_string(next_++);
    return await<std::optional<records::TextDocument>>(
        [&](auto done) { provider.read_page(request, std::move(done)); });
  }
  records::ManualPageRequest page(const std::string& path, std::uint32_t number,
                                  records::ManualFileKind kind = records::ManualFileKind::pdf) {
    records::ManualPageRequest request;
    request.path = path;
    request.kind = kind;
    request.page = number;
    return request;
  }

  TempDir dir;
  NativeManualDocumentProvider provider;
  int next_ = 0;
};

TEST_F(ManualDocumentProviderTest, InspectsTextFilesInTheirEncodings) {
  struct Case {
    std::string bytes;
    std::string text;  // empty with `fails`: refused
    bool fails = false;
  };
  const Case kCases[] = {
      {"plain\ntext", "plain\ntext"},
      {"\xEF\xBB\xBFmarked", "marked"},
      {std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {"\xC3\x28 broken", "", true},
      // UTF-16 cut within a character, and a half of a surrogate pair standing alone.
      {std::string("\xFF\xFEh\0i", 5), "", true},
      {std::string("\xFF\xFEh\0\x00\xD8", 6), "", true},
      {std::string("\xFE\xFF\xDC\x00\0h", 6), "", true},
      {"", ""},
  };
  for (const Case& c : kCases) {
    std::string path = dir.file("text.md");
    testing::write_bytes(path, c.bytes);
    auto result = inspect(path, records::ManualFileKind::markdown);
    if (c.fails) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), keyed(kTextEncodingKey));
      continue;
    }
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->pages.size(), 1u);
    ASSERT_TRUE(result->pages[0]);
    EXPECT_EQ(joined(*result->pages[0]), c.text);
  }
}

TEST_F(ManualDocumentProviderTest, AcceptsTextUpToItsLimitAndRefusesOneByteMore) {
  std::string path = dir.file("long.txt");
  testing::write_bytes(path, std::string(kManualTextLimit, 'a'));
  EXPECT_TRUE(inspect(path, records::ManualFileKind::text));
  testing::write_bytes(path, std::string(kManualTextLimit + 1, 'a'));
  auto result = inspect(path, records::ManualFileKind::text);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), keyed(kTextLimitKey));
  // The limit is the text's in UTF-8: a UTF-16 file within it in bytes may make more than that.
  std::string japanese("\xFF\xFE", 2);
  while (japanese.size() + 2 <= kManualTextLimit) japanese += "\xE5\x65";  // 日
  testing::write_bytes(path, japanese);
  result = inspect(path, records::ManualFileKind::text);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), keyed(kTextLimitKey));
}

TEST_F(ManualDocumentProviderTest, PdfPagesGiveTheirLinesWithoutPageBreaks) {
  struct Case {
    std::string name;
    std::vector<testing::PdfPage> pages;
    std::vector<std::vector<std::string>> blocks;  // of each page
  };
  const std::vector<Case> kCases = {
      {"lines.pdf",
       {{612, 792, {{"First line", 72, 100, 24}, {"Second line", 72, 130, 24}}},
        {612, 792, {{"Page two", 72, 100, 24}}},
        {612, 792, {{"Page three", 72, 100, 24}}}},
       {{"First line\n", "Second line"}, {"Page two"}, {"Page three"}}},
      // Characters outside the basic plane, and a zero-width no-break space that a converter
      // could take for a byte-order mark where it opens the page, as the page holds them.
      {"characters.pdf",
       {{612, 792, {{"\uFEFFStarts with a mark", 72, 100, 24}, {"Ends \uFEFF", 72, 130, 24}}},
        {612, 792, {{"\U00020BB7\u91CE\u5BB6 and more", 72, 100, 24}}}},
       {{"\uFEFFStarts with a mark\n", "Ends \uFEFF"}, {"\U00020BB7\u91CE\u5BB6 and more"}}},
  };
  for (const Case& c : kCases) {
    std::string path = dir.file(c.name);
    ASSERT_TRUE(testing::write_pdf(path, c.pages)) << c.name;
    auto result = inspect(path, records::ManualFileKind::pdf);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    ASSERT_EQ(result->pages.size(), c.blocks.size()) << c.name;
    for (std::size_t p = 0; p < c.blocks.size(); ++p) {
      ASSERT_TRUE(result->pages[p]) << c.name << ", page " << p + 1;
      std::vector<std::string> blocks;
      for (const auto& block : result->pages[p]->blocks) blocks.push_back(block.text);
      EXPECT_EQ(blocks, c.blocks[p]) << c.name << ", page " << p + 1;
    }
  }
}

TEST_F(ManualDocumentProviderTest, InspectsAPdfPageByPageLeavingPagesWithoutTextEmpty) {
  std::string path = dir.file("mixed.pdf");
  ASSERT_TRUE(testing::write_pdf(path, {{612, 792, {{"Hello from page one", 72, 100, 24}}},
                                        {612, 792, {{"日本語のページ", 72, 100, 24}}},
                                        {612, 792, {{"Picture only words", 72, 100, 36}}, true},
                                        {792, 612, {{"Landscape page", 72, 100, 24}}}}));
  auto result = inspect(path, records::ManualFileKind::pdf);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->pages.size(), 4u);
  ASSERT_TRUE(result->pages[0] && result->pages[1] && result->pages[3]);
  EXPECT_NE(joined(*result->pages[0]).find("Hello from page one"), std::string::npos);
  EXPECT_NE(joined(*result->pages[1]).find("日本語のページ"), std::string::npos);
  EXPECT_EQ(result->pages[1]->blocks[0].language, records::RecognitionLanguage::Japanese);
  EXPECT_FALSE(result->pages[2]);

  // The page without a text layer is read by recognition.
  auto request = page(path, 3);
  request.recognize = true;
  auto recognized = read(request);
  ASSERT_TRUE(recognized) << recognized.error().message;
  ASSERT_TRUE(*recognized);
  EXPECT_NE(joined(**recognized).find("Picture only words"), std::string::npos)
      << joined(**recognized);
  EXPECT_EQ((**recognized).blocks[0].id, "line-0");
}

TEST_F(ManualDocumentProviderTest, RendersPagesAtTheAskedSizeWithTheirRotation) {
  std::string path = dir.file("letter.pdf");
  std::string turned = dir.file("turned.pdf");
  ASSERT_TRUE(testing::write_pdf(path, {{612, 792, {{"Letter", 72, 100, 24}}}}));
  testing::write_bytes(turned, testing::plain_pdf_bytes({.pages = 1, .rotate = 90}));
  // Too large to be read into memory: drawn from the file itself.
  std::string large = dir.file("large.pdf");
  testing::write_bytes(large, testing::heavy_pdf_bytes(1, std::size_t{33} << 20));
  // A photo taken with the phone held upright: its pixels lie on their side, its boxes turn them.
  std::string photo = dir.file("photo.heic");
  {
    cairo_surface_t* surface = testing::text_picture(640, 120, {{"Photo", 20, 70, 40}});
    testing::write_bytes(
        photo, testing::heic_bytes(surface, {.orientation = heif_orientation_rotate_90_cw}));
    cairo_surface_destroy(surface);
  }
  struct Case {
    std::string path;
    std::optional<std::uint32_t> max_dimension;
    int width, height;
    records::ManualFileKind kind = records::ManualFileKind::pdf;
  };
  const Case kCases[] = {
      {path, std::nullopt, 2374, 3072},
      {path, 5000, 3166, 4096},
      {path, 1000, 773, 1000},
      {turned, 1000, 1000, 773},
      {large, 1000, 773, 1000},
      {photo, 320, 60, 320, records::ManualFileKind::image},
      {photo, std::nullopt, 120, 640, records::ManualFileKind::image},
  };
  std::string output = dir.file("page.png");
  // Something drawn on the page, not a blank picture of its size.
  const auto marked = [](const QImage& picture) {
    const QImage pixels = picture.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < pixels.height(); ++y) {
      const auto* row = reinterpret_cast<const QRgb*>(pixels.constScanLine(y));
      for (int x = 0; x < pixels.width(); ++x) {
        if ((row[x] & 0xFFFFFF) != 0xFFFFFF) return true;
      }
    }
    return false;
  };
  for (const Case& c : kCases) {
    auto request = page(c.path, 1, c.kind);
    request.output_path = output;
    request.maximum_bytes = 100'000'000;
    request.max_dimension = c.max_dimension;
    auto result = read(request);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_FALSE(*result);  // no recognition asked
    QImage written(QString::fromStdString(output));
    EXPECT_EQ(written.width(), c.width);
    EXPECT_EQ(written.height(), c.height);
    EXPECT_TRUE(marked(written)) << c.path;
  }
}

// A page of large shapes takes Poppler minutes to draw. A cancel stops the drawing itself, whether
// the file was read into memory or, too large for that, is drawn from the file; so does the end
// of the reader, as at a quit. The request ends cancelled long before the page could have been
// drawn.
TEST_F(ManualDocumentProviderTest, ACancelOrTheReadersEndStopsAPageThatTakesMinutesToDraw) {
  struct Case {
    std::string name;
    std::size_t padding;
    bool reader_ends;  // rather than the request being cancelled
  };
  const Case kCases[] = {{"in-memory.pdf", 0, false},
                         {"from-the-file.pdf", std::size_t{33} << 20, false},
                         {"reader-ends.pdf", 0, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    testing::write_bytes(path, testing::heavy_pdf_bytes(100'000, c.padding));
    auto reader = std::make_unique<NativeManualDocumentProvider>();
    auto request = page(path, 1);
    request.request_id = c.name;
    // Shared with the completions, which a failed wait would leave behind.
    auto read =
        std::make_shared<std::promise<AnalysisResult<std::optional<records::TextDocument>>>>();
    auto ended = read->get_future();
    reader->read_page(request, [read](auto result) { read->set_value(std::move(result)); });
    // Time to open the file and begin to draw, as a user's cancel comes; a cancel before the
    // drawing stops the request all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto cancelled = std::make_shared<std::promise<AnalysisResult<void>>>();
    std::future<void> ending;
    if (c.reader_ends) {
      ending = std::async(std::launch::async, [&reader] { reader.reset(); });
    } else {
      reader->cancel(c.name, [cancelled](auto result) { cancelled->set_value(std::move(result)); });
    }
    // The whole page takes over a minute on an idle machine; a loaded one only makes it longer.
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto result = ended.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AnalysisFailure::cancelled());
    if (c.reader_ends) {
      EXPECT_EQ(ending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    } else {
      EXPECT_TRUE(cancelled->get_future().get());
    }
  }
}

TEST_F(ManualDocumentProviderTest, ReadsTheLastPageAndRefusesPagesOutsideTheDocument) {
  std::string path = dir.file("three.pdf");
  testing::write_bytes(path, testing::plain_pdf_bytes({.pages = 3}));
  auto last = page(path, 3);
  last.recognize = true;
  last.max_dimension = 1200;
  auto result = read(last);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(*result);
  EXPECT_NE(joined(**result).find("Plain page 3"), std::string::npos) << joined(**result);
  for (std::uint32_t number : {0u, 4u}) {
    auto outside = read(page(path, number));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), keyed(kInvalidFileKey));
  }
  auto text_kind = read(page(path, 1, records::ManualFileKind::text));
  ASSERT_FALSE(text_kind);
  EXPECT_EQ(text_kind.error(), keyed(kInvalidFileKey));
}

TEST_F(ManualDocumentProviderTest, APictureThatNeverFitsItsBudgetWritesNothing) {
  std::string path = dir.file("one.pdf");
  testing::write_bytes(path, testing::plain_pdf_bytes({}));
  std::string output = dir.file("page.png");
  auto request = page(path, 1);
  request.output_path = output;
  request.maximum_bytes = 0;
  auto result = read(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), keyed(kImageLimitKey));
  EXPECT_FALSE(std::filesystem::exists(output));
}

// A PNG whose header promises 30000 x 30000 grey pixels, all of them present and zero.
std::string huge_png() {
  auto chunk = [](std::string type, std::string data) {
    std::string out;
    auto be32 = [&](std::uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
    };
    be32(static_cast<std::uint32_t>(data.size()));
    std::string body = type + data;
    out += body;
    be32(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    return out;
  };
  const std::uint32_t side = 30000;
  std::string header;
  for (std::uint32_t v : {side, side}) {
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((v >> shift) & 0xFF);
  }
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey
  z_stream stream{};
  deflateInit(&stream, 1);
  std::string row(side + 1, '\0');
  std::string compressed;
  std::vector<unsigned char> buffer(1 << 16);
  for (std::uint32_t y = 0; y <= side; ++y) {
    bool last = y == side;
    stream.next_in = reinterpret_cast<Bytef*>(row.data());
    stream.avail_in = last ? 0 : static_cast<uInt>(row.size());
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      compressed.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", compressed) +
         chunk("IEND", "");
}

TEST_F(ManualDocumentProviderTest, RefusesBadFilesWithTheirTexts) {
  std::string whole = testing::plain_pdf_bytes({.pages = 2});
  std::string outside_dir = dir.file("outside");
  std::filesystem::create_directory(outside_dir);
  std::string outside = outside_dir + "/real.pdf";
  testing::write_bytes(outside, whole);
  std::string link = dir.file("link.pdf");
  std::filesystem::create_symlink(outside, link);
  std::string png;
  {
    std::string small = dir.file("small.png");
    ASSERT_TRUE(testing::write_text_png(small, 64, 64, {}));
    png = testing::read_bytes(small);
  }
  std::string lying = png;
  lying[19] = '\x7F';  // the header's width, its checksum no longer matching
  std::string heic;
  {
    cairo_surface_t* surface = testing::text_picture(160, 96, {{"Photo", 10, 60, 32}});
    heic = testing::heic_bytes(surface);
    cairo_surface_destroy(surface);
    ASSERT_FALSE(heic.empty());
  }

  struct Case {
    std::string name;
    std::string bytes;  // written to the file unless `path` is given
    records::ManualFileKind kind;
    std::string_view key;
    std::string path = {};
  };
  const std::vector<Case> kCases = {
      {"truncated.pdf", whole.substr(0, whole.size() / 3), records::ManualFileKind::pdf,
       kInvalidFileKey},
      {"encrypted.pdf", testing::plain_pdf_bytes({.encrypted = true}), records::ManualFileKind::pdf,
       kLockedPdfKey},
      {"pages.pdf", testing::plain_pdf_bytes({.pages = 501}), records::ManualFileKind::pdf,
       kPageLimitKey},
      {"million.pdf", testing::plain_pdf_bytes({.claimed_pages = 1'000'000}),
       records::ManualFileKind::pdf, kPageTreeKey},
      {"claims 501.pdf", testing::plain_pdf_bytes({.pages = 300, .claimed_pages = 501}),
       records::ManualFileKind::pdf, kPageTreeKey},
      {"empty.pdf", "", records::ManualFileKind::pdf, kInvalidFileKey},
      {"empty.png", "", records::ManualFileKind::image, kInvalidFileKey},
      {"lying.png", lying, records::ManualFileKind::image, kInvalidFileKey},
      {"huge.png", huge_png(), records::ManualFileKind::image, kInvalidFileKey},
      {"empty.heic", "", records::ManualFileKind::image, kInvalidFileKey},
      {"truncated.heic", heic.substr(0, heic.size() / 2), records::ManualFileKind::image,
       kInvalidFileKey},
      {"huge.heic", testing::with_claimed_size(heic, 30000, 30000), records::ManualFileKind::image,
       kInvalidFileKey},
      {"garbage.heic", std::string(4000, '\x5A'), records::ManualFileKind::image, kInvalidFileKey},
      {"folder", "", records::ManualFileKind::pdf, kInvalidFileKey, dir.path.string()},
      {"link", "", records::ManualFileKind::pdf, kInvalidFileKey, link},
  };
  for (const Case& c : kCases) {
    std::string path = c.path;
    if (path.empty()) {
      path = dir.file(c.name);
      testing::write_bytes(path, c.bytes);
    }
    auto inspected = inspect(path, c.kind);
    ASSERT_FALSE(inspected) << c.name;
    EXPECT_EQ(inspected.error(), keyed(c.key)) << c.name << ": " << inspected.error().message;
    auto request = page(path, 1, c.kind);
    request.recognize = true;
    auto read_result = read(request);
    ASSERT_FALSE(read_result) << c.name;
    EXPECT_EQ(read_result.error(), keyed(c.key)) << c.name;
  }
  // A tree short of the count it claims within the limit: its missing pages are damage.
  std::string short_tree = dir.file("short.pdf");
  testing::write_bytes(short_tree, testing::plain_pdf_bytes({.pages = 1, .claimed_pages = 3}));
  auto inspected = inspect(short_tree, records::ManualFileKind::pdf);
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error(), keyed(kPageTreeKey));
  auto missing = read(page(short_tree, 3));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), keyed(kPageTreeKey));
  EXPECT_TRUE(read(page(short_tree, 1)));
  // 500 pages are accepted.
  std::string most = dir.file("most.pdf");
  testing::write_bytes(most, testing::plain_pdf_bytes({.pages = 500}));
  auto accepted = inspect(most, records::ManualFileKind::pdf);
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(accepted->pages.size(), 500u);
}

// A picture's text is read as it is imported, so it shows as a PDF's does; a picture with
// nothing legible on it is one page read and found without text, never one left unread.
// A long document is read by several readers at once where the machine has the processors; its
// pages come back in their places, and a refusal is the one its first bad page in order gives.
TEST_F(ManualDocumentProviderTest, ALongPdfReadsLikeOnePageAfterAnother) {
  // 170 lines of it make 34 kB of text on a page: 122 pages stay within the text limit, 123 pass
  // it at their last.
  const std::string dense(200, 'a');
  struct Case {
    std::string name;
    testing::PlainPdf spec;
    std::string_view key;  // empty: read
  };
  const std::vector<Case> kCases = {
      {"read", {.pages = 120}, {}},
      {"a tree short of its count", {.pages = 100, .claimed_pages = 130}, kPageTreeKey},
      {"within the text limit up to the missing pages",
       {.pages = 122, .text = dense, .claimed_pages = 160, .lines = 170, .size = 4},
       kPageTreeKey},
      {"past the text limit before the missing pages",
       {.pages = 123, .text = dense, .claimed_pages = 160, .lines = 170, .size = 4},
       kTextLimitKey},
  };
  for (const Case& c : kCases) {
    const std::string path = dir.file("long.pdf");
    testing::write_bytes(path, testing::plain_pdf_bytes(c.spec));
    auto result = inspect(path, records::ManualFileKind::pdf);
    if (!c.key.empty()) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), keyed(c.key)) << c.name << ": " << result.error().message;
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    ASSERT_EQ(result->pages.size(), static_cast<std::size_t>(c.spec.pages)) << c.name;
    for (std::size_t p = 0; p < result->pages.size(); ++p) {
      ASSERT_TRUE(result->pages[p]) << p;
      const std::string text = joined(*result->pages[p]);
      EXPECT_EQ(text, "Plain page " + std::to_string(p + 1)) << c.name;
      // Each page's blocks and their language guesses, as the page's text alone gives them.
      EXPECT_EQ(*result->pages[p], text_document(text)) << c.name << ", page " << p + 1;
    }
  }
}

TEST_F(ManualDocumentProviderTest, InspectsAPictureAsOnePageWithTheTextRecognizedOnIt) {
  enum class Drawn { png, heic, noise };
  struct Case {
    const char* name;
    std::vector<testing::TextLine> lines;
    Drawn drawn;
    const char* expected;  // none: a page read that holds no text
  };
  const Case kCases[] = {
      {"board.png", {{"Ship on Friday", 20, 70, 40}}, Drawn::png, "Ship on Friday"},
      {"blank.png", {}, Drawn::png, nullptr},
      {"noise.png", {}, Drawn::noise, nullptr},
      {"board.heic", {{"Invoice due Monday", 20, 70, 40}}, Drawn::heic, "Invoice due Monday"},
      {"blank.heic", {}, Drawn::heic, nullptr},
      // Known by its contents, not its name.
      {"named.heic", {{"Lunch at noon", 20, 70, 40}}, Drawn::png, "Lunch at noon"},
  };
  for (const Case& c : kCases) {
    std::string path = dir.file(c.name);
    if (c.drawn == Drawn::noise) {
      ASSERT_TRUE(testing::write_noise_png(path, 640, 480, 7)) << c.name;
    } else if (c.drawn == Drawn::heic) {
      cairo_surface_t* surface = testing::text_picture(640, 120, c.lines);
      const std::string bytes = testing::heic_bytes(surface);
      cairo_surface_destroy(surface);
      ASSERT_FALSE(bytes.empty()) << c.name;
      testing::write_bytes(path, bytes);
    } else {
      ASSERT_TRUE(testing::write_text_png(path, 640, 120, c.lines)) << c.name;
    }
    auto result = inspect(path, records::ManualFileKind::image);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    ASSERT_EQ(result->pages.size(), 1u) << c.name;
    if (!c.expected) {
      ASSERT_TRUE(result->pages[0]) << c.name;
      EXPECT_EQ(result->pages[0]->blocks, std::vector<records::TextBlock>()) << c.name;
      continue;
    }
    ASSERT_TRUE(result->pages[0]) << c.name;
    std::string text;
    for (const auto& block : result->pages[0]->blocks) text += block.text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << ": " << text;
  }
}

TEST_F(ManualDocumentProviderTest, ARequestIdIsRefusedUntilCancelled) {
  std::string path = dir.file("a.txt");
  testing::write_bytes(path, "a");
  records::ManualInspectRequest request{"same", path, records::ManualFileKind::text};
  auto run = [&] {
    return await<records::ManualInspectResult>(
        [&](auto done) { provider.inspect(request, std::move(done)); });
  };
  ASSERT_TRUE(run());
  auto again = run();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), AnalysisFailure::failed(std::string(kDuplicateDocumentText)));
  ASSERT_TRUE(await<void>([&](auto done) { provider.cancel("same", std::move(done)); }));
  EXPECT_TRUE(run());
}

}  // namespace
}  // namespace pellix::platform::documents
