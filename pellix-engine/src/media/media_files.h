#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/engine_error.h"
#include "media/file_system.h"

// The durable file operations every media writer shares. "Flush" here is fsync: Linux has no
// F_FULLFSYNC, and fsync is what makes a file's data and metadata (or a directory's entries)
// reach the device. Flushes and length changes are retried when a signal interrupts them;
// nothing else is retried.
//
// A file that must appear whole is written under a staging name (write_durably), moved into
// place (rename_durably, which flushes the file first and the folder after), and only then
// described by a library row.
//
// The library is private to its user: files are created 0600 and directories 0700 (before the
// umask), since recordings and screenshots are nobody else's business.
//
// Every operation goes through the given media::FileSystem (the library's, from its Storage), so
// no write or removal follows a link out of the library and tests can cut the power under it.
//
// Failures are engine::EngineError::Storage carrying the system's error text, or the fixed texts
// below. The functions take no locks; callers hold the media registry's locks where needed.
namespace pellix::media_files {

inline constexpr mode_t kFileMode = 0600;
inline constexpr mode_t kDirectoryMode = 0700;

inline constexpr std::string_view kInvalidCheckpointText = "Invalid fragment checkpoint";
inline constexpr std::string_view kChecksumFailedText = "Encoded fragment checksum failed";
inline constexpr std::string_view kLengthMismatchText = "Fragment checkpoint length mismatch";
// A file that ends before the bytes a checkpoint promises.
inline constexpr std::string_view kUnexpectedEndText = "failed to fill whole buffer";
// Longest fragment a checkpoint may describe (8 MiB); it bounds the verification buffer.
inline constexpr std::uint64_t kMaxFragmentLength = 8 * 1024 * 1024;

using Result = std::expected<void, engine::EngineError>;
using media::FileSystem;

// One encoded fragment of a stream file, in file order: its offset, length and CRC-32.
struct FragmentCheckpoint {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint32_t checksum = 0;
};

// Opens the file or directory read-only, flushes it, closes it.
Result sync_path(FileSystem& fs, const std::filesystem::path& path);
// Creates the directory and every missing parent; an existing directory is fine.
Result create_dirs(FileSystem& fs, const std::filesystem::path& path);
// Creates the file or cuts it to length 0, and flushes it.
Result create_empty_durably(FileSystem& fs, const std::filesystem::path& path);
// Creates or truncates the file, writes all the bytes and flushes it. The folder is not flushed.
Result write_durably(FileSystem& fs, const std::filesystem::path& path, std::string_view bytes);
// Opens an existing file, sets its length to `keep` (cutting or zero-extending), writes the
// bytes there and flushes: appends a fragment exactly at the last checkpointed end.
Result replace_tail_durably(FileSystem& fs, const std::filesystem::path& path, std::uint64_t keep,
                            std::string_view bytes);
// Flushes the source, renames it over the target and flushes the target's folder; returns the
// file's length. A failed rename leaves the source where it was.
std::expected<std::uint64_t, engine::EngineError> rename_durably(
    FileSystem& fs, const std::filesystem::path& source, const std::filesystem::path& target);
// The same for a source this process wrote and flushed itself: the source is not flushed again,
// and its length, which the writer knows, is not looked up.
Result rename_synced_durably(FileSystem& fs, const std::filesystem::path& source,
                             const std::filesystem::path& target);
// Removes one file; a file that is not there counts as removed. The folder is not flushed.
Result remove_file_if_exists(FileSystem& fs, const std::filesystem::path& path);
// Removes the path with everything below it (a symbolic link itself, never its target), then
// flushes the parent folder when it exists. A path that does not exist counts as removed.
Result remove_durably(FileSystem& fs, const std::filesystem::path& path);
// Checks a stream file against its checkpoints (contiguous from 0, each at most 8 MiB, each
// matching its CRC-32, together exactly `expected_length`), then cuts whatever follows the
// last one and flushes. A failed check leaves the file untouched.
Result verify_checkpoint(FileSystem& fs, const std::filesystem::path& path,
                         std::uint64_t expected_length,
                         std::span<const FragmentCheckpoint> checkpoints);

}  // namespace pellix::media_files
