/*
 * Puts NativeManualDocumentProvider behind the bridge's document interface. Each request is
 * rebuilt as one of the reader's records, its strings moved along, and the completion is wrapped
 * by relay_document, which turns the record that comes back into the bridge's type or hands the
 * error on unchanged. The adapter holds no state besides the reader and starts no thread of its
 * own. Two free functions work without a request: one builds a document from typed text, the other
 * finds the key belonging to a failure text.
 */
#include "platform/documents/native_documents.h"

#include <type_traits>
#include <utility>

#include "platform/documents/manual_document_provider.h"

namespace pellix::platform::documents {
namespace {

using bridge::DocumentDone;
using bridge::ManualFileKind;
using bridge::ManualInspectResult;
using bridge::TextDocument;

records::ManualFileKind to_record(ManualFileKind kind) {
  // The cast goes through the number, so both enumerations must give a kind the same value;
  // reordering one side alone would still compile and select another kind.
  return static_cast<records::ManualFileKind>(static_cast<int>(kind));
}

std::optional<TextDocument> from_record(std::optional<records::TextDocument>&& page) {
  // An absent page is a valid answer, not an error, and it keeps its position in the list inspect
  // returns.
  if (!page) return std::nullopt;
  return bridge::text_document_from(std::move(*page));
}

ManualInspectResult from_record(records::ManualInspectResult&& result) {
  ManualInspectResult out;
  out.pages.reserve(result.pages.size());
  for (auto& page : result.pages) out.pages.push_back(from_record(std::move(page)));
  return out;
}

// Hands the reader's outcome to a bridge completion, converting the value.
template <class T>
auto relay_document(DocumentDone<T> done) {
  // The outcome's type is left open because the reader's record differs from T; it then picks the
  // matching from_record.
  return [done = std::move(done)](auto outcome) mutable {
    if (!outcome) {
      done(std::unexpected(std::move(outcome.error())));
    } else if constexpr (std::is_void_v<T>) {
      done({});
    } else {
      done(from_record(std::move(*outcome)));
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
  return bridge::text_document_from(text_document(text));
}

std::optional<std::string_view> native_document_failure_key(std::string_view text) {
  for (const std::string_view key : {kInvalidFileKey, kLockedPdfKey, kPageLimitKey, kPageTreeKey,
                                     kTextLimitKey, kTextEncodingKey, kImageLimitKey}) {
    // A substring search, so a message wrapped in other words still matches; if several occur, the
    // earliest key in the list wins.
    if (text.find(english_manual_text(key)) != std::string_view::npos) return key;
  }
  return std::nullopt;
}

}  // namespace pellix::platform::documents
