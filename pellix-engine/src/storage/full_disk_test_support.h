/*
 * Simulates running out of space by keeping one atomic byte count and moving it around calls that
 * still reach the real files. Both wrappers look up a file's current size first, so an overwrite
 * in place costs nothing and only net growth counts. Room for growth is taken before the real
 * write runs, while what a deletion or a SQLite truncation frees is given back only once the real
 * call has succeeded. The media wrapper is an object handed to its user, whereas the SQLite one
 * registers itself process-wide. The two compete for the same bytes only when built with the same
 * DiskRoom.
 */
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "media/file_system.h"

// A disk that fills up, for tests: the real file system and SQLite underneath, with the room
// left on the "disk" counted by a DiskRoom that both the library's media writes and its SQLite
// files draw on. A write that would grow the files past the room fails as on a full disk (a
// media write with ENOSPC after writing what fitted, a SQLite write with SQLITE_FULL), and a
// removal gives its room back. A real full disk needs a file system of its own, which a test
// cannot mount.
namespace pellix::storage::testing {

class DiskRoom {
 public:
  // Files that exist already are not charged: the count is the room still free, not the size of
  // the disk. Removing such a file through a wrapper therefore raises the count above its starting
  // value.
  explicit DiskRoom(std::int64_t bytes) : free_(bytes) {}

  // Takes `bytes` when that much is free; false (and nothing taken) otherwise.
  bool take(std::int64_t bytes) {
    std::int64_t now = free_.load();
    // A failed exchange reloads `now`, so the check runs again on the fresh count. Two threads
    // that each want 60 of 100 free bytes cannot both get them: the second sees 40 and is refused.
    do {
      if (bytes > now) return false;
    } while (!free_.compare_exchange_weak(now, now - bytes));
    return true;
  }
  // Takes whatever is left, up to `bytes`: what a write that runs out of room still writes.
  std::int64_t take_up_to(std::int64_t bytes) {
    std::int64_t now = free_.load();
    std::int64_t taken = 0;
    // The share is worked out again after each failed exchange, since another thread may have
    // changed the room. With 30 left and 50 asked for, it takes 30 and leaves 0.
    do {
      taken = std::min(bytes, now);
    } while (!free_.compare_exchange_weak(now, now - taken));
    return taken;
  }
  void give(std::int64_t bytes) { free_ += bytes; }
  // Replaces the count whatever was taken before, so a test can fill or empty the disk midway. A
  // take running at the same moment retries against the new value.
  void set(std::int64_t bytes) { free_ = bytes; }
  std::int64_t free() const { return free_.load(); }

 private:
  std::atomic<std::int64_t> free_;
};

// Counts the length of a regular file, not its allocated blocks. A missing path, a directory or a
// symbolic link counts as 0; lstat keeps a link from being charged for its target.
inline std::int64_t size_on_disk(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return info.st_size;
}

// The real file system, its writes drawn from the room.
class RoomLimitedFileSystem final : public media::FileSystem {
 public:
  RoomLimitedFileSystem(std::filesystem::path root, std::shared_ptr<DiskRoom> room)
      : real_(media::posix_file_system(std::move(root))), room_(std::move(room)) {}

  // Directories cost no room, in step with size_on_disk, which counts them as 0.
  media::FileResult create_dirs(const std::filesystem::path& dir) override {
    return real_->create_dirs(dir);
  }
  media::FileResult write_file(const std::filesystem::path& path, std::string_view bytes) override {
    const std::int64_t before = size_on_disk(path);
    // With 10 bytes free, replacing a 30-byte file by 50 bytes first raises the room to 40; 40
    // bytes are then written, the room ends at 0 and the call fails as full.
    room_->give(before);  // truncated first
    return write_within_room(path, true, 0, bytes);
  }
  media::FileResult write_tail(const std::filesystem::path& path, std::uint64_t keep,
                               std::string_view bytes) override {
    const std::int64_t before = size_on_disk(path);
    const auto kept = static_cast<std::int64_t>(keep);
    // Bytes past `keep` count as dropped before the new tail is charged. For a 100-byte file with
    // `keep` 60 and a 70-byte tail, 40 are given and 70 taken, a net growth of 30.
    if (kept < before) room_->give(before - kept);
    // A tail that starts past the end also pays for the gap. If the gap does not fit, the call
    // fails before the file is touched.
    if (kept > before && !room_->take(kept - before)) return full();
    return write_within_room(path, false, keep, bytes);
  }
  media::FileResult sync(const std::filesystem::path& path) override { return real_->sync(path); }
  media::FileResult rename(const std::filesystem::path& from,
                           const std::filesystem::path& to) override {
    // Measured before the rename, because afterwards `to` names the moved file. The moved bytes
    // stay on the disk, so only the replaced file's size is freed.
    const std::int64_t replaced = size_on_disk(to);
    auto renamed = real_->rename(from, to);
    if (renamed) room_->give(replaced);
    return renamed;
  }
  media::FileResult remove_file(const std::filesystem::path& path) override {
    // The size has to be read while the file still exists; it is given back only if the removal
    // succeeds.
    const std::int64_t size = size_on_disk(path);
    auto removed = real_->remove_file(path);
    if (removed) room_->give(size);
    return removed;
  }
  media::FileResult remove_tree(const std::filesystem::path& path) override {
    std::int64_t size = size_on_disk(path);
    std::error_code ignored;
    // symlink_status does not follow a link, so a link to a directory is not walked and its
    // target's files are not counted as freed. When `path` is itself a regular file, the size read
    // above is the whole sum.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ignored))) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ignored)) {
        size += size_on_disk(entry.path());
      }
    }
    auto removed = real_->remove_tree(path);
    if (removed) room_->give(size);
    return removed;
  }
  media::FileExpected<bool> read_file_into(const std::filesystem::path& path, std::uint64_t limit,
                                           std::string& into) override {
    return real_->read_file_into(path, limit, into);
  }
  media::FileExpected<std::size_t> read_at(const std::filesystem::path& path, std::uint64_t offset,
                                           std::span<unsigned char> buffer) override {
    return real_->read_at(path, offset, buffer);
  }
  media::FileExpected<std::uint64_t> file_size(const std::filesystem::path& path) override {
    return real_->file_size(path);
  }
  media::FileExpected<std::vector<std::string>> list_dir(
      const std::filesystem::path& dir) override {
    return real_->list_dir(dir);
  }
  media::FileExpected<bool> exists(const std::filesystem::path& path) override {
    return real_->exists(path);
  }

 private:
  static media::FileResult full() {
    return std::unexpected(engine::storage_failure_from_errno(ENOSPC));
  }
  // Writes the file anew (`whole`) or at `offset`, as much of `bytes` as the room holds; fails as
  // a full disk when not all of it fits.
  media::FileResult write_within_room(const std::filesystem::path& path, bool whole,
                                      std::uint64_t offset, std::string_view bytes) {
    const auto wanted = static_cast<std::int64_t>(bytes.size());
    // The room is claimed before writing, so a concurrent SQLite write cannot spend the same
    // bytes.
    const std::int64_t fits = room_->take_up_to(wanted);
    const std::string_view part = bytes.substr(0, static_cast<std::size_t>(fits));
    // Runs even when nothing fits: with no room left, a whole write still goes through with an
    // empty part.
    auto written = whole ? real_->write_file(path, part) : real_->write_tail(path, offset, part);
    if (!written) {
      // When the real write fails, its own error is returned rather than a full disk's, and the
      // claimed bytes go back.
      room_->give(fits);
      return written;
    }
    return fits == wanted ? written : full();
  }

  std::shared_ptr<media::FileSystem> real_;
  std::shared_ptr<DiskRoom> room_;
};

// SQLite's files drawn from the room while this lives: it is every connection's default VFS, so
// it must be made before the library opens and outlive the library.
class RoomLimitedSqlite {
 public:
  explicit RoomLimitedSqlite(std::shared_ptr<DiskRoom> room) : room_(std::move(room)) {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    // Version 2 is the one that adds xCurrentTimeInt64. The copied version 3 members are not
    // forwarded here, and this number keeps SQLite from using them.
    vfs_.iVersion = 2;
    // SQLite allocates this many bytes for each file it opens, so the block must hold both the
    // wrapper's File and the real VFS's own file object.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.zName = "room-limited";
    // Lets the static callbacks find this object. It overwrites the real VFS's own pAppData in the
    // copy, which is why each forwarded call passes `real_` and not `vfs`.
    vfs_.pAppData = this;
    vfs_.pNext = nullptr;
    vfs_.xOpen = &open;
    vfs_.xDelete = &remove;
    vfs_.xAccess = [](sqlite3_vfs* vfs, const char* name, int flags, int* out) {
      return self(vfs)->real_->xAccess(self(vfs)->real_, name, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* vfs, const char* name, int size, char* out) {
      return self(vfs)->real_->xFullPathname(self(vfs)->real_, name, size, out);
    };
    vfs_.xDlOpen = nullptr;
    vfs_.xDlError = nullptr;
    vfs_.xDlSym = nullptr;
    vfs_.xDlClose = nullptr;
    vfs_.xRandomness = [](sqlite3_vfs* vfs, int size, char* out) {
      return self(vfs)->real_->xRandomness(self(vfs)->real_, size, out);
    };
    vfs_.xSleep = [](sqlite3_vfs* vfs, int micros) {
      return self(vfs)->real_->xSleep(self(vfs)->real_, micros);
    };
    vfs_.xCurrentTime = [](sqlite3_vfs* vfs, double* out) {
      return self(vfs)->real_->xCurrentTime(self(vfs)->real_, out);
    };
    vfs_.xGetLastError = [](sqlite3_vfs* vfs, int size, char* out) {
      return self(vfs)->real_->xGetLastError(self(vfs)->real_, size, out);
    };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* vfs, sqlite3_int64* out) {
      return self(vfs)->real_->xCurrentTimeInt64(self(vfs)->real_, out);
    };
    // The 1 makes it the default, so connections opened without naming a VFS go through it.
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~RoomLimitedSqlite() { sqlite3_vfs_unregister(&vfs_); }
  // SQLite keeps the address of `vfs_`, and its pAppData points at this object, so a copy would
  // lead back to the original.
  RoomLimitedSqlite(const RoomLimitedSqlite&) = delete;
  RoomLimitedSqlite& operator=(const RoomLimitedSqlite&) = delete;

 private:
  // `base` must stay the first member: SQLite holds only a sqlite3_file pointer, and file() casts
  // it back to File.
  struct File {
    sqlite3_file base;
    RoomLimitedSqlite* owner;
    sqlite3_file* real;  // right after this struct, in the same block
  };

  static RoomLimitedSqlite* self(sqlite3_vfs* vfs) {
    return static_cast<RoomLimitedSqlite*>(vfs->pAppData);
  }
  static File* file(sqlite3_file* base) { return reinterpret_cast<File*>(base); }
  static sqlite3_file* real(sqlite3_file* base) { return file(base)->real; }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* base, int flags,
                  int* out_flags) {
    File* f = file(base);
    f->owner = self(vfs);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    // SQLite calls xClose after a failed open if pMethods is set, so it stays null until the real
    // file is open.
    f->base.pMethods = nullptr;
    const int rc = self(vfs)->real_->xOpen(self(vfs)->real_, name, f->real, flags, out_flags);
    if (rc == SQLITE_OK && f->real->pMethods != nullptr) f->base.pMethods = &kMethods;
    return rc;
  }
  static int remove(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    // Read before the delete, while the file is still there. Deleting a file that does not exist
    // returns an error, so nothing is given.
    const std::int64_t size = name != nullptr ? size_on_disk(name) : 0;
    const int rc = self(vfs)->real_->xDelete(self(vfs)->real_, name, sync_dir);
    if (rc == SQLITE_OK) self(vfs)->room_->give(size);
    return rc;
  }

  // Member functions see the whole class, which the methods' table below does not.
  static bool take(sqlite3_file* base, std::int64_t bytes) {
    return file(base)->owner->room_->take(bytes);
  }
  static void give(sqlite3_file* base, std::int64_t bytes) {
    file(base)->owner->room_->give(bytes);
  }

  // Asks the open file rather than its path; the write, truncate and file size entries below all
  // use it.
  static int size_of(sqlite3_file* base, sqlite3_int64* size) {
    return real(base)->pMethods->xFileSize(real(base), size);
  }

  // The entries are positional and must keep the order of sqlite3_io_methods. Version 3 tells
  // SQLite that the shared-memory and the xFetch and xUnfetch entries are present, so the real
  // file's methods must have them too.
  static constexpr sqlite3_io_methods kMethods = {
      3,
      [](sqlite3_file* base) {
        sqlite3_file* r = real(base);
        const int rc = r->pMethods->xClose(r);
        base->pMethods = nullptr;
        return rc;
      },
      [](sqlite3_file* base, void* out, int amount, sqlite3_int64 offset) {
        return real(base)->pMethods->xRead(real(base), out, amount, offset);
      },
      [](sqlite3_file* base, const void* data, int amount, sqlite3_int64 offset) {
        sqlite3_int64 size = 0;
        if (const int rc = size_of(base, &size); rc != SQLITE_OK) return rc;
        // In an 8192-byte file, 4096 bytes at offset 8192 grow it by 4096, while the same write at
        // offset 4096 grows it by 0 and succeeds with no room left.
        const sqlite3_int64 growth = std::max<sqlite3_int64>(0, offset + amount - size);
        // All or nothing, unlike a media write: a refused write leaves the file as it was.
        if (!take(base, growth)) return SQLITE_FULL;
        const int rc = real(base)->pMethods->xWrite(real(base), data, amount, offset);
        if (rc != SQLITE_OK) give(base, growth);
        return rc;
      },
      [](sqlite3_file* base, sqlite3_int64 length) {
        sqlite3_int64 size = 0;
        if (const int rc = size_of(base, &size); rc != SQLITE_OK) return rc;
        // Truncating to a greater length extends the file, so it is charged like a write. Cutting
        // 12288 bytes to 4096 gives back 8192 once the real call succeeds.
        if (length > size && !take(base, length - size)) return SQLITE_FULL;
        const int rc = real(base)->pMethods->xTruncate(real(base), length);
        if (rc == SQLITE_OK && length < size) give(base, size - length);
        return rc;
      },
      [](sqlite3_file* base, int flags) { return real(base)->pMethods->xSync(real(base), flags); },
      [](sqlite3_file* base, sqlite3_int64* size) { return size_of(base, size); },
      [](sqlite3_file* base, int lock) { return real(base)->pMethods->xLock(real(base), lock); },
      [](sqlite3_file* base, int lock) { return real(base)->pMethods->xUnlock(real(base), lock); },
      [](sqlite3_file* base, int* out) {
        return real(base)->pMethods->xCheckReservedLock(real(base), out);
      },
      [](sqlite3_file* base, int op, void* arg) {
        return real(base)->pMethods->xFileControl(real(base), op, arg);
      },
      [](sqlite3_file* base) { return real(base)->pMethods->xSectorSize(real(base)); },
      [](sqlite3_file* base) { return real(base)->pMethods->xDeviceCharacteristics(real(base)); },
      [](sqlite3_file* base, int page, int page_size, int extend, void volatile** out) {
        return real(base)->pMethods->xShmMap(real(base), page, page_size, extend, out);
      },
      [](sqlite3_file* base, int offset, int n, int flags) {
        return real(base)->pMethods->xShmLock(real(base), offset, n, flags);
      },
      [](sqlite3_file* base) { real(base)->pMethods->xShmBarrier(real(base)); },
      [](sqlite3_file* base, int remove_it) {
        return real(base)->pMethods->xShmUnmap(real(base), remove_it);
      },
      [](sqlite3_file* base, sqlite3_int64 offset, int amount, void** out) {
        return real(base)->pMethods->xFetch(real(base), offset, amount, out);
      },
      [](sqlite3_file* base, sqlite3_int64 offset, void* at) {
        return real(base)->pMethods->xUnfetch(real(base), offset, at);
      },
  };

  std::shared_ptr<DiskRoom> room_;
  // Owned by SQLite's VFS list, not by this object.
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
};

}  // namespace pellix::storage::testing
