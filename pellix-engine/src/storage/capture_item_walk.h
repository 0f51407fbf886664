#pragma once

// The library's live items handed over one by one, for a listing that keeps no list of its own.

#include <cstdint>
#include <functional>
#include <string_view>

#include "records/capture_records.h"
#include "storage/queries.h"
#include "storage/storage.h"

namespace pellix::capture::store {

// Every live item, newest first, handed to `take` with the stored body it was read from (valid
// only during the call), while the library's connection is held: `take` may move from the item
// and must not reach the library. The items are those items() lists: a damaged row is left out
// and reported the same way, and only a database failure fails the walk.
storage::StoreResult<void> visit_items(
    storage::Storage& storage,
    const std::function<void(records::CaptureItem&, std::string_view body)>& take);

// The live items stored before row `before` (by the table's row order, newest first), handed to
// `take` with their row as visit_items() hands them, until `take` answers false. A row whose body
// `passed_over` answers true for is never built: it is neither handed on nor, when damaged,
// reported (the whole listing reports it). Any other damaged row is left out and reported as there.
storage::StoreResult<void> visit_items_before(
    storage::Storage& storage, std::int64_t before,
    const std::function<bool(std::string_view body)>& passed_over,
    const std::function<bool(records::CaptureItem&, std::int64_t)>& take);

}  // namespace pellix::capture::store
