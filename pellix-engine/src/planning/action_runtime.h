#pragma once

// The generation of every plan output, and the action token built from it. A retry or cancel
// button refers to one output as the user saw it; the output's generation rises with each retry
// and cancellation, so a token taken before a change no longer matches the output's current one.
// Nothing is stored: each engine run draws a fresh id, which makes every earlier token stale.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "records/planning_enums.h"

namespace pellix::planning {

// The contract's name in upper camel case, as tokens spell it ("OcrDocument").
std::string_view contract_token_name(records::ArtifactContract contract);

class ActionRuntime {
 public:
  explicit ActionRuntime(std::string id) : id_(std::move(id)) {}
  ActionRuntime(const ActionRuntime&) = delete;
  ActionRuntime& operator=(const ActionRuntime&) = delete;

  const std::string& id() const { return id_; }
  // Any thread; the lock is held only for the map.
  void advance(std::string_view plan_id, records::ArtifactContract contract);
  // "<runtime id>:<plan id>:<Contract>:<attempt>:<generation>".
  std::string token(std::string_view plan_id, records::ArtifactContract contract,
                    std::uint64_t attempt) const;

 private:
  using Key = std::pair<std::string, records::ArtifactContract>;
  const std::string id_;
  mutable std::mutex mutex_;
  std::map<Key, std::uint64_t, std::less<>> generations_;  // guarded by mutex_
};

}  // namespace pellix::planning
