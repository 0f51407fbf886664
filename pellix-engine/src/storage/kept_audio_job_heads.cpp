#include "storage/kept_audio_job_heads.h"

#include <algorithm>
#include <atomic>
#include <tuple>

namespace pellix::planning::store {
namespace {

// Past this many owners named between two reads, reading every owner once costs less than
// reading each of them on its own.
constexpr std::size_t kMostNamedOwners = 128;
// Sequences kept past twice the owners (and this many) are mostly of jobs since replaced: the
// next read reads everything and forgets them.
constexpr std::size_t kSpareSequences = 1024;

constexpr std::string_view kKeptHeadsVersionsSql =
    "SELECT d.data_version,s.schema_version FROM pragma_data_version d,pragma_schema_version s";
constexpr std::string_view kKeptHeadsColumnSql =
    "SELECT cid FROM pragma_table_info(?1) WHERE name=?2";

// A kept list as a caller holds it: counted in `held` until the caller lets go of it.
class HandedAudioJobHeads {
 public:
  HandedAudioJobHeads(std::shared_ptr<OwnerAudioJobHeadList> list,
                      std::shared_ptr<std::atomic<int>> held)
      : list_(std::move(list)), held_(std::move(held)) {
    held_->fetch_add(1, std::memory_order_relaxed);
  }
  HandedAudioJobHeads(const HandedAudioJobHeads&) = delete;
  HandedAudioJobHeads& operator=(const HandedAudioJobHeads&) = delete;
  // Released after the caller's last read of the list: the kept heads change it in place only
  // once they have seen the count fall to nothing.
  ~HandedAudioJobHeads() { held_->fetch_sub(1, std::memory_order_release); }

  const OwnerAudioJobHeadList* list() const { return list_.get(); }

 private:
  std::shared_ptr<OwnerAudioJobHeadList> list_;
  std::shared_ptr<std::atomic<int>> held_;
};

bool is_audio_work_type(std::optional<std::string_view> work_type) {
  return work_type && (*work_type == "transcription" || *work_type == "audio_summary");
}

storage::StoreResult<int> kept_heads_column(database::Connection& conn, std::string_view table,
                                            std::string_view column) {
  int position = -1;
  auto found = storage::stored(
      conn.query_each(kKeptHeadsColumnSql, {table, column}, [&](const database::Row& row) {
        auto cid = row.get<std::int64_t>(0);
        if (!cid) return database::DbResult<void>(std::unexpected(std::move(cid.error())));
        position = static_cast<int>(*cid);
        return database::DbResult<void>();
      }));
  if (!found) return std::unexpected(std::move(found.error()));
  return position;
}

}  // namespace

storage::StoreResult<std::shared_ptr<const OwnerAudioJobHeadList>> KeptAudioJobHeads::read(
    database::Connection& conn, const AudioJobHeadsRead& read) {
  using Kept = std::shared_ptr<const OwnerAudioJobHeadList>;
  if (!conn.is_autocommit()) {
    AudioJobSequences unused;
    auto fresh = read(conn, std::nullopt, unused);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    return Kept(std::make_shared<OwnerAudioJobHeadList>(std::move(*fresh)));
  }
  if (!watching_) {
    conn.set_change_watch([this](const database::RowChange& change) { changed(change); });
    watching_ = true;
  }
  auto versions =
      storage::stored(conn.query_row(kKeptHeadsVersionsSql, {}, [](const database::Row& row) {
        return row.get_all<std::int64_t, std::int64_t>();
      }));
  if (!versions) return std::unexpected(std::move(versions.error()));
  const std::pair<std::int64_t, std::int64_t> now{std::get<0>(*versions), std::get<1>(*versions)};
  if (versions_ != now) all_changed_ = true;
  if (all_changed_ || !heads_) {
    if (!versions_ || versions_->second != now.second) {
      // Columns move only with the schema.
      Columns columns;
      for (auto [field, table, column] :
           {std::tuple{&columns.job_owner, "analysis_jobs", "owner_id"},
            std::tuple{&columns.job_work_type, "analysis_jobs", "work_type"},
            std::tuple{&columns.item_id, "capture_items", "id"},
            std::tuple{&columns.recording_id, "recordings", "id"},
            std::tuple{&columns.manual_id, "manual_inputs", "id"}}) {
        auto position = kept_heads_column(conn, table, column);
        if (!position) return std::unexpected(std::move(position.error()));
        *field = *position;
      }
      columns_ = columns;
    }
    if (auto done = read_all(conn, read); !done) return std::unexpected(std::move(done.error()));
    versions_ = now;
  } else if (!changed_owners_.empty()) {
    if (auto done = read_named(conn, read); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  auto handed = std::make_shared<HandedAudioJobHeads>(heads_, held_);
  const OwnerAudioJobHeadList* list = handed->list();
  return Kept(std::move(handed), list);
}

storage::StoreResult<void> KeptAudioJobHeads::read_all(database::Connection& conn,
                                                       const AudioJobHeadsRead& read) {
  AudioJobSequences sequences;
  auto fresh = read(conn, std::nullopt, sequences);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  heads_ = std::make_shared<OwnerAudioJobHeadList>(std::move(*fresh));
  held_ = std::make_shared<std::atomic<int>>(0);
  owner_of_sequence_.clear();
  owner_of_sequence_.reserve(sequences.size());
  for (auto& [sequence, owner] : sequences)
    owner_of_sequence_.insert_or_assign(sequence, std::move(owner));
  changed_owners_.clear();
  all_changed_ = false;
  return {};
}

storage::StoreResult<void> KeptAudioJobHeads::read_named(database::Connection& conn,
                                                         const AudioJobHeadsRead& read) {
  // Acquire: a caller that let go of the list on another thread read it before the count fell,
  // so before the changes below.
  if (held_->load(std::memory_order_acquire) > 0) {
    // A caller still holds the list: it keeps the one it was handed.
    heads_ = std::make_shared<OwnerAudioJobHeadList>(*heads_);
    held_ = std::make_shared<std::atomic<int>>(0);
  }
  auto& heads = *heads_;
  // Set where an owner's read answers for others too: everything is read instead.
  bool whole = false;
  for (const std::string& owner : changed_owners_) {
    AudioJobSequences sequences;
    auto fresh = read(conn, owner, sequences);
    if (!fresh) {
      // Half the named owners may be read again: the next read reads everything.
      all_changed_ = true;
      return std::unexpected(std::move(fresh.error()));
    }
    if (fresh->size() > 1 || (!fresh->empty() && fresh->front().owner_id != owner)) {
      whole = true;
      break;
    }
    for (auto& [sequence, named] : sequences) {
      owner_of_sequence_.insert_or_assign(sequence, std::move(named));
    }
    const auto at = std::lower_bound(
        heads.begin(), heads.end(), owner,
        [](const OwnerAudioJobHeads& entry, const std::string& id) { return entry.owner_id < id; });
    const bool listed = at != heads.end() && at->owner_id == owner;
    if (fresh->empty()) {
      if (listed) heads.erase(at);
    } else if (listed) {
      *at = std::move(fresh->front());
    } else {
      heads.insert(at, std::move(fresh->front()));
    }
  }
  if (whole) {
    all_changed_ = true;
    return read_all(conn, read);
  }
  changed_owners_.clear();
  if (owner_of_sequence_.size() > 2 * heads.size() + kSpareSequences) all_changed_ = true;
  return {};
}

void KeptAudioJobHeads::name_owner(bool side, std::optional<std::string_view> owner) {
  if (!side || all_changed_) return;
  if (!owner) {
    all_changed_ = true;
    return;
  }
  if (!changed_owners_.contains(*owner)) changed_owners_.emplace(*owner);
  if (changed_owners_.size() > kMostNamedOwners) {
    all_changed_ = true;
    changed_owners_.clear();
  }
}

void KeptAudioJobHeads::name_sequence(std::int64_t sequence) {
  const auto found = owner_of_sequence_.find(sequence);
  if (found != owner_of_sequence_.end()) name_owner(true, found->second);
}

void KeptAudioJobHeads::changed(const database::RowChange& change) {
  if (all_changed_) return;
  const std::string_view table = change.table();
  // Both sides of each change: a row moved from one owner to another changes both.
  const auto name_id_column = [&](int column) {
    if (column < 0) {
      all_changed_ = true;
      return;
    }
    name_owner(change.has_before(), change.text_before(column));
    name_owner(change.has_after(), change.text_after(column));
  };
  if (table == "analysis_jobs") {
    if (columns_.job_owner < 0 || columns_.job_work_type < 0) {
      all_changed_ = true;
      return;
    }
    // The heads are read from the audio kinds' rows alone.
    const bool before =
        change.has_before() && is_audio_work_type(change.text_before(columns_.job_work_type));
    const bool after =
        change.has_after() && is_audio_work_type(change.text_after(columns_.job_work_type));
    if (before) name_owner(true, change.text_before(columns_.job_owner));
    if (after) name_owner(true, change.text_after(columns_.job_owner));
  } else if (table == "analysis_job_states") {
    // The heads read a state row through its sequence alone: only the latest jobs' rows count.
    if (change.has_before()) name_sequence(change.rowid_before());
    if (change.has_after()) name_sequence(change.rowid_after());
  } else if (table == "capture_items") {
    name_id_column(columns_.item_id);
  } else if (table == "recordings") {
    name_id_column(columns_.recording_id);
  } else if (table == "manual_inputs") {
    name_id_column(columns_.manual_id);
  }
}

}  // namespace pellix::planning::store
