#pragma once

// Every owner's latest audio job heads (see planning_store.h), kept beside the library's
// connection between whole reads of them, so that a whole read after a few changes reads the
// owners they touched instead of every owner of the library.
//
// The connection tells the kept heads of every row it is about to change (the statements of
// triggers included, whatever store wrote them): a job row of an audio kind names its owner; a
// capture item, recording or manual input row names the owner of its id; a job state row names
// the owner whose latest job it belongs to. Each owner named is read again at the next read,
// whether the change was committed, failed or rolled back; a change that cannot be placed (an id
// that is not text, too many owners at once) and a commit of another connection
// (the database's data version moves) or a schema change have everything read again. Inside an
// open transaction the heads are read from the library and not kept: the transaction may yet
// roll back what it reads.
//
// Guarded by the library connection's mutex: read() runs inside Storage::with_connection, and the
// connection's watch inside its statements, so the two never overlap.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "database/sqlite.h"
#include "storage/planning_store.h"
#include "storage/queries.h"

namespace pellix::planning::store {

using OwnerAudioJobHeadList = std::vector<OwnerAudioJobHeads>;
// The job sequences a read met (each owner's latest run and summary), with their owners.
using AudioJobSequences = std::vector<std::pair<std::int64_t, std::string>>;
// Reads the heads in owner order from the library: of every owner, or of the one named; adds the
// sequences of the jobs read to the list given.
using AudioJobHeadsRead = std::function<storage::StoreResult<OwnerAudioJobHeadList>(
    database::Connection&, std::optional<std::string_view>, AudioJobSequences&)>;

class KeptAudioJobHeads {
 public:
  KeptAudioJobHeads() = default;
  KeptAudioJobHeads(const KeptAudioJobHeads&) = delete;
  KeptAudioJobHeads& operator=(const KeptAudioJobHeads&) = delete;

  // The heads of every owner as `read` of every owner would answer now. The list is shared with
  // the kept one: it must not be changed, and it stays as it is while it is held. The first call
  // starts the connection's watch, which stays as long as the connection.
  storage::StoreResult<std::shared_ptr<const OwnerAudioJobHeadList>> read(
      database::Connection& conn, const AudioJobHeadsRead& read);

 private:
  // Where the columns that name owners sit in their tables (-1 where a table lacks one: then its
  // every change has everything read again).
  struct Columns {
    int job_owner = -1;
    int job_work_type = -1;
    int item_id = -1;
    int recording_id = -1;
    int manual_id = -1;
  };

  void changed(const database::RowChange& change);
  // Names the owner of one side of a change; a side without a row names nobody.
  void name_owner(bool side, std::optional<std::string_view> owner);
  void name_sequence(std::int64_t sequence);
  storage::StoreResult<void> read_all(database::Connection& conn, const AudioJobHeadsRead& read);
  storage::StoreResult<void> read_named(database::Connection& conn, const AudioJobHeadsRead& read);

  bool watching_ = false;
  Columns columns_;
  // The database's data version and schema version as the kept heads were last read.
  std::optional<std::pair<std::int64_t, std::int64_t>> versions_;
  // Null until the first whole read; shared with the callers it was handed to, who are counted
  // in held_ while they hold it (a list of its own, with a count of its own, once changed).
  std::shared_ptr<OwnerAudioJobHeadList> heads_;
  std::shared_ptr<std::atomic<int>> held_;
  bool all_changed_ = true;
  std::set<std::string, std::less<>> changed_owners_;
  // The latest jobs' sequences, each with its owner. Sequences an owner no longer has stay until
  // the next whole read: naming that owner once more reads it again, nothing worse.
  std::unordered_map<std::int64_t, std::string> owner_of_sequence_;
};

}  // namespace pellix::planning::store
