/*
 * Exercises the registry through its public calls, with a fresh registry and work signal for each
 * test. The tests check aliases and claim counts, lease lookup by key and path, removal against
 * writers and readers, guard lifetime, and file-lock pruning. Several drain the signal first, so
 * that the next read shows just the touch made by the release under test.
 */
#include "media/media_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <vector>

namespace pellix::media {
namespace {

class MediaRegistryTest : public ::testing::Test {
 protected:
  // Declared before registry_, whose initializer uses it. The registry gets its own copy, yet the
  // tests read its touches here, so copies of the signal must share their state.
  jobs::WorkSignal signal_;
  std::shared_ptr<MediaRegistry> registry_ = MediaRegistry::create(signal_);
};

TEST_F(MediaRegistryTest, ClaimsCountPerOwnerThroughAliases) {
  registry_->register_owner("R", "I");
  EXPECT_EQ(registry_->owner_of("R"), "I");
  EXPECT_EQ(registry_->owner_of("X"), "X");
  // Locks are per id: the recording's is not its capture's.
  EXPECT_EQ(registry_->owner_lock("R"), registry_->owner_lock("R"));
  EXPECT_NE(registry_->owner_lock("R"), registry_->owner_lock("I"));
  EXPECT_NE(registry_->owner_lock("R"), registry_->owner_lock("X"));

  EXPECT_FALSE(registry_->is_claimed("I"));
  {
    MediaClaim first = registry_->claim("R");
    // Both claims count for I, one through the alias and one directly, which brings the count to
    // 2.
    MediaClaim second = registry_->claim("I");
    EXPECT_EQ(first.owner(), "I");
    EXPECT_TRUE(registry_->is_claimed("I"));
    {
      // The move hands the claim over, so the end of this inner block lowers the count from 2 to
      // 1, and first has nothing left to release later.
      MediaClaim moved = std::move(first);
      (void)signal_.take_changed();
    }
    EXPECT_EQ(signal_.take_changed(), (jobs::WorkSignal::Owners{"I"}));
    EXPECT_TRUE(registry_->is_claimed("R"));  // the second claim still holds
  }
  EXPECT_FALSE(registry_->is_claimed("I"));
  EXPECT_EQ(signal_.take_changed(), (jobs::WorkSignal::Owners{"I"}));
}

TEST_F(MediaRegistryTest, LeasesAreFoundByTheirOwnKeyAndPath) {
  registry_->register_owner("R", "I");
  const MediaLease lease = registry_->acquire_lease("R", "/data/recordings/R/mix.m4a");
  EXPECT_TRUE(std::regex_match(
      lease.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(lease.path, "/data/recordings/R/mix.m4a");
  // A plain MediaLease does not release itself, so this lease on /x stays held under R; the checks
  // after the release below therefore go by path.
  EXPECT_NE(registry_->acquire_lease("R", "/x").id, lease.id);

  const std::vector<std::string> owner_only{"I"};
  const std::vector<std::string> both{"I", "R"};
  EXPECT_FALSE(registry_->any_leased(owner_only));
  EXPECT_TRUE(registry_->any_leased(both));
  EXPECT_FALSE(registry_->any_leased({}));
  EXPECT_TRUE(registry_->path_leased("/data/recordings/R/mix.m4a"));

  (void)signal_.take_changed();
  registry_->release_lease(lease.id);
  EXPECT_FALSE(registry_->path_leased("/data/recordings/R/mix.m4a"));
  EXPECT_EQ(signal_.take_changed(), (jobs::WorkSignal::Owners{"I"}));
  const std::uint64_t version = signal_.version();
  registry_->release_lease(lease.id);  // no longer held: ignored, nothing touched
  EXPECT_EQ(signal_.version(), version);
}

TEST_F(MediaRegistryTest, RemovalClaimsOnlyQuietMediaAndWaitsForItToGoQuiet) {
  using std::chrono::milliseconds;
  registry_->register_owner("R", "I");
  const std::vector<std::string> keys{"R"};
  {
    MediaClaim writer = registry_->claim("I");
    // With a zero timeout the media is checked once and the call returns without waiting.
    EXPECT_FALSE(registry_->claim_for_removal("R", keys, milliseconds(0)));
  }
  {
    const MediaLease reader = registry_->acquire_lease("R", "/r/mix.m4a");
    EXPECT_FALSE(registry_->claim_for_removal("R", keys, milliseconds(0)));
    registry_->release_lease(reader.id);
  }
  {
    // The earlier writer and reader are both gone, so the first check succeeds and the removal
    // itself now counts as a claim on I.
    auto removal = registry_->claim_for_removal("R", keys, milliseconds(0));
    ASSERT_TRUE(removal);
    EXPECT_EQ(removal->owner(), "I");
    EXPECT_TRUE(registry_->is_claimed("R"));
    // One removal at a time.
    EXPECT_FALSE(registry_->claim_for_removal("R", keys, milliseconds(0)));
  }

  // A removal that finds the media leased goes on as soon as the lease is released.
  const MediaLease reader = registry_->acquire_lease("R", "/r/mix.m4a");
  // The release below may come before or after this thread's first check; the removal must succeed
  // in both orders.
  auto waiting = std::async(std::launch::async, [&] {
    return registry_->claim_for_removal("R", keys, std::chrono::minutes(1)).has_value();
  });
  registry_->release_lease(reader.id);
  // The 30 seconds are shorter than the removal's own minute, so a missed wake-up fails here
  // instead of passing for a slow success.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

TEST_F(MediaRegistryTest, LeaseGuardReleasesOnlyWhileTheRegistryLives) {
  {
    MediaLeaseGuard guard(registry_->acquire_lease("K", "/p"), registry_);
    EXPECT_TRUE(registry_->path_leased("/p"));
  }
  EXPECT_FALSE(registry_->path_leased("/p"));
  MediaLeaseGuard orphan(registry_->acquire_lease("K", "/q"), registry_);
  // Guards hold weak pointers, so this drops the last owner and destroys the registry; orphan's
  // destructor then finds nothing to lock.
  registry_.reset();  // the guard outlives the registry without harm
}

TEST_F(MediaRegistryTest, FileLocksAreSharedWhileHeldAndPrunedWhenTheTableGrows) {
  MediaRegistry::Lock held = registry_->file_lock("/a");
  EXPECT_EQ(registry_->file_lock("/a"), held);
  std::vector<MediaRegistry::Lock> soon_dead;
  // Going past the threshold of 256 prunes nothing here, since the vector keeps every lock alive:
  // 300 entries plus /a make 301.
  for (int i = 0; i < 300; ++i)
    soon_dead.push_back(registry_->file_lock("/d/" + std::to_string(i)));
  soon_dead.clear();
  EXPECT_EQ(registry_->file_lock_entries(), 301u);
  // 301 exceeds 256, so this miss drops the 300 dead entries, keeps /a and adds /new.
  MediaRegistry::Lock fresh = registry_->file_lock("/new");
  EXPECT_EQ(registry_->file_lock_entries(), 2u);  // the live one and the new one
  EXPECT_EQ(registry_->file_lock("/a"), held);
}

}  // namespace
}  // namespace pellix::media
