/*
 * Builds the durable file steps out of single FileSystem calls and hands the first failure back to
 * the caller, with no retry or rollback here. The order of calls carries the durability: a file's
 * data is synced before its rename and the folder after it, so the new name does not reach the
 * disk ahead of the content. Checkpoint verification alone reads content, and it changes the file
 * only as its last step.
 */
#include "media/media_files.h"

#include <string>
#include <utility>
#include <vector>

#include "media/checksum.h"

namespace pellix::media_files {
namespace {

using engine::EngineError;

std::unexpected<EngineError> content_failure(std::string_view text) {
  return std::unexpected<EngineError>(EngineError::Storage{std::string(text)});
}

}  // namespace

Result sync_path(FileSystem& fs, const std::filesystem::path& path) { return fs.sync(path); }

Result create_dirs(FileSystem& fs, const std::filesystem::path& path) {
  return fs.create_dirs(path);
}

Result create_empty_durably(FileSystem& fs, const std::filesystem::path& path) {
  return fs.write_file(path, {});
}

Result write_durably(FileSystem& fs, const std::filesystem::path& path, std::string_view bytes) {
  return fs.write_file(path, bytes);
}

Result replace_tail_durably(FileSystem& fs, const std::filesystem::path& path, std::uint64_t keep,
                            std::string_view bytes) {
  return fs.write_tail(path, keep, bytes);
}

Result rename_synced_durably(FileSystem& fs, const std::filesystem::path& source,
                             const std::filesystem::path& target) {
  if (auto renamed = fs.rename(source, target); !renamed) return renamed;
  // A bare name such as "f.bin" has no folder part to sync, so the rename is the last step.
  if (!target.has_parent_path()) return {};
  return fs.sync(target.parent_path());
}

std::expected<std::uint64_t, EngineError> rename_durably(FileSystem& fs,
                                                         const std::filesystem::path& source,
                                                         const std::filesystem::path& target) {
  if (auto flushed = fs.sync(source); !flushed) return std::unexpected(flushed.error());
  // Taken before the rename: a failed rename leaves the source, and its length, as they were.
  auto size = fs.file_size(source);
  if (!size) return size;
  if (auto moved = rename_synced_durably(fs, source, target); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  return size;
}

Result remove_file_if_exists(FileSystem& fs, const std::filesystem::path& path) {
  return fs.remove_file(path);
}

Result remove_durably(FileSystem& fs, const std::filesystem::path& path) {
  if (auto removed = fs.remove_tree(path); !removed) return removed;
  if (!path.has_parent_path()) return {};
  const auto parent = path.parent_path();
  // The parent can be gone as well, as for "never/deeper" without "never". Syncing it would then
  // turn a removal that counts as done into a failure.
  auto there = fs.exists(parent);
  if (!there) return std::unexpected(std::move(there.error()));
  return *there ? fs.sync(parent) : Result();
}

Result verify_checkpoint(FileSystem& fs, const std::filesystem::path& path,
                         std::uint64_t expected_length,
                         std::span<const FragmentCheckpoint> checkpoints) {
  std::vector<unsigned char> buffer;
  std::uint64_t total = 0;
  for (const FragmentCheckpoint& checkpoint : checkpoints) {
    // Fragments of 10 and 5 bytes must start at 0 and 10. The length is checked before the resize,
    // so a damaged checkpoint cannot ask for a huge buffer.
    if (checkpoint.offset != total || checkpoint.length > kMaxFragmentLength) {
      return content_failure(kInvalidCheckpointText);
    }
    buffer.resize(static_cast<std::size_t>(checkpoint.length));
    auto read = fs.read_at(path, total, buffer);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read != buffer.size()) return content_failure(kUnexpectedEndText);
    if (media::crc32_of(buffer.data(), buffer.size()) != checkpoint.checksum) {
      return content_failure(kChecksumFailedText);
    }
    total += checkpoint.length;
  }
  if (total != expected_length) return content_failure(kLengthMismatchText);
  // Every expected byte has been read by now, so this can only cut: 22 bytes with 15 expected lose
  // the last 7.
  return fs.write_tail(path, expected_length, {});
}

}  // namespace pellix::media_files
