/*
 * Stateless checks for job bodies: they search a key, unwrap an optional into a value, error or
 * default, probe a path, and scan recognized blocks.
 */
#include "jobs/job_functions.h"

#include <sys/stat.h>

#include <cmath>

#include "core/capture/screen_rules.h"

namespace pellix::jobs {

bool is_assemble_key(std::string_view key) { return key.find(kAssembleMarker) != key.npos; }

std::expected<std::string, engine::EngineError> require_source_text(
    std::optional<std::string> text) {
  // Only an absent text is refused; an empty one passes.
  if (!text) {
    return std::unexpected(engine::EngineError::InvalidState{std::string(kSourceTextDiscardedText)});
  }
  return std::move(*text);
}

std::string image_translation_instruction(std::optional<std::string> instruction) {
  // An empty instruction counts as given and does not bring in the default.
  if (instruction) return std::move(*instruction);
  return std::string(kDefaultImageTranslationInstruction);
}

bool path_exists(const std::optional<std::filesystem::path>& path) {
  if (!path) return false;
  // Links are followed: a link whose target is gone does not count.
  struct stat info {};
  // Directories count too, not just files.
  return ::stat(path->c_str(), &info) == 0;
}

bool has_invalid_block(std::span<const records::TextBlock> blocks) {
  for (const records::TextBlock& block : blocks) {
    // The limit is in bytes, not characters, and inclusive: 32000 passes, 32001 fails.
    if (!capture::valid(block.rect) || !std::isfinite(block.confidence) ||
        block.text.size() > kMaxBlockTextBytes) {
      return true;
    }
  }
  return false;
}

}  // namespace pellix::jobs
