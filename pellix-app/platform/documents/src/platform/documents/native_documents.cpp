#include "platform/documents/native_documents.h"

#include <type_traits>
#include <utility>

#include "platform/documents/manual_document_provider.h"

namespace pellix::platform::documents {
namespace {

using bridge::DocumentDone;
using bridge::LanguageCandidate;
using bridge::ManualFileKind;
using bridge::ManualInspectResult;
using bridge::TextBlock;
using bridge::TextDocument;

records::ManualFileKind to_record(ManualFileKind kind) {
  return static_cast<records::ManualFileKind>(static_cast<int>(kind));
}

std::vector<LanguageCandidate> from_record(const std::vector<records::LanguageCandidate>& in) {
  std::vector<LanguageCandidate> out;
  out.reserve(in.size());
  for (const auto& c : in) out.push_back({c.language, c.confidence});
  return out;
}

TextDocument from_record(const records::TextDocument& document) {
  TextDocument out{document.id, {}};
  out.blocks.reserve(document.blocks.size());
  for (const auto& b : document.blocks) {
    TextBlock block{b.id,         b.text,       {b.rect.x, b.rect.y, b.rect.width, b.rect.height},
                    b.confidence, std::nullopt, std::nullopt};
    if (b.language) {
      block.language = static_cast<bridge::RecognitionLanguage>(static_cast<int>(*b.language));
    }
    if (b.language_evidence) {
      block.language_evidence =
          bridge::LanguageEvidence{from_record(b.language_evidence->candidates),
                                   from_record(b.language_evidence->document_candidates)};
    }
    out.blocks.push_back(std::move(block));
  }
  return out;
}

std::optional<TextDocument> from_record(const std::optional<records::TextDocument>& page) {
  if (!page) return std::nullopt;
  return from_record(*page);
}

ManualInspectResult from_record(const records::ManualInspectResult& result) {
  ManualInspectResult out;
  out.pages.reserve(result.pages.size());
  for (const auto& page : result.pages) out.pages.push_back(from_record(page));
  return out;
}

// Hands the reader's outcome to a bridge completion, converting the value.
template <class T>
auto relay_document(DocumentDone<T> done) {
  return [done = std::move(done)](auto outcome) mutable {
    if (!outcome) {
      done(std::unexpected(std::move(outcome.error())));
    } else if constexpr (std::is_void_v<T>) {
      done({});
    } else {
      done(from_record(*outcome));
    }
  };
}

class NativeDocuments final : public bridge::ManualDocumentProvider {
 public:
  void inspect(bridge::ManualInspectRequest request,
               DocumentDone<ManualInspectResult> done) override {
    reader_.inspect(
        {std::move(request.request_id), std::move(request.path), to_record(request.kind)},
        relay_document<ManualInspectResult>(std::move(done)));
  }
  void read_page(bridge::ManualPageRequest request,
                 DocumentDone<std::optional<TextDocument>> done) override {
    records::ManualPageRequest r;
    r.request_id = std::move(request.request_id);
    r.path = std::move(request.path);
    r.kind = to_record(request.kind);
    r.page = request.page;
    r.recognize = request.recognize;
    r.output_path = std::move(request.output_path);
    r.maximum_bytes = request.maximum_bytes;
    r.max_dimension = request.max_dimension;
    reader_.read_page(std::move(r), relay_document<std::optional<TextDocument>>(std::move(done)));
  }
  void cancel(std::string request_id, DocumentDone<void> done) override {
    reader_.cancel(std::move(request_id), relay_document<void>(std::move(done)));
  }

 private:
  NativeManualDocumentProvider reader_;
};

}  // namespace

std::shared_ptr<bridge::ManualDocumentProvider> make_native_manual_document_provider() {
  return std::make_shared<NativeDocuments>();
}

TextDocument native_text_document(std::string_view text) {
  return from_record(text_document(text));
}

std::optional<std::string_view> native_document_failure_key(std::string_view text) {
  for (const std::string_view key : {kInvalidFileKey, kLockedPdfKey, kPageLimitKey, kPageTreeKey,
                                     kTextLimitKey, kTextEncodingKey, kImageLimitKey}) {
    if (text.find(english_manual_text(key)) != std::string_view::npos) return key;
  }
  return std::nullopt;
}

}  // namespace pellix::platform::documents
