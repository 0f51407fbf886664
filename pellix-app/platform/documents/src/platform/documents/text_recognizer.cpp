#include "platform/documents/text_recognizer.h"

#include <leptonica/allheaders.h>
#include <omp.h>
#include <openssl/evp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <QTransform>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "platform/documents/language_guess.h"
#include "platform/documents/picture.h"
#include "platform/documents/video_frame.h"
#include "records/utf8.h"

namespace pellix::platform::documents {
namespace {

constexpr double kReadingBand = 0.015;
constexpr std::string_view kNotDecodedText = "Image input could not be decoded";

std::string tessdata_folder() {
  if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix != nullptr && *prefix != 0) {
    return prefix;
  }
  return "/usr/share/tesseract-ocr/5/tessdata";
}

// Japanese first, then English, as far as their data is installed.
std::string installed_languages(const std::string& folder) {
  std::string languages;
  for (std::string_view code : {"jpn", "eng"}) {
    std::error_code error;
    if (std::filesystem::exists(
            std::filesystem::path(folder) / (std::string(code) + ".traineddata"), error)) {
      if (!languages.empty()) languages += "+";
      languages += code;
    }
  }
  return languages;
}

bool is_cjk(char32_t c) {
  return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}

char32_t decode_at(std::string_view text, std::size_t index, std::size_t length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[index + i]); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    case 4:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
    default:
      return 0;
  }
}

// Tesseract's Japanese model puts a space between neighbouring characters; Japanese writes none.
std::string join_cjk_runs(std::string_view text) {
  struct Piece {
    std::size_t index;
    std::size_t length;
    char32_t code;
  };
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = records::utf8_sequence_length(text, i);
    if (length == 0) length = 1;
    pieces.push_back({i, length, decode_at(text, i, length)});
    i += length;
  }
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    if (pieces[p].code == U' ' && p > 0 && p + 1 < pieces.size() && is_cjk(pieces[p - 1].code) &&
        is_cjk(pieces[p + 1].code)) {
      continue;
    }
    joined.append(text.substr(pieces[p].index, pieces[p].length));
  }
  return joined;
}

bool cancel_requested(void* flag, int /*words*/) {
  return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_acquire);
}

// The first `bytes` bytes of the text's SHA-256, in lowercase hexadecimal: a block's id stays the
// same for the same text in every reading.
std::string digest_prefix(std::string_view text, std::size_t bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    // Only an allocation failure inside libcrypto gets here; running out of memory ends the
    // process anyway.
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < std::min<std::size_t>(length, bytes); ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

// Tesseract's orientation confidence for a turned text picture was 3.4 to 4.2 on our test
// pictures, and at most 0.9 for noise; a weaker guess is not worth a second reading.
constexpr float kMinOrientationConfidence = 1.0F;

// One reading of a picture: its lines in reading order and Tesseract's mean word confidence.
struct Reading {
  std::vector<RecognizedLine> lines;
  double confidence = 0.0;
};

// Also drops what the engine found on the picture before: a reading after the layout analysis
// would otherwise reuse that analysis's blocks whatever the mode.
void set_picture(tesseract::TessBaseAPI& api, const QImage& rgb) {
  api.SetImage(rgb.constBits(), rgb.width(), rgb.height(), 3, static_cast<int>(rgb.bytesPerLine()));
}

// Reads an RGB888 picture; none when cancelled.
std::optional<Reading> read_lines(tesseract::TessBaseAPI& api, const QImage& rgb,
                                  const std::atomic<bool>& cancelled) {
  set_picture(api, rgb);
  tesseract::ETEXT_DESC monitor;
  monitor.cancel = &cancel_requested;
  monitor.cancel_this = const_cast<std::atomic<bool>*>(&cancelled);
  int status = api.Recognize(&monitor);
  if (cancelled.load(std::memory_order_acquire)) return std::nullopt;
  Reading reading;
  if (status != 0) return reading;
  double width = rgb.width();
  double height = rgb.height();
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    do {
      if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      int left = 0, top = 0, right = 0, bottom = 0;
      if (!text || !it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) {
        continue;
      }
      reading.lines.push_back(
          {join_cjk_runs(text.get()),
           std::clamp(it->Confidence(tesseract::RIL_TEXTLINE) / 100.0, 0.0, 1.0), left / width,
           top / height, (right - left) / width, (bottom - top) / height});
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  reading.confidence = std::clamp(api.MeanTextConf() / 100.0, 0.0, 1.0);
  sort_in_reading_order(reading.lines);
  return reading;
}

// A text line the page layout analysis found, in pixels of the picture.
struct LineBox {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// What the page layout analysis sees on a picture before any reading: its largest text lines,
// none on a picture without text, and whether its lines run down the picture rather than across.
struct Layout {
  std::vector<LineBox> largest_lines;
  bool runs_down = false;
  // The thickness (the shorter side of the box) that a tenth of the text lines fall below: the
  // small print of the picture, whichever way it runs.
  int small_line_height = 0;
  // The share of the picture's dark pixels that lie outside every text line found: print the
  // analysis passed over as too small to be text, or pictures.
  double stray_ink = 1.0;
};

// Lines a glance reads: enough to tell text from noise, few enough to cost a small part of a
// reading whatever the picture.
constexpr std::size_t kGlancedLines = 3;

// The share of the dark pixels of the picture the engine last thresholded that no line covers.
double ink_outside(tesseract::TessBaseAPI& api, const std::vector<LineBox>& lines) {
  Pix* ink = api.GetThresholdedImage();
  if (ink == nullptr) return 1.0;
  l_int32 all = 0;
  l_int32 outside = 0;
  if (pixCountPixels(ink, &all, nullptr) == 0) {
    for (const LineBox& line : lines) {
      BOX* box = boxCreate(line.left, line.top, line.width, line.height);
      if (box != nullptr) pixClearInRect(ink, box);
      boxDestroy(&box);
    }
    pixCountPixels(ink, &outside, nullptr);
  }
  pixDestroy(&ink);
  return all > 0 ? static_cast<double>(outside) / all : 0.0;
}

// The layout analysis takes a tenth of a reading, and on a photo or a video frame it mostly finds
// picture regions only, where the block mode would spend seconds fitting lines to noise. A line
// it finds running down the picture is turned text (or Japanese written downwards), which the
// block mode reads as junk at five times the cost of reading it upright.
Layout analyse_layout(tesseract::TessBaseAPI& api, const QImage& rgb, bool weigh_ink) {
  api.SetPageSegMode(tesseract::PSM_AUTO);
  set_picture(api, rgb);
  std::unique_ptr<tesseract::PageIterator> it(api.AnalyseLayout());
  Layout layout;
  if (!it) return layout;
  std::vector<LineBox> lines;
  int down = 0;
  do {
    if (!tesseract::PTIsTextType(it->BlockType()) || it->Empty(tesseract::RIL_TEXTLINE)) continue;
    int left = 0, top = 0, right = 0, bottom = 0;
    if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom) || right <= left ||
        bottom <= top) {
      continue;
    }
    lines.push_back({left, top, right - left, bottom - top});
    tesseract::Orientation orientation{};
    tesseract::WritingDirection direction{};
    tesseract::TextlineOrder order{};
    float deskew = 0;
    it->Orientation(&orientation, &direction, &order, &deskew);
    if (direction == tesseract::WRITING_DIRECTION_TOP_TO_BOTTOM) ++down;
  } while (it->Next(tesseract::RIL_TEXTLINE));
  layout.runs_down = 2 * down > static_cast<int>(lines.size());
  if (!lines.empty()) {
    std::vector<int> heights;
    heights.reserve(lines.size());
    for (const LineBox& line : lines) heights.push_back(std::min(line.width, line.height));
    const auto tenth = heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 10);
    std::nth_element(heights.begin(), tenth, heights.end());
    layout.small_line_height = *tenth;
  }
  if (weigh_ink) layout.stray_ink = ink_outside(api, lines);
  std::stable_sort(lines.begin(), lines.end(), [](const LineBox& a, const LineBox& b) {
    return std::int64_t{a.width} * a.height > std::int64_t{b.width} * b.height;
  });
  if (lines.size() > kGlancedLines) lines.resize(kGlancedLines);
  layout.largest_lines = std::move(lines);
  return layout;
}

// Tesseract's thresholding and line finding cost in proportion to the pixels, while its line
// reader scales every line to one height of its own: a page drawn at 3072 pixels for
// recognition (7.3 million) read as it lies costs twice to three times the same page at half its
// size, and reads no better once its print is large. Past this many pixels (more than a 2560 by
// 1440 screen) a picture is first looked at at half its size.
constexpr qsizetype kHalvedLookPixels = 4'000'000;
// Print whose small lines stand this tall at half size reads there as well as at full size:
// 10-point print on a page drawn at 3072 pixels (lines of 19 to 21 pixels at half size) and
// larger read without an error in both languages, 8-point print (16 pixels) with one.
constexpr int kHalvedReadableLineHeight = 18;
// More dark pixels outside the lines found at half size than this are print too small to be
// found there, a footnote under a heading say, or pictures: the picture is read at full size.
constexpr double kHalvedMostStrayInk = 0.02;

// The picture a recognition reads, in RGB888, and its layout, its lines' boxes on that picture.
struct PictureToRead {
  QImage rgb;
  Layout layout;
};

PictureToRead picture_to_read(tesseract::TessBaseAPI& api, const QImage& picture) {
  if (qsizetype{picture.width()} * picture.height() <= kHalvedLookPixels) {
    PictureToRead whole{picture.convertToFormat(QImage::Format_RGB888), {}};
    whole.layout = analyse_layout(api, whole.rgb, false);
    return whole;
  }
  PictureToRead half{picture
                         .scaled(picture.width() / 2, picture.height() / 2, Qt::IgnoreAspectRatio,
                                 Qt::SmoothTransformation)
                         .convertToFormat(QImage::Format_RGB888),
                     {}};
  half.layout = analyse_layout(api, half.rgb, true);
  if (!half.layout.largest_lines.empty() &&
      half.layout.small_line_height >= kHalvedReadableLineHeight &&
      half.layout.stray_ink <= kHalvedMostStrayInk) {
    return half;
  }
  PictureToRead whole{picture.convertToFormat(QImage::Format_RGB888), std::move(half.layout)};
  if (whole.layout.largest_lines.empty()) {
    // Print too small to be seen as lines at half size may still be read at full size.
    whole.layout = analyse_layout(api, whole.rgb, false);
    return whole;
  }
  const double x = static_cast<double>(whole.rgb.width()) / half.rgb.width();
  const double y = static_cast<double>(whole.rgb.height()) / half.rgb.height();
  for (LineBox& line : whole.layout.largest_lines) {
    line = {static_cast<int>(line.left * x), static_cast<int>(line.top * y),
            static_cast<int>(std::ceil(line.width * x)),
            static_cast<int>(std::ceil(line.height * y))};
  }
  return whole;
}

// A glance at a picture: whether any of the lines read holds text the blocks would keep (see
// text_blocks), and the mean confidence of their words. Weighed by words, as a reading of the
// whole picture is, a logo or an icon taken for a line of one junk word does not outweigh the
// lines of text beside it.
struct Glance {
  bool legible = false;
  double confidence = 0.0;
};

// Reads the layout's largest lines, each on its own with a margin of half its height; none when
// cancelled.
std::optional<Glance> glance(tesseract::TessBaseAPI& api, const QImage& rgb,
                             const std::vector<LineBox>& lines,
                             const std::atomic<bool>& cancelled) {
  api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  set_picture(api, rgb);
  Glance seen;
  double total = 0;
  int words = 0;
  for (const LineBox& line : lines) {
    const int margin = line.height / 2;
    const int left = std::max(0, line.left - margin);
    const int top = std::max(0, line.top - margin);
    api.SetRectangle(left, top, std::min(rgb.width(), line.left + line.width + margin) - left,
                     std::min(rgb.height(), line.top + line.height + margin) - top);
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = &cancel_requested;
    monitor.cancel_this = const_cast<std::atomic<bool>*>(&cancelled);
    const int status = api.Recognize(&monitor);
    if (cancelled.load(std::memory_order_acquire)) return std::nullopt;
    if (status != 0) continue;
    std::unique_ptr<char[]> text(api.GetUTF8Text());
    if (text && api.MeanTextConf() / 100.0 >= kMinLineConfidence &&
        !trim_white_space(text.get()).empty()) {
      seen.legible = true;
    }
    std::unique_ptr<int[]> confidences(api.AllWordConfidences());
    for (int i = 0; confidences && confidences[i] >= 0; ++i) {
      total += std::clamp(confidences[i] / 100.0, 0.0, 1.0);
      ++words;
    }
  }
  if (words > 0) seen.confidence = total / words;
  return seen;
}

// Moves boxes found on the upright picture onto the picture as given, which lies turned
// `degrees` clockwise.
void turn_boxes(std::vector<RecognizedLine>& lines, int degrees) {
  for (RecognizedLine& line : lines) {
    const RecognizedLine upright = line;
    if (degrees == 90) {
      line.left = 1.0 - upright.top - upright.height;
      line.top = upright.left;
    } else if (degrees == 180) {
      line.left = 1.0 - upright.left - upright.width;
      line.top = 1.0 - upright.top - upright.height;
    } else if (degrees == 270) {
      line.left = upright.top;
      line.top = 1.0 - upright.left - upright.width;
    }
    if (degrees == 90 || degrees == 270) {
      line.width = upright.height;
      line.height = upright.width;
    }
  }
}

}  // namespace

LineRecognizer::LineRecognizer() = default;
LineRecognizer::~LineRecognizer() = default;

std::expected<std::unique_ptr<tesseract::TessBaseAPI>, AnalysisFailure> LineRecognizer::take(
    Kind kind) {
  {
    std::lock_guard lock(mutex_);
    if (!idle_[kind].empty()) {
      auto api = std::move(idle_[kind].back());
      idle_[kind].pop_back();
      return api;
    }
  }
  std::string folder = tessdata_folder();
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  if (kind == kText) {
    std::string languages = installed_languages(folder);
    if (languages.empty() ||
        api->Init(folder.c_str(), languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
      return std::unexpected(AnalysisFailure::failed(std::string(kRecognitionDataMissingText)));
    }
  } else {
    // The orientation model exists for the older engine only.
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::path(folder) / "osd.traineddata", error) ||
        api->Init(folder.c_str(), "osd", tesseract::OEM_TESSERACT_ONLY) != 0) {
      return std::unexpected(AnalysisFailure::failed(std::string(kRecognitionDataMissingText)));
    }
    api->SetPageSegMode(tesseract::PSM_OSD_ONLY);
  }
  // Tesseract reports its guesses (such as the resolution it assumed) on standard error.
  api->SetVariable("debug_file", "/dev/null");
  return api;
}

void LineRecognizer::give_back(Kind kind, std::unique_ptr<tesseract::TessBaseAPI> api) {
  api->Clear();
  std::lock_guard lock(mutex_);
  idle_[kind].push_back(std::move(api));
}

std::optional<int> LineRecognizer::orientation(const QImage& rgb) {
  auto api = take(kOrientation);
  if (!api) return std::nullopt;
  set_picture(**api, rgb);
  int degrees = 0;
  float confidence = 0;
  const char* script = nullptr;
  float script_confidence = 0;
  const bool found =
      (*api)->DetectOrientationScript(&degrees, &confidence, &script, &script_confidence);
  give_back(kOrientation, std::move(*api));
  if (!found || confidence < kMinOrientationConfidence) return std::nullopt;
  return degrees;
}

std::expected<std::vector<RecognizedLine>, AnalysisFailure> LineRecognizer::recognize(
    const QImage& picture, const std::atomic<bool>& cancelled) {
  if (picture.isNull() || picture.width() <= 0 || picture.height() <= 0) return {};
  auto api = take(kText);
  if (!api) return std::unexpected(api.error());
  // Recognitions run side by side, each on a thread of its own. Tesseract's OpenMP teams on top
  // of that spin against each other and against the engine's threads, and made one recognition
  // ten times slower on a busy machine; on this thread its parallel regions run serially.
  omp_set_num_threads(1);
  omp_set_max_active_levels(0);
  // Each reading below is of the whole picture in the block mode: the layout analysis splits a
  // screen's rows into the columns it guesses and reads Japanese beside English as lines running
  // down, where the block mode reads each row as it stands.
  const PictureToRead chosen = picture_to_read(**api, picture);
  const QImage& rgb = chosen.rgb;
  const Layout& layout = chosen.layout;
  // Orientation detection costs about half a reading, so it is asked, at most once, only of a
  // picture whose lines run down it, whose glance is weak, or whose reading as it lies is weak.
  std::optional<std::optional<int>> turned_by;
  auto turned = [&] {
    if (!turned_by) turned_by = orientation(rgb);
    return *turned_by && **turned_by != 0;
  };
  // The picture read upright when it lies turned, its boxes on the picture as given; none when
  // cancelled.
  auto read_turned = [&]() -> std::optional<Reading> {
    const int degrees = **turned_by;
    const QImage upright =
        rgb.transformed(QTransform().rotate(360 - degrees)).convertToFormat(QImage::Format_RGB888);
    std::optional<Reading> reading = read_lines(**api, upright, cancelled);
    if (reading) turn_boxes(reading->lines, degrees);
    return reading;
  };
  auto no_text = [&]() -> std::expected<std::vector<RecognizedLine>, AnalysisFailure> {
    give_back(kText, std::move(*api));
    if (cancelled.load(std::memory_order_acquire)) {
      return std::unexpected(AnalysisFailure::cancelled());
    }
    return {};
  };
  if (layout.largest_lines.empty() || cancelled.load(std::memory_order_acquire)) return no_text();
  bool turned_first = layout.runs_down && turned();
  if (!turned_first) {
    // A glance that reads nothing legible, or only weakly, is noise unless the picture lies
    // turned.
    const std::optional<Glance> seen = glance(**api, rgb, layout.largest_lines, cancelled);
    if (!seen) return no_text();
    if (!seen->legible || seen->confidence < kMinPictureConfidence) {
      if (!turned()) return no_text();
      turned_first = true;
    }
  }
  (*api)->SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
  std::optional<Reading> best = turned_first ? read_turned() : read_lines(**api, rgb, cancelled);
  if (best && !best->lines.empty() && best->confidence < kUprightConfidence &&
      !cancelled.load(std::memory_order_acquire)) {
    // The other reading: the picture as it lies after a weak upright one, or upright after a
    // weak one as it lies; the more confident one stands.
    std::optional<Reading> other;
    if (turned_first) {
      other = read_lines(**api, rgb, cancelled);
    } else if (turned()) {
      other = read_turned();
    }
    if (cancelled.load(std::memory_order_acquire)) {
      best.reset();
    } else if (other && other->confidence > best->confidence) {
      best = std::move(other);
    }
  }
  give_back(kText, std::move(*api));
  if (!best || cancelled.load(std::memory_order_acquire)) {
    return std::unexpected(AnalysisFailure::cancelled());
  }
  if (best->confidence < kMinPictureConfidence) return {};
  return std::move(best->lines);
}

void sort_in_reading_order(std::vector<RecognizedLine>& lines) {
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
    double a_centre = a.top + a.height / 2;
    double b_centre = b.top + b.height / 2;
    if (std::abs(a_centre - b_centre) > kReadingBand) return a_centre < b_centre;
    return a.left < b.left;
  });
}

std::vector<records::TextBlock> text_blocks(const std::vector<RecognizedLine>& lines) {
  std::size_t count = std::min(lines.size(), kMaxObservations);
  std::string document;
  bool first = true;
  for (std::size_t i = 0; i < count; ++i) {
    if (lines[i].confidence < kMinLineConfidence) continue;
    if (!first) document += '\n';
    document += trim_white_space(lines[i].text);
    first = false;
  }
  const std::vector<records::LanguageCandidate> document_candidates =
      guess_language(document).candidates;

  std::vector<records::TextBlock> blocks;
  std::map<std::string, std::uint64_t> occurrences;
  for (std::size_t i = 0; i < count; ++i) {
    const RecognizedLine& line = lines[i];
    if (line.confidence < kMinLineConfidence) continue;
    std::string text(trim_white_space(line.text));
    if (text.empty()) continue;
    std::string base = digest_prefix(text, 12);
    std::uint64_t occurrence = occurrences[base]++;
    records::TextBlock block;
    block.id = base + "-" + std::to_string(occurrence);
    block.rect = {line.left, line.top, line.width, line.height};
    block.confidence = line.confidence;
    LanguageGuess guess = guess_language(text);
    block.language = guess.language;
    block.language_evidence =
        records::LanguageEvidence{std::move(guess.candidates), document_candidates};
    block.text = std::move(text);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

TesseractTextRecognizer::TesseractTextRecognizer(std::shared_ptr<ScreenFrameImages> frames)
    : frames_(std::move(frames)) {}

void TesseractTextRecognizer::recognize(records::OcrRequest request,
                                        AnalysisCompletion<std::vector<records::TextBlock>> done) {
  std::optional<QImage> frame;
  if (!request.media_path) {
    if (frames_) frame = frames_->image(request.frame.handle, request.frame.item_id);
    if (!frame) {
      done(std::unexpected(AnalysisFailure::cancelled()));
      return;
    }
  }
  operations_.start<std::vector<records::TextBlock>>(
      request.request_id, AnalysisFailure::failed(std::string(kDuplicateRecognitionText)),
      [this, path = std::move(request.media_path), frame = std::move(frame),
       time_ns = request.frame.time_ns](
          const Operation& operation) -> AnalysisResult<std::vector<records::TextBlock>> {
        QImage picture;
        if (path) {
          // A saved video is read at the frame's time.
          auto decoded = path->ends_with(".mp4") ? decode_video_frame(*path, time_ns)
                                                 : decode_image_file(*path, std::nullopt);
          if (!decoded) {
            return std::unexpected(AnalysisFailure::failed(std::string(kNotDecodedText)));
          }
          picture = std::move(*decoded);
        } else {
          picture = *frame;
        }
        if (operation.cancelled()) return std::unexpected(AnalysisFailure::cancelled());
        auto lines = lines_.recognize(picture, operation.cancel_flag());
        if (!lines) return std::unexpected(lines.error());
        return text_blocks(*lines);
      },
      std::move(done));
}

void TesseractTextRecognizer::cancel(std::string request_id, AnalysisCompletion<void> done) {
  operations_.cancel(request_id, std::move(done));
}

}  // namespace pellix::platform::documents
