#include "platform/documents/manual_document_provider.h"

#include <poppler-qt6.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <sched.h>

#include <QByteArray>
#include <QColor>
#include <QString>
#include <QStringDecoder>
#include <QStringView>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/documents/language_guess.h"
#include "platform/documents/picture.h"
#include "records/utf8.h"

namespace pellix::platform::documents {
namespace {

constexpr std::string_view kLineIdPrefix = "line-";
// Larger files are left to Poppler to read as it needs them: rendering one page of a long scan
// reads a small part of it.
constexpr std::uint64_t kPdfInMemoryLimit = std::uint64_t{32} << 20;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Poppler reports every oddity of a damaged file on standard error; the failure is ours to say.
// Both bindings are quietened: whichever opens a document first installs its own reporter in
// the library they share.
void quiet_poppler() {
  static std::once_flag once;
  std::call_once(once, [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    Poppler::setDebugErrorFunction([](const QString&, const QVariant&) {}, QVariant());
  });
}

// Poppler asks this every few drawing operators, so a page of many shapes stops at once; the
// payload is the address of the operation's cancel flag, which outlives the drawing.
bool drawing_cancelled(const QVariant& flag) {
  return reinterpret_cast<const std::atomic<bool>*>(flag.value<quintptr>())
      ->load(std::memory_order_acquire);
}

// Poppler's own `to_utf8` opens an iconv converter for every call, which cost a 500-page
// document as much as a tenth of its language guesses. The text is valid UTF-16, made by Poppler
// from UTF-8, so Qt's conversion gives the same bytes (a leading U+FEFF kept as the character it
// is, as iconv keeps it).
std::string utf8_of(const poppler::ustring& text) {
  static_assert(sizeof(poppler::ustring::value_type) == sizeof(char16_t));
  const QByteArray bytes = QStringView(reinterpret_cast<const char16_t*>(text.data()),
                                       static_cast<qsizetype>(text.size()))
                               .toUtf8();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Poppler ends every page's text with a line break and a form feed, and a file can hold other
// control characters; each would stand as a text block of its own. A page's text keeps line
// breaks and tabs only, and ends with its last line.
std::string page_text(const poppler::page& page) {
  std::string text = utf8_of(page.text());
  std::erase_if(
      text, [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t'; });
  while (text.ends_with('\n')) text.pop_back();
  return text;
}

// UTF-16 by its byte-order mark, otherwise UTF-8; none when the bytes do not decode.
std::optional<std::string> decode_text(std::string_view bytes) {
  std::string text;
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    QStringDecoder decoder(bytes.starts_with("\xFF\xFE") ? QStringConverter::Utf16LE
                                                         : QStringConverter::Utf16BE);
    QString decoded =
        decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    // Qt's decoder keeps a last odd byte for more input that never comes, and passes a half of a
    // surrogate pair through, which UTF-8 then writes as "?": either would alter the text.
    if (decoder.hasError() || bytes.size() % 2 != 0 || !QStringView(decoded).isValidUtf16()) {
      return std::nullopt;
    }
    text = decoded.toStdString();
  } else {
    if (!records::is_valid_utf8(bytes)) return std::nullopt;
    text = std::string(bytes);
  }
  if (text.starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
  return text;
}

// Past 4 readers a long document gains little, and a recording may be running beside it.
constexpr int kPdfMostReaders = 4;
// A reader of its own costs a second parse of the file: worth it from this many pages on.
constexpr int kPdfPagesPerReader = 32;

// The processors this thread may run on, up to `most`: a process held to one core reads on one.
int processors_for_pdf_readers(int most) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::clamp(CPU_COUNT(&set), 1, most);
}

// Runs `read(reader)` for readers 0 to `readers` - 1, reader 0 on the calling thread, and
// returns when all have ended. A thread that cannot be started leaves its share to the others.
void on_pdf_readers(int readers, const std::function<void(int reader)>& read) {
  std::vector<std::jthread> threads;
  for (int reader = 1; reader < readers; ++reader) {
    try {
      threads.emplace_back(read, reader);
    } catch (const std::system_error&) {
      break;
    }
  }
  read(0);
}

}  // namespace

std::string english_manual_text(std::string_view key) {
  if (key == kInvalidFileKey) return "The file cannot be read as a document or image.";
  if (key == kLockedPdfKey) return "The PDF is locked with a password.";
  if (key == kPageLimitKey) return "A document must have 1 to 500 pages.";
  if (key == kPageTreeKey) return "The file's page tree is damaged.";
  if (key == kTextLimitKey) return "The text is longer than 4,194,304 bytes.";
  if (key == kTextEncodingKey) return "The text is neither UTF-8 nor UTF-16.";
  if (key == kImageLimitKey) return "The page image does not fit its size limit.";
  return std::string(key);
}

records::TextDocument text_document(std::string_view text) {
  LanguageGuess whole = guess_language(text);
  const std::vector<records::LanguageCandidate> document_candidates = whole.candidates;
  // A text of one line is that line: its guess is the one just made.
  const bool one_line = text.find('\n') == std::string_view::npos;
  records::TextDocument document;
  document.blocks.reserve(static_cast<std::size_t>(std::ranges::count(text, '\n')) + 1);
  std::size_t start = 0;
  for (std::size_t index = 0;; ++index) {
    std::size_t end = text.find('\n', start);
    bool last = end == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
    records::TextBlock block;
    block.id = std::string(kLineIdPrefix) + std::to_string(index);
    block.text = std::string(line);
    if (!last) block.text += '\n';
    block.confidence = 1.0;
    LanguageGuess guess = one_line ? std::move(whole) : guess_language(line);
    block.language = guess.language;
    block.language_evidence =
        records::LanguageEvidence{std::move(guess.candidates), document_candidates};
    document.blocks.push_back(std::move(block));
    if (last) break;
    start = end + 1;
  }
  return document;
}

std::expected<PdfFile, AnalysisFailure> open_pdf_document(const std::string& path,
                                                          const ManualTextLookup& texts) {
  auto fail = [&](std::string_view key) {
    return std::unexpected(AnalysisFailure::failed(texts(key)));
  };
  quiet_poppler();
  auto file = RegularFile::open(path);
  if (!file) return fail(kInvalidFileKey);
  // Read through the descriptor: the file checked above is the one Poppler reads. Given a file by
  // name, Poppler reads it 256 bytes at a time with a system call each, so a file that fits in
  // memory is read whole first.
  PdfFile pdf;
  if (file->size() <= kPdfInMemoryLimit) {
    auto read = file->read_up_to(kPdfInMemoryLimit);
    if (!read) return fail(kInvalidFileKey);
    // A file that grew past the limit since it was measured is read by name after all.
    if (read->size() <= kPdfInMemoryLimit) {
      pdf.bytes = std::make_shared<const std::string>(std::move(*read));
    }
  }
  if (pdf.bytes) {
    pdf.document.reset(poppler::document::load_from_raw_data(pdf.bytes->data(),
                                                             static_cast<int>(pdf.bytes->size())));
  } else {
    pdf.document.reset(poppler::document::load_from_file(file->proc_path()));
    pdf.file = std::move(*file);
  }
  if (!pdf.document) return fail(kInvalidFileKey);
  poppler::document& document = *pdf.document;
  if (document.is_locked()) return fail(kLockedPdfKey);
  // Poppler counts no pages when the count the file claims is not a number, not positive or
  // larger than the file has objects for (a one-page file claiming a million pages).
  const int pages = document.pages();
  if (pages <= 0) return fail(kPageTreeKey);
  if (pages > kManualMaxPages) {
    // Loading the last page walks the whole tree: only a tree that holds every page it claims
    // is a document that is too long.
    std::unique_ptr<poppler::page> last(document.create_page(pages - 1));
    return fail(last ? kPageLimitKey : kPageTreeKey);
  }
  return pdf;
}

std::expected<QImage, AnalysisFailure> render_pdf_page(const PdfFile& pdf,
                                                       std::uint32_t page_number, int side,
                                                       const std::atomic<bool>& cancelled,
                                                       const ManualTextLookup& texts) {
  auto invalid = [&] { return std::unexpected(AnalysisFailure::failed(texts(kInvalidFileKey))); };
  const poppler::document& document = *pdf.document;
  if (page_number == 0 || page_number > static_cast<std::uint32_t>(document.pages())) {
    return invalid();
  }
  // The count said the page is there; a tree without it is damaged.
  std::unique_ptr<poppler::page> page(document.create_page(static_cast<int>(page_number - 1)));
  if (!page) return std::unexpected(AnalysisFailure::failed(texts(kPageTreeKey)));
  poppler::rectf box = page->page_rect(poppler::crop_box);
  double width = box.width();
  double height = box.height();
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) {
    return invalid();
  }
  double scale = side / std::max(width, height);
  int pixel_width = std::max(1, static_cast<int>(std::ceil(scale * width)));
  int pixel_height = std::max(1, static_cast<int>(std::ceil(scale * height)));
  poppler::page::orientation_enum orientation = page->orientation();
  if (orientation == poppler::page::landscape || orientation == poppler::page::seascape) {
    std::swap(pixel_width, pixel_height);
  }
  // The page is drawn by the Qt binding: poppler-cpp's renderer never asks whether to stop, and
  // one page of large shapes keeps it drawing for minutes after a cancel or a quit. The second
  // document reads the same bytes, or the same descriptor, as the first.
  std::unique_ptr<Poppler::Document> drawn;
  if (pdf.bytes) {
    drawn = Poppler::Document::loadFromData(
        QByteArray::fromRawData(pdf.bytes->data(), static_cast<qsizetype>(pdf.bytes->size())));
  } else if (pdf.file) {
    drawn = Poppler::Document::load(QString::fromStdString(pdf.file->proc_path()));
  }
  if (!drawn || drawn->isLocked()) return invalid();
  drawn->setRenderHint(Poppler::Document::Antialiasing);
  drawn->setRenderHint(Poppler::Document::TextAntialiasing);
  drawn->setPaperColor(Qt::white);
  std::unique_ptr<Poppler::Page> drawn_page = drawn->page(static_cast<int>(page_number - 1));
  if (!drawn_page) return std::unexpected(AnalysisFailure::failed(texts(kPageTreeKey)));
  const QImage image = drawn_page->renderToImage(
      72.0 * scale, 72.0 * scale, 0, 0, pixel_width, pixel_height, Poppler::Page::Rotate0, nullptr,
      nullptr, drawing_cancelled, QVariant::fromValue(reinterpret_cast<quintptr>(&cancelled)));
  // A drawing given up on comes back empty, and one that ended just as the flag rose is not
  // wanted either.
  if (cancelled.load(std::memory_order_acquire)) {
    return std::unexpected(AnalysisFailure::cancelled());
  }
  if (image.isNull() || image.width() <= 0 || image.height() <= 0) return invalid();
  QImage owned = image.convertToFormat(QImage::Format_RGB32);
  if (owned.isNull()) return invalid();
  return owned;
}

NativeManualDocumentProvider::NativeManualDocumentProvider(
    std::shared_ptr<LineRecognizer> recognizer, ManualTextLookup texts)
    : recognizer_(recognizer ? std::move(recognizer) : std::make_shared<LineRecognizer>()),
      texts_(texts ? std::move(texts) : ManualTextLookup(english_manual_text)) {}

AnalysisFailure NativeManualDocumentProvider::failure(std::string_view key) const {
  return AnalysisFailure::failed(texts_(key));
}

void NativeManualDocumentProvider::inspect(records::ManualInspectRequest request,
                                           AnalysisCompletion<records::ManualInspectResult> done) {
  std::string id = request.request_id;
  operations_.start<records::ManualInspectResult>(
      id, AnalysisFailure::failed(std::string(kDuplicateDocumentText)),
      [this, request = std::move(request)](const Operation& operation) {
        return inspect_file(request, operation);
      },
      std::move(done));
}

void NativeManualDocumentProvider::read_page(
    records::ManualPageRequest request,
    AnalysisCompletion<std::optional<records::TextDocument>> done) {
  std::string id = request.request_id;
  operations_.start<std::optional<records::TextDocument>>(
      id, AnalysisFailure::failed(std::string(kDuplicateDocumentText)),
      [this, request = std::move(request)](const Operation& operation) {
        return read(request, operation);
      },
      std::move(done));
}

void NativeManualDocumentProvider::cancel(std::string request_id, AnalysisCompletion<void> done) {
  operations_.cancel(request_id, std::move(done));
}

AnalysisResult<std::string> NativeManualDocumentProvider::recognized_text(
    const QImage& picture, const Operation& operation) const {
  auto lines = recognizer_->recognize(picture, operation.cancel_flag());
  if (!lines) return std::unexpected(lines.error());
  if (operation.cancelled()) return std::unexpected(AnalysisFailure::cancelled());
  std::string text;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    if (i > 0) text += '\n';
    std::string_view line = (*lines)[i].text;
    // The engine ends every line it reports with a line break of its own.
    while (line.ends_with('\n')) line.remove_suffix(1);
    text += line;
    if (text.size() > kManualTextLimit) return std::unexpected(failure(kTextLimitKey));
  }
  return text;
}

AnalysisResult<records::ManualInspectResult> NativeManualDocumentProvider::inspect_file(
    const records::ManualInspectRequest& request, const Operation& operation) const {
  records::ManualInspectResult result;
  switch (request.kind) {
    case records::ManualFileKind::text:
    case records::ManualFileKind::markdown: {
      auto file = RegularFile::open(request.path);
      if (!file) return std::unexpected(AnalysisFailure::failed(errno_text(file.error())));
      // Refused before anything is decoded: the size alone says the text is too long.
      if (file->size() > kManualTextLimit) return std::unexpected(failure(kTextLimitKey));
      auto bytes = file->read_up_to(kManualTextLimit);
      if (!bytes) return std::unexpected(AnalysisFailure::failed(errno_text(bytes.error())));
      if (bytes->size() > kManualTextLimit) return std::unexpected(failure(kTextLimitKey));
      std::optional<std::string> text = decode_text(*bytes);
      if (!text) return std::unexpected(failure(kTextEncodingKey));
      // The limit is the text's in UTF-8, which UTF-16 of Japanese makes half as long again.
      if (text->size() > kManualTextLimit) return std::unexpected(failure(kTextLimitKey));
      result.pages.emplace_back(text_document(*text));
      return result;
    }
    case records::ManualFileKind::image: {
      auto picture = decode_image_file(request.path, kDefaultPageSide);
      if (!picture) return std::unexpected(failure(kInvalidFileKey));
      // The picture's text is read now, so the editor shows it as it shows a PDF's. A reading
      // that found nothing legible is a page without text, stored as read: left unread, it
      // would say "not read yet" for ever. Only a recognizer that could not run (no language
      // data) leaves the page unread, for the analysis to read from the picture itself.
      auto text = recognized_text(*picture, operation);
      if (!text && text.error().kind == AnalysisFailure::Kind::cancelled) {
        return std::unexpected(text.error());
      }
      if (!text) {
        result.pages.emplace_back(std::nullopt);
      } else if (trim_white_space(*text).empty()) {
        result.pages.emplace_back(records::TextDocument{});
      } else {
        result.pages.emplace_back(text_document(*text));
      }
      return result;
    }
    case records::ManualFileKind::pdf: {
      auto pdf = open_pdf_document(request.path, texts_);
      if (!pdf) return std::unexpected(pdf.error());
      return pdf_pages(*pdf, operation);
    }
  }
  return std::unexpected(failure(kInvalidFileKey));
}

AnalysisResult<records::ManualInspectResult> NativeManualDocumentProvider::pdf_pages(
    PdfFile& pdf, const Operation& operation) const {
  const int pages = pdf.document->pages();
  // A file read by name has no bytes for more documents to read; a short one is not worth
  // opening again.
  const int workers = pdf.bytes ? std::clamp(pages / kPdfPagesPerReader, 1,
                                             processors_for_pdf_readers(kPdfMostReaders))
                                : 1;
  // Every page's text first, then their blocks: a file refused at its last page costs no
  // guesses. Each reader takes the next page nobody has taken, on a document of its own: a
  // Poppler document is read by one thread at a time. The texts together stay within the text
  // limit: the readers stop once what they read passes it, and no reader goes beyond a page
  // found missing, which is where the answer is settled at the latest.
  std::vector<std::optional<std::string>> texts(static_cast<std::size_t>(pages));
  std::atomic<int> next_page{0};
  std::atomic<int> first_missing{pages};
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> enough{false};
  on_pdf_readers(workers, [&](int reader) {
    std::unique_ptr<poppler::document> own;
    const poppler::document* document = pdf.document.get();
    if (reader > 0) {
      own.reset(poppler::document::load_from_raw_data(pdf.bytes->data(),
                                                      static_cast<int>(pdf.bytes->size())));
      if (!own) return;  // the others take its pages
      document = own.get();
    }
    while (!enough.load(std::memory_order_relaxed) && !operation.cancelled()) {
      const int index = next_page.fetch_add(1, std::memory_order_relaxed);
      if (index >= pages || index > first_missing.load(std::memory_order_relaxed)) return;
      std::unique_ptr<poppler::page> page(document->create_page(index));
      if (!page) {
        // The lowest missing page is kept; a failed exchange has loaded the newer one.
        for (int seen = first_missing.load(); index < seen;) {
          if (first_missing.compare_exchange_weak(seen, index)) break;
        }
        continue;
      }
      std::string text = page_text(*page);
      if (total.fetch_add(text.size()) + text.size() > kManualTextLimit) enough = true;
      texts[static_cast<std::size_t>(index)] = std::move(text);
    }
  });
  // The answer is the first page's, in order, that is missing or brings the texts past the
  // limit, as when the pages are read one after another; a page the readers left is read here.
  std::uint64_t length = 0;
  for (int index = 0; index < pages; ++index) {
    if (operation.cancelled()) return std::unexpected(AnalysisFailure::cancelled());
    std::optional<std::string>& text = texts[static_cast<std::size_t>(index)];
    if (!text) {
      std::unique_ptr<poppler::page> page(pdf.document->create_page(index));
      if (!page) return std::unexpected(failure(kPageTreeKey));
      text = page_text(*page);
    }
    length += text->size();
    if (length > kManualTextLimit) return std::unexpected(failure(kTextLimitKey));
  }
  pdf.document.reset();
  pdf.bytes.reset();
  // The language guesses of one page stand apart from every other page's.
  records::ManualInspectResult result;
  result.pages.resize(texts.size());
  std::atomic<std::size_t> next_text{0};
  on_pdf_readers(workers, [&](int) {
    for (std::size_t index;
         !operation.cancelled() &&
         (index = next_text.fetch_add(1, std::memory_order_relaxed)) < texts.size();) {
      if (!trim_white_space(*texts[index]).empty()) {
        result.pages[index] = text_document(*texts[index]);
      }
    }
  });
  if (operation.cancelled()) return std::unexpected(AnalysisFailure::cancelled());
  return result;
}

AnalysisResult<std::optional<records::TextDocument>> NativeManualDocumentProvider::read(
    const records::ManualPageRequest& request, const Operation& operation) const {
  int side =
      !request.max_dimension ? kDefaultPageSide
      : *request.max_dimension == 0
          ? 1
          : static_cast<int>(std::min<std::uint32_t>(*request.max_dimension, kLargestPageSide));
  QImage picture;
  switch (request.kind) {
    case records::ManualFileKind::image: {
      auto decoded = decode_image_file(request.path, side);
      if (!decoded) return std::unexpected(failure(kInvalidFileKey));
      picture = std::move(*decoded);
      break;
    }
    case records::ManualFileKind::pdf: {
      auto document = open_pdf_document(request.path, texts_);
      if (!document) return std::unexpected(document.error());
      auto rendered =
          render_pdf_page(*document, request.page, side, operation.cancel_flag(), texts_);
      if (!rendered) return std::unexpected(rendered.error());
      picture = std::move(*rendered);
      break;
    }
    case records::ManualFileKind::text:
    case records::ManualFileKind::markdown:
      return std::unexpected(failure(kInvalidFileKey));
  }
  if (operation.cancelled()) return std::unexpected(AnalysisFailure::cancelled());

  std::optional<records::TextDocument> document;
  if (request.recognize) {
    auto recognized = recognized_text(picture, operation);
    if (!recognized) return std::unexpected(recognized.error());
    document = text_document(*recognized);
  }
  if (!request.output_path) return document;

  auto png = png_data(picture);
  if (!png) return std::unexpected(png.error());
  while (png->size() > request.maximum_bytes) {
    if (longer_side(picture) <= kSmallestShrunkSide)
      return std::unexpected(failure(kImageLimitKey));
    if (operation.cancelled()) return std::unexpected(AnalysisFailure::cancelled());
    auto resized = resize_image(
        picture, std::max(kSmallestShrunkSide, static_cast<int>(0.75 * longer_side(picture))));
    if (!resized) return std::unexpected(resized.error());
    picture = std::move(*resized);
    png = png_data(picture);
    if (!png) return std::unexpected(png.error());
  }
  if (operation.cancelled()) return std::unexpected(AnalysisFailure::cancelled());
  auto written = write_file_atomically(*request.output_path, *png);
  if (!written) return std::unexpected(AnalysisFailure::failed(written.error()));
  return document;
}

}  // namespace pellix::platform::documents
