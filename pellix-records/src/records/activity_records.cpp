/*
 * Implements the codec for nested job entries by handing its reads and writes to the list codec,
 * which needs the complete entry type from the header.
 */
#include "records/activity_records.h"

namespace pellix::records {

namespace {
using EntryList = ListOf<Codec<JobActivityEntry>>;
}  // namespace

bool JobActivityChildren::read(JsonReader& r, value_type& out) { return EntryList::read(r, out); }

bool JobActivityChildren::read_value(const Json& j, value_type& out, std::string& error) {
  return EntryList::read_value(j, out, error);
}

void JobActivityChildren::write(std::string& out, const value_type& v) {
  EntryList::write(out, v);
}

}  // namespace pellix::records
