#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "base/engine_error.h"

namespace pellix::storage {

inline constexpr std::string_view kInvalidPathComponentText = "Invalid library item id";

// Ids that become path components under the data directory (recordings/<id>,
// captures/<id>, ...) come from outside the engine. Before any path is built from one, or
// anything removed under it, it must name exactly one entry inside its folder: not empty, not
// "." or "..", no "/" and no ".." anywhere, no NUL, and well-formed UTF-8 (the id is also a
// key of the library's text columns, which hold nothing else). Anything else is InvalidInput.
std::expected<std::string_view, engine::EngineError> checked_path_component(std::string_view id);

// `parent` / `id`, once the id has passed checked_path_component.
std::expected<std::filesystem::path, engine::EngineError> child_path(
    const std::filesystem::path& parent, std::string_view id);

}  // namespace pellix::storage
