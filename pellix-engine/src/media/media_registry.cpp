/*
 * Keeps in-memory tables of who is using media, so that a removal gets its claim only once the
 * writers and the relevant readers are gone. Claims are counted under the owner a key resolves to,
 * while leases stay under the key they were taken with. Dropping a claim or lease handle calls
 * back into the registry, which updates its table under the mutex, unlocks, and then touches the
 * owner in the work signal. That touch makes a waiting removal check again.
 */
#include "media/media_registry.h"

#include "runtime/uuid.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace pellix::media {
namespace {

// A file-lock table past this size drops its dead entries before it grows further.
constexpr std::size_t kFileLockPruneThreshold = 256;

}  // namespace

// --- MediaClaim ---

MediaClaim& MediaClaim::operator=(MediaClaim&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    registry_ = std::move(other.registry_);
  }
  return *this;
}

MediaClaim::~MediaClaim() { release(); }

// Moving the pointer out leaves registry_ null, so a second call does nothing; the local copy
// keeps the registry alive during the call.
void MediaClaim::release() {
  if (auto registry = std::move(registry_)) registry->release_claim(owner_);
}

// --- MediaLeaseGuard ---

MediaLeaseGuard& MediaLeaseGuard::operator=(MediaLeaseGuard&& other) noexcept {
  if (this != &other) {
    release();
    lease_ = std::move(other.lease_);
    registry_ = std::move(other.registry_);
  }
  return *this;
}

MediaLeaseGuard::~MediaLeaseGuard() { release(); }

// An expired registry locks to null and nothing is released. The defaulted move empties the
// source's pointer, so a moved-from guard does nothing here either.
void MediaLeaseGuard::release() {
  if (auto registry = registry_.lock()) registry->release_lease(lease_.id);
  registry_.reset();
}

// --- MediaRegistry ---

std::shared_ptr<MediaRegistry> MediaRegistry::create(jobs::WorkSignal signal) {
  return std::shared_ptr<MediaRegistry>(new MediaRegistry(std::move(signal)));
}

std::string MediaRegistry::owner_of_locked(std::string_view key) const {
  const auto alias = aliases_.find(std::string(key));
  return alias != aliases_.end() ? alias->second : std::string(key);
}

void MediaRegistry::register_owner(std::string_view key, std::string_view owner) {
  std::lock_guard lock(mutex_);
  aliases_.insert_or_assign(std::string(key), std::string(owner));
}

std::string MediaRegistry::owner_of(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return owner_of_locked(key);
}

MediaRegistry::Lock MediaRegistry::owner_lock(std::string_view key) {
  std::lock_guard lock(mutex_);
  return owners_[std::string(key)].lock;
}

MediaClaim MediaRegistry::claim(std::string_view key) {
  std::string owner;
  {
    std::lock_guard lock(mutex_);
    owner = owner_of_locked(key);
    // The claim stores the owner resolved here, so an alias changed later cannot make its release
    // lower another owner's count.
    ++owners_[owner].claims;
  }
  return MediaClaim(std::move(owner), shared_from_this());
}

// Locks mutex_ itself, so the caller must not hold it. The count stops at zero instead of wrapping
// around.
void MediaRegistry::release_claim(const std::string& owner) {
  {
    std::lock_guard lock(mutex_);
    auto found = owners_.find(owner);
    if (found != owners_.end() && found->second.claims > 0) --found->second.claims;
  }
  signal_.touch(owner);
}

bool MediaRegistry::is_claimed(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto found = owners_.find(owner_of_locked(key));
  return found != owners_.end() && found->second.claims != 0;
}

std::optional<MediaClaim> MediaRegistry::claim_for_removal(std::string_view key,
                                                           std::span<const std::string> leased_keys,
                                                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Read before the check: a release between the check and the wait still ends the wait.
    const std::uint64_t seen = signal_.version();
    {
      std::lock_guard lock(mutex_);
      std::string owner = owner_of_locked(key);
      Owner& entry = owners_[owner];
      if (entry.claims == 0 && !any_leased_locked(leased_keys)) {
        ++entry.claims;
        // The move into the optional leaves this temporary without a registry; otherwise its
        // destructor would lock mutex_ again while it is still held.
        return MediaClaim(std::move(owner), shared_from_this());
      }
    }
    const auto now = std::chrono::steady_clock::now();
    // Tested after the check, so a zero timeout still gets one attempt.
    if (now >= deadline) return std::nullopt;
    // Rounded up: with 0.4 ms left, truncation would ask for a 0 ms wait and the loop would spin
    // until the deadline.
    signal_.wait_newer(seen, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  }
}

MediaLease MediaRegistry::acquire_lease(std::string_view key, const std::filesystem::path& path) {
  auto id = runtime::random_uuid();
  // The system's random source is gone; handing out guessable lease ids is not an option.
  if (!id) std::abort();
  MediaLease lease{std::move(*id), path.string()};
  std::lock_guard lock(mutex_);
  leases_.insert_or_assign(lease.id, LeaseEntry{std::string(key), lease.path});
  return lease;
}

void MediaRegistry::release_lease(std::string_view lease_id) {
  std::string owner;
  {
    std::lock_guard lock(mutex_);
    const auto found = leases_.find(std::string(lease_id));
    if (found == leases_.end()) return;
    // Resolved before the erase destroys the key, and by the alias in force now, not the one at
    // acquisition.
    owner = owner_of_locked(found->second.key);
    leases_.erase(found);
  }
  signal_.touch(owner);
}

bool MediaRegistry::any_leased(std::span<const std::string> keys) const {
  std::lock_guard lock(mutex_);
  return any_leased_locked(keys);
}

bool MediaRegistry::any_leased_locked(std::span<const std::string> keys) const {
  return std::any_of(leases_.begin(), leases_.end(), [&](const auto& entry) {
    return std::find(keys.begin(), keys.end(), entry.second.key) != keys.end();
  });
}

// Compares path text, so two spellings of one file do not match.
bool MediaRegistry::path_leased(const std::filesystem::path& path) const {
  const std::string wanted = path.string();
  std::lock_guard lock(mutex_);
  return std::any_of(leases_.begin(), leases_.end(),
                     [&](const auto& entry) { return entry.second.path == wanted; });
}

MediaRegistry::Lock MediaRegistry::file_lock(const std::filesystem::path& path) {
  const std::string key = path.string();
  std::lock_guard lock(mutex_);
  if (auto found = file_locks_.find(key); found != file_locks_.end()) {
    if (Lock live = found->second.lock()) return live;
  }
  // Runs only when a new lock is needed, and drops only locks that nobody holds; with all of them
  // held the table still grows.
  if (file_locks_.size() > kFileLockPruneThreshold) {
    std::erase_if(file_locks_, [](const auto& entry) { return entry.second.expired(); });
  }
  Lock made = std::make_shared<std::mutex>();
  // Assigns rather than inserts, because an expired entry for this path may still be in the table.
  file_locks_.insert_or_assign(key, made);
  return made;
}

std::size_t MediaRegistry::file_lock_entries() const {
  std::lock_guard lock(mutex_);
  return file_locks_.size();
}

}  // namespace pellix::media
