/*
 * Carries one row of the progress hub's latency table out to its readers and gives it a JSON form.
 * The hub copies its internal records into this type under its lock, leaving out the owner and the
 * start time, so a row stays valid after the table changes.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/codec.h"

namespace pellix::progress {

// One measured attempt as the UI layer reads it: milliseconds from the record's start to each
// step, null until the step happened.
struct AILatency {
  std::string job_id;
  // Names the first attempt registered in the job's current run; empty until one registers, and
  // later attempts do not replace it.
  std::string attempt_id;
  std::optional<std::uint64_t> slot_ms;
  std::optional<std::uint64_t> image_prepared_ms;
  std::optional<std::uint64_t> sent_ms;
  std::optional<std::uint64_t> provider_ready_ms;
  std::optional<std::uint64_t> first_result_ms;
  std::optional<std::uint64_t> first_display_ms;
  std::optional<std::uint64_t> completed_ms;
  bool operator==(const AILatency&) const = default;
};

}  // namespace pellix::progress

namespace pellix::records {
PELLIX_LOCAL_RECORD(progress::AILatency, field("job_id", &progress::AILatency::job_id),
                    field("attempt_id", &progress::AILatency::attempt_id),
                    field("slot_ms", &progress::AILatency::slot_ms),
                    field("image_prepared_ms", &progress::AILatency::image_prepared_ms),
                    field("sent_ms", &progress::AILatency::sent_ms),
                    field("provider_ready_ms", &progress::AILatency::provider_ready_ms),
                    field("first_result_ms", &progress::AILatency::first_result_ms),
                    field("first_display_ms", &progress::AILatency::first_display_ms),
                    field("completed_ms", &progress::AILatency::completed_ms))
}  // namespace pellix::records
