#pragma once

// The one value in which the interface holds a failure to show: a headline from a string table
// and, when there is something to add, a detail text shown as it is (an engine's own message).

#include <optional>

#include <QString>

#include "app/string_tables.h"
#include "bridge/codec_adapters.h"
#include "bridge/engine_failure.h"
#include "capture/capture_error.h"

namespace pellix::app {

struct PresentationIssue {
  TextRef message;
  std::optional<QString> details;

  // `code` becomes the details (an engine text of the recording's road, or a media codec's or
  // on-device recognizer's failure, in the interface language); an empty one gives none, and the
  // engine's code for discarded unfinished media replaces the headline.
  static PresentationIssue with_code(TextRef message, std::optional<QString> code);
  // Known failures get their own headline, anything else the caller's fallback; the failure's
  // description becomes the details.
  static PresentationIssue from(const bridge::EngineFailure& failure, TextRef fallback);
  static PresentationIssue from(const CaptureFailure& failure, TextRef fallback);
  // The audio codec's and the on-device providers' failures name themselves; the fallback is
  // not used.
  static PresentationIssue from(const bridge::CodecFailure& failure);
  static PresentationIssue from(const bridge::AnalysisFailure& failure);

  bool operator==(const PresentationIssue&) const = default;
};

// The generic fallback headline, "presentationIssue.failed" of the table "App".
TextRef failed_headline();

}  // namespace pellix::app
