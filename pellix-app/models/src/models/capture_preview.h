#pragma once

// The preview of one capture item in the screen section: which owner it shows or is loading.
// Reading the image itself joins with the screen section; the shell only decides when a preview
// is loaded and when it is cleared.

#include <optional>
#include <string>

#include <QCoro/QCoroTask>

#include "bridge/capture_records.h"
#include "models/observed_model.h"

namespace pellix::app {

class CapturePreview : public ObservedModel {
  Q_OBJECT

 public:
  using ObservedModel::ObservedModel;

  // The owner shown or being loaded.
  const std::optional<std::string>& owner() const { return owner_; }
  void load(const bridge::CaptureItem& item);
  // With no owner, or the owner shown, the preview empties; another owner leaves it alone.
  QCoro::Task<> clear(std::optional<std::string> owner = std::nullopt);

 private:
  std::optional<std::string> owner_;
};

}  // namespace pellix::app
