#pragma once

// Where a media file of the library is now. The library stores its media paths whole, as they
// were when the file was written; a library folder moved, copied or put back from a copy keeps
// those texts, which name the folder it was in then. Every path is read back against the open
// library's own folder, so that a moved library plays its own files and never another's.

#include <filesystem>
#include <optional>
#include <string>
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

// Where the file the stored `path` names was looked for in the open library, when it is not
// there (no such file, or a folder on its way gone); none while it is there. A file that is
// there but cannot be looked at (no permission) is not called missing: its own reader says why.
// A path already inside the data folder, as a library that was never moved stores all of them,
// is looked at as it is: a list of thousands of recordings looks at every one of their files.
std::optional<std::string> missing_media_file(const std::filesystem::path& data_dir,
                                              std::string_view path);

}  // namespace pellix::storage
