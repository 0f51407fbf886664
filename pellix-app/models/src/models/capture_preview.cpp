#include "models/capture_preview.h"

namespace pellix::app {

void CapturePreview::load(const bridge::CaptureItem& item) { assign(owner_, std::optional(item.id)); }

QCoro::Task<> CapturePreview::clear(std::optional<std::string> owner) {
  if (owner && owner != owner_) co_return;
  assign(owner_, std::optional<std::string>());
}

}  // namespace pellix::app
