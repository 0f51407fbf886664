#pragma once

// Where a media file of the library is now. The library stores its media paths whole, as they
// were when the file was written; a library folder moved, copied or put back from a copy keeps
// those texts, which name the folder it was in then. Every path is read back against the open
// library's own folder, so that a moved library plays its own files and never another's.

#include <filesystem>
#include <string_view>

#include "storage/storage.h"

namespace pellix::storage {

// The stored `path` inside the open library: its part from the last media folder of the
// library ("recordings", "captures", "manual") followed by an item and a file, joined to the
// data folder. A path already inside the data folder, or one that names no such part, is
// returned as stored.
std::filesystem::path media_path_in_library(const Storage& storage, std::string_view path);
std::filesystem::path media_path_in_library(const std::filesystem::path& data_dir,
                                            std::string_view path);

}  // namespace pellix::storage
