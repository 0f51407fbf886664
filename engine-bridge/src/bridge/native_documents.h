#pragma once

// The application's document reader (text, Markdown, images and PDFs, with on-device text
// recognition) behind the bridge's document provider protocol, so the engine reaches the real
// reader through the callback table.

#include <memory>

#include "bridge/document_adapter.h"

namespace pellix::bridge {

std::shared_ptr<ManualDocumentProvider> make_native_manual_document_provider();

}  // namespace pellix::bridge
