#pragma once

// Where an analysis input comes from: references to stored artifacts, the provenance of an input
// and the analysis sources that plans work from.

#include <optional>
#include <string>
#include <vector>

#include "records/codec.h"
#include "records/planning_enums.h"

namespace pellix::records {

struct ArtifactRef {
  std::string id;
  std::string owner_id;
  ArtifactContract contract{};
  // The SourceSnapshot the artifact derives from.
  std::string source_id;
  bool operator==(const ArtifactRef&) const = default;
};
PELLIX_RECORD(ArtifactRef,
              field("id", &ArtifactRef::id),
              field("owner_id", &ArtifactRef::owner_id),
              field("contract", &ArtifactRef::contract),
              field("source_id", &ArtifactRef::source_id))

struct InputProvenance {
  std::string source_id;
  std::vector<ArtifactRef> artifacts;
  // The planning flow that produced the input.
  std::optional<std::string> flow;
  bool operator==(const InputProvenance&) const = default;
};
PELLIX_RECORD(InputProvenance,
              field("source_id", &InputProvenance::source_id),
              field("artifacts", &InputProvenance::artifacts),
              field("flow", &InputProvenance::flow))

// What a record holds when its body names no provenance: no source, no artifacts, no flow.
inline InputProvenance empty_input_provenance() { return InputProvenance{}; }

}  // namespace pellix::records
