#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

// The library's note of every agent child it runs, so that an engine that was killed can end at
// its next open what it left running. A child's group dies with the engine by itself (see
// child_process.h); these records find a group whose keeper was killed on its own.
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

// A running child: its pid, which is also its process group and session, and when it started.
struct ProcessRecord {
  pid_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::string boot_id;
};

// Writes the record as `directory`/<pid>, creating the directory when missing; returns the
// file's path, or the system's error number. Nothing is synced: what it names cannot outlive a
// power loss either.
std::expected<std::filesystem::path, int> write_record(const std::filesystem::path& directory,
                                                       const ProcessRecord& record);

// Kills every recorded group that is still the library's own and removes every record. A group
// is left alone when the record names another boot, or when its pid now belongs to a process
// that started at another moment. Meant for the open of a library whose lock is held: only then
// can no record belong to a child that still has its engine.
void end_recorded_groups(const std::filesystem::path& directory);

}  // namespace pellix::agents
