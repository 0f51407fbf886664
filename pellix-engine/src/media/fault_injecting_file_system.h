#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "media/file_system.h"

// A file system for crash tests: the real one underneath, plus a record of everything a power
// cut would take away, namely file data not yet synced and directory entries (created, renamed,
// removed) whose folder was not synced since. power_cut() puts the disk back into the state the
// device would hold after the cut: each such entry back to what it was at its folder's last sync,
// each such file back to its last synced content.
//
// arm_cut(n) lets n changing operations complete and cuts the power inside the next one: that
// operation takes a random part of its effect (a prefix of a write, a rename done or not) without
// syncing, and fails; from then on every operation fails, as on a machine that is off. The
// random choices come from the seed, so a failing round replays exactly.
namespace pellix::media {

class FaultInjectingFileSystem final : public FileSystem {
 public:
  FaultInjectingFileSystem(std::filesystem::path root, std::uint64_t seed);

  void arm_cut(std::uint64_t operations_before_cut);
  // Drops what was not synced and turns the power back on; the record starts empty again.
  FileResult power_cut();
  bool powered_off() const;

  FileResult create_dirs(const std::filesystem::path& dir) override;
  FileResult write_file(const std::filesystem::path& path, std::string_view bytes) override;
  FileResult write_tail(const std::filesystem::path& path, std::uint64_t keep,
                        std::string_view bytes) override;
  FileResult sync(const std::filesystem::path& path) override;
  FileResult rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  FileResult remove_file(const std::filesystem::path& path) override;
  FileResult remove_tree(const std::filesystem::path& path) override;
  FileExpected<bool> read_file_into(const std::filesystem::path& path, std::uint64_t limit,
                                    std::string& into) override;
  FileExpected<std::size_t> read_at(const std::filesystem::path& path, std::uint64_t offset,
                                    std::span<unsigned char> buffer) override;
  FileExpected<std::uint64_t> file_size(const std::filesystem::path& path) override;
  FileExpected<std::vector<std::string>> list_dir(const std::filesystem::path& dir) override;
  FileExpected<bool> exists(const std::filesystem::path& path) override;

 private:
  // What a directory entry held at its folder's last sync.
  struct Entry {
    enum class Kind { Absent, File, Directory } kind = Kind::Absent;
    std::string content;  // a file's synced content
  };
  enum class Step { Run, Cut, Off };

  Step step();  // counts a changing operation against the armed cut
  std::unexpected<engine::EngineError> off() const;
  // Remembers, before it first changes, what the entry at `path` held when last synced (and,
  // for a directory, every entry below it).
  void remember_entry(const std::filesystem::path& path);
  // Remembers the file's synced content before its data first changes without a sync.
  void remember_data(const std::filesystem::path& path);
  std::string synced_content(const std::filesystem::path& path);
  bool coin();

  mutable std::mutex mutex_;
  std::shared_ptr<FileSystem> real_;
  std::mt19937_64 random_;
  std::optional<std::uint64_t> operations_left_;
  bool off_ = false;
  std::map<std::filesystem::path, std::string> unsynced_data_;  // path -> synced
  std::map<std::filesystem::path, std::map<std::string, Entry>> unsynced_entries_;  // folder ->
};

}  // namespace pellix::media
