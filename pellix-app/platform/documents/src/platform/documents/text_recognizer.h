#pragma once

#include <QImage>
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/documents/operation_table.h"
#include "platform/documents/screen_frame_images.h"
#include "records/capture_records.h"
#include "records/text_records.h"

namespace tesseract {
class TessBaseAPI;
}

namespace pellix::platform::documents {

inline constexpr std::string_view kDuplicateRecognitionText = "Duplicate recognition request";
inline constexpr std::string_view kRecognitionDataMissingText =
    "Text recognition data is not installed";
inline constexpr std::size_t kMaxObservations = 2000;
inline constexpr double kMinLineConfidence = 0.3;
// Tesseract's mean word confidence over a whole picture. Upright text on our test pictures reads
// at 0.89 to 0.93; turned text read as it lies at 0.44 to 0.69, noise at 0.15 to 0.20. Below
// the first the picture's orientation is looked for; below the second nothing it read is kept,
// and a glance at a few of its lines that weak reads it only if it lies turned.
inline constexpr double kUprightConfidence = 0.8;
inline constexpr double kMinPictureConfidence = 0.6;

// One line the recognizer found: its text as recognized, the confidence (0 to 1) and its box as
// fractions of the picture, origin at the top left.
struct RecognizedLine {
  std::string text;
  double confidence = 0.0;
  double left = 0.0;
  double top = 0.0;
  double width = 0.0;
  double height = 0.0;
};

// Tesseract with Japanese and English, in that order, over the languages installed. Engines are
// costly to start, so finished ones wait in a pool for the next picture; each runs one picture
// at a time. A picture is read once as one block of text, after its page layout and a glance at
// its largest lines say it holds text and which way up; a picture read with low confidence is
// turned upright by Tesseract's orientation detection and read again; one still read with low
// confidence gives no lines rather than junk. A picture larger than a screen whose print is all
// large (a page drawn for recognition) is read at half its size.
class LineRecognizer {
 public:
  LineRecognizer();
  ~LineRecognizer();
  LineRecognizer(const LineRecognizer&) = delete;
  LineRecognizer& operator=(const LineRecognizer&) = delete;

  // The lines of the picture in reading order, their boxes on the picture as given. A raised
  // `cancelled` stops the recognition early and answers cancelled.
  std::expected<std::vector<RecognizedLine>, AnalysisFailure> recognize(
      const QImage& picture, const std::atomic<bool>& cancelled);

 private:
  enum Kind : std::size_t { kText, kOrientation };
  std::expected<std::unique_ptr<tesseract::TessBaseAPI>, AnalysisFailure> take(Kind kind);
  void give_back(Kind kind, std::unique_ptr<tesseract::TessBaseAPI> api);
  // Degrees the picture is turned clockwise from upright; none when Tesseract cannot tell.
  std::optional<int> orientation(const QImage& rgb);

  std::mutex mutex_;
  std::vector<std::unique_ptr<tesseract::TessBaseAPI>> idle_[2];  // guarded by mutex_
};

// Top to bottom in bands of 0.015 of the picture's height between line centres, left to right
// within a band; a stable sort keeps equal lines in the recognizer's order.
void sort_in_reading_order(std::vector<RecognizedLine>& lines);

// The blocks of one recognition: the first 2000 lines, each with a confidence of at least 0.3
// and a text left after trimming white space; ids from the SHA-256 of the text and the text's
// occurrence within the recognition; languages guessed per block and for the whole text.
std::vector<records::TextBlock> text_blocks(const std::vector<RecognizedLine>& lines);

// The text recognizer the engine reaches through native_visual.h: a screen frame from the frame
// store, or a picture file.
class TesseractTextRecognizer {
 public:
  // Without a frame store every frame counts as gone.
  explicit TesseractTextRecognizer(std::shared_ptr<ScreenFrameImages> frames = nullptr);

  void recognize(records::OcrRequest request,
                 AnalysisCompletion<std::vector<records::TextBlock>> done);
  void cancel(std::string request_id, AnalysisCompletion<void> done);

 private:
  std::shared_ptr<ScreenFrameImages> frames_;
  LineRecognizer lines_;
  // Declared last: its destructor waits for running recognitions, which use the members above.
  OperationTable operations_;
};

}  // namespace pellix::platform::documents
