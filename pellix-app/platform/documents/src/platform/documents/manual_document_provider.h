#pragma once

#include <QImage>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/documents/model_image_provider.h"
#include "platform/documents/operation_table.h"
#include "platform/documents/picture.h"
#include "platform/documents/text_recognizer.h"
#include "records/manual_records.h"

namespace poppler {
class document;
}

namespace pellix::platform::documents {

// The keys of the failures the user sees; the provider's text lookup turns them into texts.
inline constexpr std::string_view kInvalidFileKey = "manual.invalidFile";
inline constexpr std::string_view kLockedPdfKey = "manual.lockedPdf";
inline constexpr std::string_view kPageLimitKey = "manual.pageLimit";
inline constexpr std::string_view kPageTreeKey = "manual.damagedPageTree";
inline constexpr std::string_view kTextLimitKey = "manual.textLimit";
inline constexpr std::string_view kTextEncodingKey = "manual.textEncoding";
inline constexpr std::string_view kImageLimitKey = "manual.imageLimit";
inline constexpr std::string_view kDuplicateDocumentText = "Duplicate document request";

inline constexpr std::uint64_t kManualTextLimit = 4'194'304;
inline constexpr int kManualMaxPages = 500;
inline constexpr int kInspectThumbnailSize = 128;
inline constexpr int kDefaultPageSide = 3072;
inline constexpr int kLargestPageSide = 4096;

// Turns a failure key into the text the user reads (the application's string table).
using ManualTextLookup = std::function<std::string(std::string_view key)>;
// The English texts, for a caller without string tables.
std::string english_manual_text(std::string_view key);

// Plain text as a document of one block per line ("line-0", "line-1", ...): each line keeps its
// line break but the last, so joining the blocks gives the text back.
records::TextDocument text_document(std::string_view text);

// An opened PDF of 1 to 500 pages that asks for no password. A file that fits in memory is read
// whole and the document reads its bytes in place, so that further documents can read the same
// bytes on other threads; a larger file is read by name and has no bytes, only the descriptor
// checked at opening, through which a further document reads that very file.
struct PdfFile {
  std::shared_ptr<const std::string> bytes;  // outlives the document, which reads them
  std::optional<RegularFile> file;           // without bytes
  std::unique_ptr<poppler::document> document;
};

// A file whose page tree does not hold the pages it claims is refused as damaged, not as too long.
std::expected<PdfFile, AnalysisFailure> open_pdf_document(const std::string& path,
                                                          const ManualTextLookup& texts);

// The page drawn on white at `side` pixels on its longer side, its own rotation applied. The
// drawing asks `cancelled` as it goes and gives up, cancelled, once it is raised.
std::expected<QImage, AnalysisFailure> render_pdf_page(const PdfFile& pdf,
                                                       std::uint32_t page_number, int side,
                                                       const std::atomic<bool>& cancelled,
                                                       const ManualTextLookup& texts);

// Reads the files attached to manual inputs: the pages of text, Markdown, image and PDF files,
// and single pages of images and PDFs again, recognized and as pictures within a byte budget.
class NativeManualDocumentProvider {
 public:
  explicit NativeManualDocumentProvider(std::shared_ptr<LineRecognizer> recognizer = nullptr,
                                        ManualTextLookup texts = english_manual_text);

  void inspect(records::ManualInspectRequest request,
               AnalysisCompletion<records::ManualInspectResult> done);
  void read_page(records::ManualPageRequest request,
                 AnalysisCompletion<std::optional<records::TextDocument>> done);
  void cancel(std::string request_id, AnalysisCompletion<void> done);

 private:
  AnalysisResult<records::ManualInspectResult> inspect_file(
      const records::ManualInspectRequest& request, const Operation& operation) const;
  AnalysisResult<std::optional<records::TextDocument>> read(
      const records::ManualPageRequest& request, const Operation& operation) const;
  // The pages of an opened PDF, read on as many threads as it is worth; the document is closed
  // before the language guesses.
  AnalysisResult<records::ManualInspectResult> pdf_pages(PdfFile& pdf,
                                                         const Operation& operation) const;
  AnalysisFailure failure(std::string_view key) const;
  // The picture's lines as one text, or a failure of the recognizer (cancelled included).
  AnalysisResult<std::string> recognized_text(const QImage& picture,
                                              const Operation& operation) const;

  std::shared_ptr<LineRecognizer> recognizer_;
  ManualTextLookup texts_;
  OperationTable operations_;
};

}  // namespace pellix::platform::documents
