#pragma once

// The open manual jobs as store::open_jobs reads them, for the dispatch passes that read them at
// every change of the engine's work: each job's body is read into its record once, and that
// record is handed out again for as long as the stored body stays byte for byte the text it was
// read from. Every read still asks the library for the open jobs and their bodies, so a write of
// any store or connection shows at the next read exactly as without the kept records; what is
// saved is the reading of the bodies that did not change, which cost a pass over a full queue
// more than the rest of it. A job no longer open is forgotten at the first read that misses it.
//
// Not locked: its owner serializes the reads.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "records/manual_records.h"
#include "storage/manual_store.h"

namespace pellix::manual::store {

class KeptManualWorks {
 public:
  // Shared with the kept record, which is never changed: a caller that changes a job copies it.
  using Work = std::shared_ptr<const records::ManualWork>;

  KeptManualWorks() = default;
  KeptManualWorks(const KeptManualWorks&) = delete;
  KeptManualWorks& operator=(const KeptManualWorks&) = delete;

  // The jobs open_jobs would return now, in its order; it fails where that would.
  StoreResult<std::vector<Work>> open_jobs(Storage& storage);

 private:
  struct Kept {
    std::string body;
    Work work;
  };
  // By the job row's sequence.
  std::unordered_map<std::int64_t, Kept> kept_;
};

}  // namespace pellix::manual::store
