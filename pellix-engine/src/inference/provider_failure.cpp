/*
 * Compares a stored error with the full display texts of four setup failures, built once on first
 * use; the match is exact, so a prefix or bare code fails.
 */
#include "inference/provider_failure.h"

#include <array>

namespace pellix::inference {

bool is_setup_error(std::string_view error_text) {
  static const std::array<std::string, 4> kSetupTexts = {
      AnalysisError::authentication_required().text(),
      unavailable(kProviderAuthenticationRequired).text(),
      unavailable(kCodexRuntimeMissing).text(),
      unavailable(kClaudeRuntimeMissing).text(),
  };
  for (const auto& text : kSetupTexts) {
    if (error_text == text) return true;
  }
  return false;
}

}  // namespace pellix::inference
