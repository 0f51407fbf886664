#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/work_signal.h"

namespace pellix::media {

class MediaRegistry;

// A read lease handed out for playback or analysis: a random UUID v4 id and the leased path.
struct MediaLease {
  std::string id;
  std::string path;
  bool operator==(const MediaLease&) const = default;
};

// One claim of an owner's media for writing; dropping it releases the claim and touches the
// owner in the work signal, which is what wakes a removal waiting for the media to go quiet.
class MediaClaim {
 public:
  MediaClaim(MediaClaim&& other) noexcept = default;
  MediaClaim& operator=(MediaClaim&& other) noexcept;
  MediaClaim(const MediaClaim&) = delete;
  MediaClaim& operator=(const MediaClaim&) = delete;
  ~MediaClaim();

  const std::string& owner() const { return owner_; }

 private:
  friend class MediaRegistry;
  MediaClaim(std::string owner, std::shared_ptr<MediaRegistry> registry)
      : owner_(std::move(owner)), registry_(std::move(registry)) {}
  void release();

  std::string owner_;
  std::shared_ptr<MediaRegistry> registry_;  // null once released or moved from
};

// A lease that releases itself when dropped, if the registry still exists.
class MediaLeaseGuard {
 public:
  MediaLeaseGuard(MediaLease lease, std::weak_ptr<MediaRegistry> registry)
      : lease_(std::move(lease)), registry_(std::move(registry)) {}
  MediaLeaseGuard(MediaLeaseGuard&&) noexcept = default;
  MediaLeaseGuard& operator=(MediaLeaseGuard&& other) noexcept;
  MediaLeaseGuard(const MediaLeaseGuard&) = delete;
  MediaLeaseGuard& operator=(const MediaLeaseGuard&) = delete;
  ~MediaLeaseGuard();

  const MediaLease& lease() const { return lease_; }

 private:
  void release();

  MediaLease lease_;
  std::weak_ptr<MediaRegistry> registry_;
};

// The engine's one record of who is using media files right now: to which owner a key (a
// recording or capture item id) belongs, the lock that serializes writes of an owner's rows and
// media, whether someone is still writing an owner's media (claims), and whether a reader holds
// a lease on a file. Removal of media waits until an owner has neither.
//
// One mutex guards every table; it is held only for one table operation, never across a wait,
// a callback or the work signal. Owner and file locks are separate mutexes that callers hold
// outside it. Lock order for callers: a media claim, a file lock, the owner lock, then the
// library's connection mutex.
class MediaRegistry : public std::enable_shared_from_this<MediaRegistry> {
 public:
  // The lock objects handed out. Holding a shared_ptr keeps a file lock alive in the registry.
  using Lock = std::shared_ptr<std::mutex>;

  static std::shared_ptr<MediaRegistry> create(jobs::WorkSignal signal);

  MediaRegistry(const MediaRegistry&) = delete;
  MediaRegistry& operator=(const MediaRegistry&) = delete;

  // Records `owner` as the owner of `key`, replacing an earlier alias: a recording made for a
  // capture belongs to that capture item, and an item with a parent to the parent.
  void register_owner(std::string_view key, std::string_view owner);
  // The alias of `key`, or `key` itself. One step: aliases are not followed further.
  std::string owner_of(std::string_view key) const;

  // The lock of `key` itself, made on first use and kept for the registry's life. Not resolved
  // to the owner: a recording made for a capture has a lock apart from the capture's, so a
  // writer of the capture may edit the recording's row without waiting on itself, and an alias
  // registered meanwhile never hands two writers of one key two different locks.
  Lock owner_lock(std::string_view key);

  // Claims the key's owner for writing. Claims are counted; it never fails.
  MediaClaim claim(std::string_view key);
  bool is_claimed(std::string_view key) const;

  // Claims the owner of `key` for removing its media, once nothing uses it: no claim on the
  // owner and no lease taken with one of `leased_keys`. The check and the claim are one step,
  // so no writer slips in between; the claim then keeps other removals and saves out until the
  // removal ends. While the media is in use this waits on the work signal (every released claim
  // or lease touches it) for at most `timeout`; none when it is still in use then.
  std::optional<MediaClaim> claim_for_removal(std::string_view key,
                                              std::span<const std::string> leased_keys,
                                              std::chrono::milliseconds timeout);

  MediaLease acquire_lease(std::string_view key, const std::filesystem::path& path);
  // A lease id that is not held is ignored.
  void release_lease(std::string_view lease_id);
  // Whether a lease was taken with one of the keys exactly as given (not resolved to owners).
  bool any_leased(std::span<const std::string> keys) const;
  bool path_leased(const std::filesystem::path& path) const;

  // The lock of one file, shared by everyone who asks while someone still holds it.
  Lock file_lock(const std::filesystem::path& path);

  const jobs::WorkSignal& work_signal() const { return signal_; }
  // Entries of the file-lock table, live or not (tests of its pruning).
  std::size_t file_lock_entries() const;

 private:
  friend class MediaClaim;
  explicit MediaRegistry(jobs::WorkSignal signal) : signal_(std::move(signal)) {}

  struct Owner {
    Lock lock = std::make_shared<std::mutex>();
    std::uint64_t claims = 0;
  };
  struct LeaseEntry {
    std::string key;
    std::string path;
  };

  // Require mutex_.
  std::string owner_of_locked(std::string_view key) const;
  bool any_leased_locked(std::span<const std::string> keys) const;
  void release_claim(const std::string& owner);

  jobs::WorkSignal signal_;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> aliases_;                   // guarded by mutex_
  std::unordered_map<std::string, Owner> owners_;                          // guarded by mutex_
  std::unordered_map<std::string, LeaseEntry> leases_;                     // guarded by mutex_
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> file_locks_;  // guarded by mutex_
};

}  // namespace pellix::media
