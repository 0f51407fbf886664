#pragma once

// The application's document reader (text, Markdown, images and PDFs, with on-device text
// recognition) as the engine client installs it, so the engine reaches the real reader through
// the callback table.

#include <memory>
#include <optional>
#include <string_view>

#include "bridge/document_adapter.h"

namespace pellix::platform::documents {

std::shared_ptr<bridge::ManualDocumentProvider> make_native_manual_document_provider();

// A typed text as the reader stores it: one block per line, each with its detected language;
// the blocks' texts join back to `text` exactly.
bridge::TextDocument native_text_document(std::string_view text);
// The headline key of a failure text of the reader ("manual.lockedPdf", ...), or none.
std::optional<std::string_view> native_document_failure_key(std::string_view text);

}  // namespace pellix::platform::documents
