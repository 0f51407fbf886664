#pragma once

// Where an analysis input comes from: references to stored artifacts, the provenance of an input
// and the analysis sources that plans work from.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/capture_records.h"
#include "records/codec.h"
#include "records/planning_enums.h"
#include "records/tagged.h"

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

// The contract a binding names: by its name, or, in a parsed value (where a binding's members
// end up once its tag is known), by its 0-based position among the contract names too. Only
// non-negative integers are positions; any other number keeps the enumeration's type error.
struct BindingContractCodec {
  using value_type = ArtifactContract;
  static bool read(JsonReader& r, ArtifactContract& out) {
    return EnumCodec<ArtifactContract>::read(r, out);
  }
  static bool read_value(const Json& j, ArtifactContract& out, std::string& error) {
    const bool position =
        j.is_number_unsigned() || (j.is_number_integer() && j.get<std::int64_t>() >= 0);
    if (!position) return EnumCodec<ArtifactContract>::read_value(j, out, error);
    constexpr std::size_t kCount = EnumTraits<ArtifactContract>::names.size();
    const auto index = j.get<std::uint64_t>();
    if (index >= kCount) {
      error = invalid_value(describe_unsigned(index),
                            "variant index 0 <= i < " + std::to_string(kCount));
      return false;
    }
    out = static_cast<ArtifactContract>(index);
    return true;
  }
  static void write(std::string& out, ArtifactContract v) {
    EnumCodec<ArtifactContract>::write(out, v);
  }
};

// An artifact as a binding names it: the reference's own fields and messages, its contract read
// as a binding's own contract is, by name or by position. Elsewhere (provenance, sources) a
// reference's contract stays a name.
struct BindingArtifactRef : ArtifactRef {};
PELLIX_RECORD_NAMED(BindingArtifactRef, "ArtifactRef",
                    field("id", &BindingArtifactRef::id),
                    field("owner_id", &BindingArtifactRef::owner_id),
                    field<BindingContractCodec>("contract", &BindingArtifactRef::contract),
                    field("source_id", &BindingArtifactRef::source_id))

struct BindingArtifactRefCodec {
  using value_type = ArtifactRef;
  static bool read(JsonReader& r, ArtifactRef& out) {
    BindingArtifactRef ref;
    if (!RecordCodec<BindingArtifactRef>::read(r, ref)) return false;
    out = std::move(static_cast<ArtifactRef&>(ref));
    return true;
  }
  static bool read_value(const Json& j, ArtifactRef& out, std::string& error) {
    BindingArtifactRef ref;
    if (!RecordCodec<BindingArtifactRef>::read_value(j, ref, error)) return false;
    out = std::move(static_cast<ArtifactRef&>(ref));
    return true;
  }
  static void write(std::string& out, const ArtifactRef& v) {
    RecordCodec<ArtifactRef>::write(out, v);
  }
};

// Where a planned job, summary job or visual work takes its input from.
struct InputBinding {
  // A source of the plan, by its SourceSnapshot id.
  struct Source {
    std::string source_id;
    bool operator==(const Source&) const = default;
  };
  // An artifact that already exists.
  struct Artifact {
    ArtifactRef artifact;
    bool operator==(const Artifact&) const = default;
  };
  // The output of another job of the same plan.
  struct JobOutput {
    std::string job_id;
    ArtifactContract contract{};
    bool operator==(const JobOutput&) const = default;
  };
  using Variant = std::variant<Source, Artifact, JobOutput>;
  Variant value;
  bool operator==(const InputBinding&) const = default;
};
PELLIX_TAGGED(InputBinding, "source", "artifact", "job_output")
PELLIX_RECORD_NAMED(InputBinding::Source, "variant InputBinding::Source",
                    field("source_id", &InputBinding::Source::source_id))
PELLIX_RECORD_NAMED(InputBinding::Artifact, "variant InputBinding::Artifact",
                    field<BindingArtifactRefCodec>("artifact", &InputBinding::Artifact::artifact))
PELLIX_RECORD_NAMED(InputBinding::JobOutput, "variant InputBinding::JobOutput",
                    field("job_id", &InputBinding::JobOutput::job_id),
                    field<BindingContractCodec>("contract", &InputBinding::JobOutput::contract))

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

// One input an analysis works from, with its capture position. Stored once per id and never
// replaced; a plan and visual work carry a copy.
struct SourceSnapshot {
  std::string id;
  std::string owner_id;
  ArtifactContract contract{};
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  std::uint64_t time_ns = 0;
  // The stored screen frame, when the source is one.
  std::optional<ScreenFrame> frame;
  // The stored artifact, when the source stands for one.
  std::optional<ArtifactRef> artifact;
  bool operator==(const SourceSnapshot&) const = default;
};
PELLIX_RECORD(SourceSnapshot,
              field("id", &SourceSnapshot::id),
              field("owner_id", &SourceSnapshot::owner_id),
              field("contract", &SourceSnapshot::contract),
              field("epoch", &SourceSnapshot::epoch),
              field("sequence", &SourceSnapshot::sequence),
              field("time_ns", &SourceSnapshot::time_ns),
              field("frame", &SourceSnapshot::frame).may_omit(),
              field("artifact", &SourceSnapshot::artifact).may_omit())

}  // namespace pellix::records
