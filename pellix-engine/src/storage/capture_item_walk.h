#pragma once

// The library's live items handed over one by one, for a listing that keeps no list of its own.

#include <functional>

#include "records/capture_records.h"
#include "storage/queries.h"
#include "storage/storage.h"

namespace pellix::capture::store {

// Every live item, newest first, handed to `take`, which may move from it, while the library's
// connection is held: `take` must not reach the library. The items are those items() lists: a
// damaged row is left out and reported the same way, and only a database failure fails the walk.
storage::StoreResult<void> visit_items(storage::Storage& storage,
                                       const std::function<void(records::CaptureItem&)>& take);

}  // namespace pellix::capture::store
