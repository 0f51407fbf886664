/*
 * Keeps the replaceable on-device services and the last reported capabilities behind one mutex.
 * Readers get copies made under the lock, so a recognizer or translator in use stays alive after
 * set_visual replaces it, and a capability list does not change under its reader. Both visual
 * slots change in one locked step.
 */
#include "inference/native_providers.h"

#include <string>
#include <utility>

namespace pellix::inference {

std::shared_ptr<engine::ForeignTextRecognizer> NativeProviders::recognizer() const {
  std::lock_guard lock(mutex_);
  return recognizer_;
}

std::shared_ptr<engine::ForeignTranslator> NativeProviders::translator() const {
  std::lock_guard lock(mutex_);
  return translator_;
}

void NativeProviders::set_visual(std::shared_ptr<engine::ForeignTextRecognizer> recognizer,
                                 std::shared_ptr<engine::ForeignTranslator> translator) {
  {
    std::lock_guard lock(mutex_);
    std::swap(recognizer_, recognizer);
    std::swap(translator_, translator);
  }
  // The previous objects go here, outside the lock: releasing one calls into the UI layer.
}

std::vector<records::AICapability> NativeProviders::capabilities() const {
  std::lock_guard lock(mutex_);
  return capabilities_;
}

std::expected<void, engine::EngineError> NativeProviders::set_capabilities(
    std::vector<records::AICapability> capabilities) {
  // The size is checked before the lock is taken or the list touched: 32 entries are stored, 33
  // are refused.
  if (capabilities.size() > kMaxCapabilities) {
    return std::unexpected(
        engine::EngineError::InvalidInput{std::string(kTooManyCapabilitiesText)});
  }
  std::lock_guard lock(mutex_);
  capabilities_ = std::move(capabilities);
  return {};
}

std::optional<records::AICapability> NativeProviders::capability(records::AIKind kind) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : capabilities_) {
    // Returns a copy, since a reference into the list could dangle after the next
    // set_capabilities.
    if (entry.kind == kind) return entry;
  }
  return std::nullopt;
}

}  // namespace pellix::inference
