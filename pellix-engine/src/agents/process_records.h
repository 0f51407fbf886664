#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The library's note of every agent child it runs, so that an engine that was killed can end at
// its next open what it left running. A child's group dies with the engine by itself (see
// child_process.h); these records find a group, and the helpers that left it, whose keeper was
// killed on its own while its engine could not see it go.
namespace pellix::agents {

// One line of /proc/<pid>/stat: the fields that tell whose a process is.
struct ProcessStat {
  char state = 0;
  pid_t group = 0;
  pid_t session = 0;
  // Clock ticks after boot; with the boot id it names one process for good.
  std::uint64_t start_ticks = 0;
};

std::optional<ProcessStat> read_process(pid_t pid);

// This boot's id; empty when the system does not tell.
std::string boot_id();

// A running child: its pid, which is also its process group and session, when it started, and
// the tag its environment hands down to every process it starts.
struct ProcessRecord {
  pid_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::string boot_id;
  // Empty in a record that names none.
  std::string tag;
};

// The variable that carries a child's tag. A helper that leaves the child's group and session
// (setsid) keeps its environment, and with it the one mark that still tells it is the child's
// once its parents are gone and it belongs to init.
inline constexpr std::string_view kAgentTagVariable = "PELLIX_AGENT_TAG";

// Kills every process whose environment carries one of `tags`, round after round until a round
// finds no process it had not already killed (a helper that forks meanwhile only adds one more
// to kill). Only processes of this user can be read, so no stranger's is ever looked into.
void end_tagged_processes(const std::vector<std::string>& tags);

// Writes the record as `directory`/<pid>, creating the directory when missing; returns the
// file's path, or the system's error number. Nothing is synced: what it names cannot outlive a
// power loss either.
std::expected<std::filesystem::path, int> write_record(const std::filesystem::path& directory,
                                                       const ProcessRecord& record);

// Kills every recorded group that is still the library's own, and every process of this boot
// that carries a recorded tag, and removes every record. A group is left alone when the record
// names another boot, or when its pid now belongs to a process that started at another moment.
// Meant for the open of a library whose lock is held: only then can no record belong to a child
// that still has its engine.
void end_recorded_groups(const std::filesystem::path& directory);

}  // namespace pellix::agents
