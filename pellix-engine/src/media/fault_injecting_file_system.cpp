/*
 * Passes file operations on to the real POSIX file system and keeps, for what was changed but not
 * synced, the state a power cut would bring back. A changing operation takes the mutex, asks
 * step() whether it runs, is cut or is refused, records the old state where a cut could undo the
 * change, and only then touches the disk. Two records are shared: unsynced_data_ for file
 * contents, and unsynced_entries_ for names grouped by their folder. A successful sync drops the
 * matching records, and power_cut() writes the remaining ones back and clears them.
 */
#include "media/fault_injecting_file_system.h"

#include <cerrno>
#include <utility>
#include <vector>

namespace pellix::media {
namespace {

namespace fs = std::filesystem;

// Large enough for any file a crash test writes.
constexpr std::uint64_t kReadLimit = 64ull << 20;

// Compares whole components, so /a/bc is not below /a/b: the third part, bc, differs from b. A
// path equal to the folder ends together with it and yields false.
bool is_below(const fs::path& path, const fs::path& folder) {
  auto part = path.begin();
  for (const auto& folder_part : folder) {
    if (part == path.end() || *part != folder_part) return false;
    ++part;
  }
  return part != path.end();
}

}  // namespace

FaultInjectingFileSystem::FaultInjectingFileSystem(fs::path root, std::uint64_t seed)
    : real_(posix_file_system(std::move(root))), random_(seed) {}

// With 2, two changing operations complete and the third is cut. Arming does not turn the power
// back on; power_cut() does.
void FaultInjectingFileSystem::arm_cut(std::uint64_t operations_before_cut) {
  std::lock_guard lock(mutex_);
  operations_left_ = operations_before_cut;
}

bool FaultInjectingFileSystem::powered_off() const {
  std::lock_guard lock(mutex_);
  return off_;
}

// Callers hold mutex_. The off check comes first, so a refused operation is not counted. With 1
// armed, the first call lowers the count to 0 and returns Run, the second returns Cut and sets
// off_, and the third returns Off.
FaultInjectingFileSystem::Step FaultInjectingFileSystem::step() {
  if (off_) return Step::Off;
  if (operations_left_) {
    if (*operations_left_ == 0) {
      off_ = true;
      operations_left_.reset();
      return Step::Cut;
    }
    --*operations_left_;
  }
  return Step::Run;
}

// The cut operation and the refused ones after it fail with the same EIO error, so a caller cannot
// tell them apart.
std::unexpected<engine::EngineError> FaultInjectingFileSystem::off() const {
  return std::unexpected(engine::storage_failure_from_errno(EIO));
}

bool FaultInjectingFileSystem::coin() { return (random_() & 1) != 0; }

std::string FaultInjectingFileSystem::synced_content(const fs::path& path) {
  // An existing record wins over the disk, which may already hold bytes that were never synced.
  // Below, a file that cannot be read or exceeds kReadLimit counts as empty.
  if (auto known = unsynced_data_.find(path); known != unsynced_data_.end()) return known->second;
  auto content = real_->read_file(path, kReadLimit);
  return content && *content ? std::move(**content) : std::string();
}

void FaultInjectingFileSystem::remember_data(const fs::path& path) {
  if (unsynced_data_.contains(path)) return;
  unsynced_data_.emplace(path, synced_content(path));
}

void FaultInjectingFileSystem::remember_entry(const fs::path& path) {
  auto& folder = unsynced_entries_[path.parent_path()];
  const std::string name = path.filename().string();
  // The first record since the folder's last sync stays. A file created and then removed keeps its
  // Absent record, so the cut leaves nothing under that name.
  if (folder.contains(name)) return;
  Entry entry;
  auto there = real_->exists(path);
  if (there && *there) {
    // A listing that fails is taken to mean a file.
    if (auto names = real_->list_dir(path)) {
      entry.kind = Entry::Kind::Directory;
      folder.emplace(name, entry);
      // Children are filed under this directory's own path, so syncing the directory settles them,
      // while its own name waits for a sync of its parent.
      for (const std::string& child : *names) remember_entry(path / child);
      return;
    }
    entry.kind = Entry::Kind::File;
    entry.content = synced_content(path);
  }
  folder.emplace(name, std::move(entry));
}

// Works on real_ directly and does not ask step(), so it runs with the power on or off. If a
// restoring step fails, it returns early and keeps the records and the power state.
FileResult FaultInjectingFileSystem::power_cut() {
  std::lock_guard lock(mutex_);
  // File data first; entries then decide what each name holds at all.
  for (const auto& [path, content] : unsynced_data_) {
    // A file that is gone by now is not recreated here; the entry pass brings it back if its name
    // was still unsynced.
    auto there = real_->exists(path);
    if (there && *there) {
      if (auto written = real_->write_file(path, content); !written) return written;
    }
  }
  std::vector<std::pair<fs::path, const Entry*>> entries;
  // The map is ordered by path, so the names in /r come before those in /r/x and a folder is made
  // before what it holds. The pointers stay valid because the records are not changed until the
  // end.
  for (const auto& [folder, names] : unsynced_entries_) {
    for (const auto& [name, entry] : names) entries.emplace_back(folder / name, &entry);
  }
  // Folders come back first (parents before children), then files, and removals last, so that
  // an entry created below a folder that itself was never synced goes with that folder.
  for (auto kind : {Entry::Kind::Directory, Entry::Kind::File, Entry::Kind::Absent}) {
    for (const auto& [path, entry] : entries) {
      if (entry->kind != kind) continue;
      FileResult done;
      switch (kind) {
        case Entry::Kind::Directory: {
          auto there = real_->exists(path);
          // A file may now stand under the directory's old name and has to go before the directory
          // can be made.
          if (there && *there && !real_->list_dir(path)) done = real_->remove_tree(path);
          if (done) done = real_->create_dirs(path);
          break;
        }
        case Entry::Kind::File:
          // The name may now hold a directory, which write_file() could not open for writing, so
          // it is cleared first.
          done = real_->remove_tree(path);
          if (done) done = real_->write_file(path, entry->content);
          break;
        case Entry::Kind::Absent:
          done = real_->remove_tree(path);
          break;
      }
      if (!done) return done;
    }
  }
  unsynced_data_.clear();
  unsynced_entries_.clear();
  operations_left_.reset();
  off_ = false;
  return {};
}

FileResult FaultInjectingFileSystem::create_dirs(const fs::path& given) {
  std::lock_guard lock(mutex_);
  const Step now = step();
  if (now == Step::Off) return off();
  // New folders are synced into their parents as they are made: nothing to forget.
  if (now == Step::Cut) {
    if (coin()) (void)real_->create_dirs(given);
    return off();
  }
  return real_->create_dirs(given);
}

FileResult FaultInjectingFileSystem::write_file(const fs::path& given, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  const auto path = normal_path(given);
  const Step now = step();
  if (now == Step::Off) return off();
  auto there = real_->exists(path);
  // Only a new name needs an entry record, and it must be taken before the write creates that
  // name.
  if (there && !*there) remember_entry(path);
  // The cut writes a prefix of 0 to bytes.size() bytes. Taking the remainder by size + 1 lets 5
  // bytes give 0 to 5 and keeps empty input from dividing by zero.
  if (now == Step::Cut) {
    remember_data(path);
    (void)real_->write_file(path, bytes.substr(0, random_() % (bytes.size() + 1)));
    return off();
  }
  auto written = real_->write_file(path, bytes);
  // The real write syncs the data before it returns, so an older data record is settled. The
  // record of a new name stays until its folder is synced.
  if (written) unsynced_data_.erase(path);
  return written;
}

FileResult FaultInjectingFileSystem::write_tail(const fs::path& given, std::uint64_t keep,
                                                std::string_view bytes) {
  std::lock_guard lock(mutex_);
  const auto path = normal_path(given);
  const Step now = step();
  if (now == Step::Off) return off();
  // No entry record is needed here, since write_tail() does not create a file.
  if (now == Step::Cut) {
    remember_data(path);
    (void)real_->write_tail(path, keep, bytes.substr(0, random_() % (bytes.size() + 1)));
    return off();
  }
  auto written = real_->write_tail(path, keep, bytes);
  if (written) unsynced_data_.erase(path);
  return written;
}

FileResult FaultInjectingFileSystem::sync(const fs::path& given) {
  std::lock_guard lock(mutex_);
  const auto path = normal_path(given);
  const Step now = step();
  // A cut sync drops no record, so what was unsynced before it is still lost at power_cut().
  if (now != Step::Run) return off();
  auto synced = real_->sync(path);
  if (synced) {
    // The path may be a file or a folder. Syncing d/a settles the data of a, but the name a is
    // settled only by syncing d.
    unsynced_data_.erase(path);
    unsynced_entries_.erase(path);
  }
  return synced;
}

FileResult FaultInjectingFileSystem::rename(const fs::path& given_from, const fs::path& given_to) {
  std::lock_guard lock(mutex_);
  const auto from = normal_path(given_from);
  const auto to = normal_path(given_to);
  const Step now = step();
  if (now == Step::Off) return off();
  // Both names are recorded before the move, because afterwards the source is gone and the
  // target's old content is overwritten.
  remember_entry(from);
  remember_entry(to);
  // On a cut, one side of the coin leaves the disk untouched; the other lets the rename happen and
  // still reports failure below.
  if (now == Step::Cut && !coin()) return off();
  auto renamed = real_->rename(from, to);
  if (renamed) {
    // The data travels with the file; whatever the target held is gone.
    unsynced_data_.erase(to);
    if (auto moved = unsynced_data_.extract(from)) {
      moved.key() = to;
      unsynced_data_.insert(std::move(moved));
    }
  }
  if (now == Step::Cut) return off();
  return renamed;
}

FileResult FaultInjectingFileSystem::remove_file(const fs::path& given) {
  std::lock_guard lock(mutex_);
  const auto path = normal_path(given);
  const Step now = step();
  if (now == Step::Off) return off();
  remember_entry(path);
  if (now == Step::Cut && !coin()) return off();
  auto removed = real_->remove_file(path);
  if (removed) unsynced_data_.erase(path);
  if (now == Step::Cut) return off();
  return removed;
}

FileResult FaultInjectingFileSystem::remove_tree(const fs::path& given) {
  std::lock_guard lock(mutex_);
  const auto path = normal_path(given);
  const Step now = step();
  if (now == Step::Off) return off();
  remember_entry(path);
  if (now == Step::Cut && !coin()) return off();
  auto removed = real_->remove_tree(path);
  if (removed) {
    std::erase_if(unsynced_data_, [&](const auto& item) {
      return item.first == path || is_below(item.first, path);
    });
  }
  if (now == Step::Cut) return off();
  return removed;
}

// Reads are not counted against an armed cut; like the other reads below, this one fails only
// while the power is off.
FileExpected<bool> FaultInjectingFileSystem::read_file_into(const fs::path& path,
                                                            std::uint64_t limit,
                                                            std::string& into) {
  std::lock_guard lock(mutex_);
  if (off_) return off();
  return real_->read_file_into(path, limit, into);
}

FileExpected<std::size_t> FaultInjectingFileSystem::read_at(const fs::path& path,
                                                            std::uint64_t offset,
                                                            std::span<unsigned char> buffer) {
  std::lock_guard lock(mutex_);
  if (off_) return off();
  return real_->read_at(path, offset, buffer);
}

FileExpected<std::uint64_t> FaultInjectingFileSystem::file_size(const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (off_) return off();
  return real_->file_size(path);
}

FileExpected<std::vector<std::string>> FaultInjectingFileSystem::list_dir(const fs::path& dir) {
  std::lock_guard lock(mutex_);
  if (off_) return off();
  return real_->list_dir(dir);
}

FileExpected<bool> FaultInjectingFileSystem::exists(const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (off_) return off();
  return real_->exists(path);
}

}  // namespace pellix::media
