#pragma once

// The library's capture items as the window lists them: an audio item shows its recording as the
// engine knows it now, since a live recording's row is only brought up to date at its end, and
// names the files of a kept recording that are gone from the library (looked at as the list is
// written, so that the window never looks at thousands of files itself).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "base/grown_text.h"
#include "records/capture_page_records.h"
#include "records/capture_records.h"
#include "service/engine_state.h"

namespace pellix::capture {

// The item as the library lists it; with `missing`, that is filled with the files of an audio
// item's recording gone from the library (where they were looked for), while they are to stay.
records::CaptureItem listed_item(engine::EngineState& engine, records::CaptureItem item,
                                 std::vector<std::string>* missing = nullptr);
// The listed item's text as the list writes it, with its missing files after its last key
// (records::kListedMissingFilesKey) when there are any.
std::string listed_item_json(engine::EngineState& engine, records::CaptureItem item);

// The JSON array of every listed item without those that belong to another item, newest first:
// the text of a list of listed_item()s, written as the library's rows are read, so that no list
// of items is held on the way. Only a failure of the library fails it.
std::expected<std::string, engine::EngineError> listed_items_json(engine::EngineState& engine);
// The same text written onto the end of `out`, whose block can then be handed on as it is.
std::expected<void, engine::EngineError> write_listed_items(engine::EngineState& engine,
                                                            base::GrownText& out);
// The same list in parts, each a list of its own holding at least one whole item, that follow
// each other in the list's order: the items of the parts, one after the other, are the list's.
// A part is handed to `hand` as soon as it holds `part_bytes` (the last one, or "[]" for an empty
// library, once the walk ends), so that its reader need not wait for the whole list. With each
// part comes the most items the whole list can hold, the same for every part, so that its reader
// can make room for them all at the first. `hand` runs while the library's connection is held: it
// must not reach the library. `out` must be empty. A failure of the library fails the walk after
// the parts handed so far, which then stand for nothing.
std::expected<void, engine::EngineError> write_listed_items_in_parts(
    engine::EngineState& engine, base::GrownText& out, std::size_t part_bytes,
    const std::function<void(base::GrownText&&, std::uint64_t items_at_most)>& hand);

// The largest page a listing hands out at once.
inline constexpr std::uint64_t kMaxCaptureItemPage = 1000;

// One page of the listing for a list's first screen and its later pages: the items of the kinds
// asked for, as listed_item() lists them, without those that belong to another item or were
// discarded, in the listing's order, each reduced to what a list row shows. The cursor is the
// `next` of the page before (a row of the table: an item deleted since does not break it), and a
// page names a next page only when an item follows its last one; a page
// size out of 1..kMaxCaptureItemPage, no kinds, or a cursor in no form the listing hands out are
// refused as invalid input.
std::expected<records::CaptureItemPage, engine::EngineError> item_page(
    engine::EngineState& engine, const records::CaptureItemPageRequest& request);
// The JSON array of the listed top-level items awaiting the user's keep-or-discard answer,
// newest first: what a quit asks about, read without the rest of the library.
std::expected<std::string, engine::EngineError> undecided_items_json(engine::EngineState& engine);

}  // namespace pellix::capture
