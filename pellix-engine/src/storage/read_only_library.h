#pragma once

#include <filesystem>
#include <string_view>

#include "base/engine_error.h"

namespace pellix::storage {

// A library whose disk turned read-only while it was being written: what was made durable before
// stays on the disk, and the next open on a writable disk recovers it.
inline constexpr std::string_view kLibraryTurnedReadOnlyText =
    "書き込み中にライブラリのディスクが読み取り専用になりました";

// A write the library's disk refused after it turned read-only under a running library (the
// kernel does so after an error on the disk) reaches the engine in as many words as there are
// roads to the disk: SQLite's I/O error, a media file's "Input/output error" from a flush the
// aborted journal refused, "Read-only file system". The mount's own options may still say "rw"
// then (ext4's emergency read-only state), so the folder is asked the one way that cannot be
// mistaken: an unnamed file made in it, which the system refuses with EROFS. Where it does,
// `error` becomes kLibraryTurnedReadOnlyText, which the window tells with what is kept and what
// to do; any other error, or a folder that still takes files, leaves it as it was.
engine::EngineError on_read_only_library(engine::EngineError error,
                                         const std::filesystem::path& library);

}  // namespace pellix::storage
