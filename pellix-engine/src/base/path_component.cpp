/*
 * Checks an id purely as text, without touching the disk, and only then joins it to a parent
 * folder.
 */
#include "base/path_component.h"

#include "records/utf8.h"

namespace pellix::storage {

std::expected<std::string_view, engine::EngineError> checked_path_component(std::string_view id) {
  const bool refused = id.empty() || id == "." || id.find('/') != std::string_view::npos ||
                       id.find("..") != std::string_view::npos ||
                       id.find('\0') != std::string_view::npos || !records::is_valid_utf8(id);
  if (refused) {
    return std::unexpected(
        engine::EngineError::InvalidInput{std::string(kInvalidPathComponentText)});
  }
  // The view borrows the caller's characters, which must outlive it.
  return id;
}

std::expected<std::filesystem::path, engine::EngineError> child_path(
    const std::filesystem::path& parent, std::string_view id) {
  auto checked = checked_path_component(id);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // Joining an absolute id such as "/etc" would drop the parent altogether.
  return parent / *checked;
}

}  // namespace pellix::storage
