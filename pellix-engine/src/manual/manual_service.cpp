/*
 * Creates, updates, lists, snapshots and deletes manual inputs in the engine's storage. Except for
 * the plain listing, each operation moves its storage work into a blocking step that holds the
 * admission lock, so these steps run one at a time. Creating and updating check under that lock
 * that the engine is still open, and publish an event once the change is stored. Deletion goes
 * further: it fences the input and cancels its work under the lock, then waits without the lock
 * until that work has settled.
 */
#include "manual/manual_service.h"

#include <set>

#include "core/manual/translation_conditions.h"
#include "core/text/utf8.h"
#include "jobs/run_blocking.h"
#include "manual/manual_state.h"
#include "runtime/wall_clock.h"
#include "storage/manual_store.h"
#include "storage/store_steps.h"
#include "storage/planning_store.h"

namespace pellix::manual {
namespace {

using engine::EngineError;
using engine::EngineState;

// Unpacks the attachment array inside each saved revision's JSON body and looks for ?2 among the
// revisions owned by ?1. EXISTS yields one row, 0 or 1, even when the input has no revisions.
constexpr std::string_view kRevisionNamesAttachmentSql =
    "SELECT EXISTS(SELECT 1 FROM manual_revisions r,json_each(r.body,'$.input.attachments') a "
    "WHERE r.owner_id=?1 AND a.value=?2)";

// Attachments the update dropped: unless a saved revision still names one (an analysis may read
// it), its stored copy is released.
ManualResult<void> release_dropped(EngineState& engine, const records::ManualInput& before,
                                   const std::vector<std::string>& kept) {
  // The set holds views into `kept`, so that vector must stay unchanged while the loop runs.
  std::set<std::string_view> still(kept.begin(), kept.end());
  for (const std::string& id : before.attachments) {
    if (still.contains(id)) continue;
    auto named = engine.storage()->with_connection([&](database::Connection& conn) {
      return storage::store_value<bool>(conn, kRevisionNamesAttachmentSql, {before.id, id});
    });
    if (!named) return std::unexpected(std::move(named.error()));
    if (*named) continue;
    auto attachment = store::manual_attachment(*engine.storage(), id);
    if (!attachment) return std::unexpected(std::move(attachment.error()));
    // A copy whose removal is running or finished keeps its state; setting it back to pending
    // would ask for the same removal again.
    if (attachment->media_retention == records::MediaRetentionState::removing ||
        attachment->media_retention == records::MediaRetentionState::discarded) {
      continue;
    }
    // This just records that the copy may go; no file is touched here. An error left from earlier
    // work is cleared along with it.
    attachment->media_retention = records::MediaRetentionState::discard_pending;
    attachment->error.reset();
    if (auto saved = store::save_manual_attachment(*engine.storage(), *attachment); !saved) {
      return saved;
    }
  }
  return {};
}

}  // namespace

EngineError invalid_input(std::string_view code) {
  return EngineError::InvalidInput{std::string(code)};
}

// Looks for ASCII white space alone: "" and " \n" give false, while a no-break space counts as
// visible.
bool has_visible_text(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos;
}

ManualResult<void> check_open(EngineState& engine) {
  if (engine.is_closed()) return std::unexpected(EngineError::Closed{});
  return {};
}

// The limit applies to the sum over all blocks and counts UTF-8 bytes, so "é" adds 2. Block ids
// must be non-empty and unique within the list; a block with empty text is accepted.
ManualResult<void> validate_text(const std::vector<records::TextBlock>& blocks) {
  std::uint64_t bytes = 0;
  std::set<std::string_view> ids;
  for (const auto& block : blocks) {
    bytes += block.text.size();
    if (block.id.empty() || !ids.insert(block.id).second || bytes > kMaxTextBytes) {
      return std::unexpected(invalid_input(kInvalidTextText));
    }
  }
  return {};
}

void changed(EngineState& engine, std::string_view input_id) {
  engine.events().publish(events::EventKind::kAnalysis, input_id);
}

// The coroutine's own `shared` keeps the engine alive while the blocking step uses it by
// reference. The step is awaited before the frame ends, so its captured references stay valid.
asio::awaitable<ManualResult<records::ManualInput>> create_input(
    std::shared_ptr<EngineState> shared) {
  auto& engine = *shared;
  auto creating = jobs::run_blocking(engine, [&]() -> ManualResult<records::ManualInput> {
    // Locked inside the blocking step, so the lock is released before the coroutine resumes and is
    // never held across a suspension.
    std::lock_guard admission(engine.manual_state().admission());
    if (auto open = check_open(engine); !open) return std::unexpected(open.error());
    auto id = storage::new_id();
    if (!id) return std::unexpected(std::move(id.error()));
    records::ManualInput input;
    input.id = std::move(*id);
    input.revision = 1;
    input.created_at_ms = runtime::unix_ms();
    input.updated_at_ms = runtime::unix_ms();
    if (auto inserted = store::insert_input(*engine.storage(), input); !inserted) {
      return std::unexpected(inserted.error());
    }
    changed(engine, input.id);
    return input;
  });
  co_return co_await std::move(creating);
}

asio::awaitable<ManualResult<records::ManualInput>> update_input(
    std::shared_ptr<EngineState> shared, std::string input_id, records::ManualInputUpdate update) {
  auto& engine = *shared;
  auto updating = jobs::run_blocking(engine, [&]() -> ManualResult<records::ManualInput> {
    std::lock_guard admission(engine.manual_state().admission());
    if (auto open = check_open(engine); !open) return std::unexpected(open.error());
    // All checks come before the first write, so a refused update leaves the stored input as it
    // was.
    if (auto valid = validate_text(update.blocks); !valid) return std::unexpected(valid.error());
    if (translation::exceeds_limits(update.draft_context)) {
      return std::unexpected(invalid_input(translation::kTranslationContextTooLarge));
    }
    // The title is measured in characters, unlike the block texts, which are measured in bytes.
    if (text::char_count(update.title) > kMaxTitleCharacters ||
        update.attachments.size() > kMaxAttachments) {
      return std::unexpected(invalid_input(kInputTooLargeText));
    }
    std::set<std::string_view> seen;
    for (const std::string& id : update.attachments) {
      auto attachment = store::manual_attachment(*engine.storage(), id);
      if (!attachment) return std::unexpected(attachment.error());
      // An attachment must belong to this input and be listed once; ["a", "a"] is refused at the
      // second "a".
      if (attachment->owner_id != input_id || !seen.insert(id).second) {
        return std::unexpected(invalid_input(kInvalidAttachmentText));
      }
    }
    // Read before the write, because the old attachment list is needed to see what was dropped:
    // with [a, b, c] stored and [a, c] in the update, b is the candidate for release.
    auto before = store::manual_input(*engine.storage(), input_id);
    if (!before) return before;
    auto stored = store::update_input(*engine.storage(), input_id, update.draft_context, update);
    if (!stored) return stored;
    // The update stays stored even when releasing what it dropped fails.
    if (auto released = release_dropped(engine, *before, update.attachments); !released) {
      return std::unexpected(released.error());
    }
    changed(engine, input_id);
    return stored;
  });
  co_return co_await std::move(updating);
}

ManualResult<std::vector<records::ManualInput>> list_inputs(EngineState& engine) {
  return store::list_inputs(*engine.storage());
}

asio::awaitable<ManualResult<records::ManualSnapshot>> input_snapshot(
    std::shared_ptr<EngineState> shared, std::string input_id) {
  auto& engine = *shared;
  auto reading = jobs::run_blocking(engine, [&]() -> ManualResult<records::ManualSnapshot> {
    std::lock_guard admission(engine.manual_state().admission());
    // The input's jobs may settle meanwhile: a snapshot counts only when the jobs' states read
    // the same before and after it.
    for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
      auto before = planning::store::owner_job_states(*engine.storage(), input_id);
      if (!before) return std::unexpected(before.error());
      auto snapshot = store::snapshot(*engine.storage(), input_id);
      if (!snapshot) return snapshot;
      // The callback is optional; without one the snapshot keeps the executions that the store
      // gave it.
      if (const auto& executions = engine.manual_state().executions) {
        auto listed = executions(engine, input_id);
        if (!listed) return std::unexpected(std::move(listed.error()));
        snapshot->executions = std::move(*listed);
      }
      auto after = planning::store::owner_job_states(*engine.storage(), input_id);
      if (!after) return std::unexpected(after.error());
      // If a job goes from running to finished between the two reads, the lists differ and the
      // whole snapshot is read again, up to kSnapshotAttempts times.
      if (*before == *after) return snapshot;
    }
    return std::unexpected(EngineError::InvalidState{std::string(kSnapshotChangedText)});
  });
  co_return co_await std::move(reading);
}

// Waiting on one receiver after another takes no longer than the slowest job, since a flag already
// set is passed without suspending. A false result from changed() also ends the wait for that
// receiver, so one that can no longer change doesn't block forever.
asio::awaitable<void> wait_settled(std::vector<jobs::SettleReceiver> settled) {
  for (auto& flag : settled) {
    bool open = true;
    while (!flag.borrow() && open) {
      auto next = flag.changed();
      open = co_await std::move(next);
    }
  }
}

asio::awaitable<ManualResult<void>> delete_input(std::shared_ptr<EngineState> shared,
                                                 std::string input_id) {
  auto& engine = *shared;
  struct Fenced {
    std::vector<jobs::SettleReceiver> settled;
    bool already_deleted = false;
  };
  auto fencing = jobs::run_blocking(engine, [&]() -> ManualResult<Fenced> {
    std::lock_guard admission(engine.manual_state().admission());
    // Fencing and cancelling share one hold of the lock, so no other step under it can come
    // between them.
    auto fenced = store::fence_manual(*engine.storage(), input_id);
    if (!fenced) {
      // The row of a deleted input stays, marked deleted and then purged: deleting it again
      // changes nothing, and it returns once the work of the first delete has ended. An id the
      // library never held stays NotFound.
      if (!fenced.error().is<EngineError::NotFound>()) return std::unexpected(fenced.error());
      auto deleted = store::manual_deleted(*engine.storage(), input_id);
      // If the deletion mark can't be read or isn't set, the caller gets the original NotFound.
      if (!deleted || !*deleted) return std::unexpected(fenced.error());
      return Fenced{engine.manual_state().cancel_work(input_id, false), true};
    }
    return Fenced{engine.manual_state().cancel_work(input_id, false), false};
  });
  auto fenced = co_await std::move(fencing);
  if (!fenced) co_return std::unexpected(std::move(fenced.error()));
  if (fenced->already_deleted) {
    auto waiting = wait_settled(std::move(fenced->settled));
    co_await std::move(waiting);
    co_return ManualResult<void>{};
  }
  // Its queued requests leave the scheduler at once; nothing of it may start any more.
  engine.scheduler()->cancel_owner(input_id);
  // Announced before the wait, so listeners learn of the deletion even while cancelled work is
  // still winding down; a second event follows at the end.
  changed(engine, input_id);
  // Without the lock: the cancelled work takes it to record its end.
  auto waiting = wait_settled(std::move(fenced->settled));
  co_await std::move(waiting);
  // What its ended jobs left in the progress hub goes with it.
  engine.progress()->remove_owner(input_id);
  changed(engine, input_id);
  co_return ManualResult<void>{};
}

}  // namespace pellix::manual
