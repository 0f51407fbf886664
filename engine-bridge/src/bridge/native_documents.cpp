/*
 * Adapts the platform's manual document reader to the bridge's ManualDocumentProvider. Requests go
 * down with their strings moved and their kind converted by to_record; outcomes come back through
 * relay_document, which picks a from_record overload for the value and leaves failures to
 * relay_outcome. The two free functions at the end need no provider: one turns plain text into a
 * bridge document, the other recovers a failure key from message text.
 */
#include "bridge/native_documents.h"

#include <utility>

#include "bridge/native_outcome.h"
#include "platform/documents/manual_document_provider.h"

namespace pellix::bridge {
namespace {

namespace pd = pellix::platform::documents;

// Converts by number, not by name, so both enums must give each kind the same value; reordering
// one alone would silently change the kind.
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
    // The initialiser is positional, so it depends on the field order of TextBlock. Both optionals
    // start empty and are filled below only if the record has them.
    TextBlock block{b.id, b.text, {b.rect.x, b.rect.y, b.rect.width, b.rect.height}, b.confidence,
                    std::nullopt, std::nullopt};
    if (b.language) block.language = static_cast<RecognitionLanguage>(static_cast<int>(*b.language));
    if (b.language_evidence) {
      block.language_evidence = LanguageEvidence{from_record(b.language_evidence->candidates),
                                                 from_record(b.language_evidence->document_candidates)};
    }
    out.blocks.push_back(std::move(block));
  }
  return out;
}

// An absent page stays a successful, empty result rather than a failure. Dereferencing selects the
// TextDocument overload instead of calling this one again.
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

// Hands the reader's outcome to a bridge completion, converting the value and the failure.
template <class T>
auto relay_document(DocumentDone<T> done) {
  // The record's type selects the overload. For a void T, relay_outcome never calls the converter,
  // so cancel needs no from_record of its own.
  return relay_outcome<T>(std::move(done), [](const auto& record) { return from_record(record); });
}

class NativeDocuments final : public ManualDocumentProvider {
 public:
  void inspect(ManualInspectRequest request, DocumentDone<ManualInspectResult> done) override {
    reader_.inspect({std::move(request.request_id), std::move(request.path), to_record(request.kind)},
                    relay_document<ManualInspectResult>(std::move(done)));
  }
  void read_page(ManualPageRequest request,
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
  pd::NativeManualDocumentProvider reader_;
};

}  // namespace

std::shared_ptr<ManualDocumentProvider> make_native_manual_document_provider() {
  return std::make_shared<NativeDocuments>();
}

TextDocument native_text_document(std::string_view text) {
  return from_record(pd::text_document(text));
}

// Matches the English message anywhere in the text, so surrounding words do not matter. The list
// order decides ties: text holding both the invalid-file and locked-PDF messages yields
// kInvalidFileKey. The result views the key, not the caller's text.
std::optional<std::string_view> native_document_failure_key(std::string_view text) {
  for (const std::string_view key : {pd::kInvalidFileKey, pd::kLockedPdfKey, pd::kPageLimitKey,
                                     pd::kPageTreeKey, pd::kTextLimitKey, pd::kTextEncodingKey,
                                     pd::kImageLimitKey}) {
    if (text.find(pd::english_manual_text(key)) != std::string_view::npos) return key;
  }
  return std::nullopt;
}

}  // namespace pellix::bridge
