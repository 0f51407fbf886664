#include "agents/process_records.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace pellix::agents {

namespace {

// What could be read of the file: empty when it cannot be opened, up to the failure when a read
// fails. A process's files under /proc fail their reads with ESRCH once it has ended, and an
// ifstream's read then threw out of the cleanup of a process that ended while it was looked at.
std::string read_small_file(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 1) return std::nullopt;
  return pid;
}

std::optional<ProcessRecord> parse_record(const std::string& text) {
  std::istringstream in(text);
  ProcessRecord record;
  std::string pid;
  if (!(in >> pid >> record.start_ticks >> record.boot_id)) return std::nullopt;
  const auto parsed = parse_pid(pid);
  if (!parsed) return std::nullopt;
  record.pid = *parsed;
  if (!(in >> record.tag)) record.tag.clear();
  return record;
}

// The tag in a process's environment as it was started; none when it carries none or cannot be
// read (another user's process, one that has already ended).
std::optional<std::string> process_tag(pid_t pid) {
  // A leading NUL, so that the variable is found only at the start of an entry.
  const std::string environment =
      std::string(1, '\0') + read_small_file("/proc/" + std::to_string(pid) + "/environ");
  const std::string name = std::string(1, '\0') + std::string(kAgentTagVariable) + "=";
  const auto at = environment.find(name);
  if (at == std::string::npos) return std::nullopt;
  const auto begin = at + name.size();
  const auto end = environment.find('\0', begin);
  return environment.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Whether a process of the recorded child's group is still running. Its pid cannot have been
// given again while any process still has it as its group or session, so a member that started
// no earlier than the child, in the child's own group and session, is the child's helper; a pid
// given again would have to make itself a session leader to look the same.
bool group_still_runs(const ProcessRecord& record) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto pid = parse_pid(entry.path().filename().native());
    if (!pid) continue;
    const auto stat = read_process(*pid);
    if (stat && stat->state != 'Z' && stat->group == record.pid && stat->session == record.pid &&
        stat->start_ticks >= record.start_ticks) {
      return true;
    }
  }
  return false;
}

bool is_ours(const ProcessRecord& record, std::string_view boot) {
  if (boot.empty() || record.boot_id != boot) return false;
  if (const auto leader = read_process(record.pid)) {
    return leader->start_ticks == record.start_ticks && leader->group == record.pid;
  }
  return group_still_runs(record);
}

}  // namespace

std::optional<ProcessStat> read_process(pid_t pid) {
  const std::string text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces and parentheses; the fields start after its last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; in >> field && fields.size() < 20;) fields.push_back(field);
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  ProcessStat stat;
  stat.state = fields[0][0];
  const auto number = [&](std::size_t index, auto& out) {
    const auto& field = fields[index];
    return std::from_chars(field.data(), field.data() + field.size(), out).ec == std::errc();
  };
  if (!number(2, stat.group) || !number(3, stat.session) || !number(19, stat.start_ticks)) {
    return std::nullopt;
  }
  return stat;
}

std::string boot_id() {
  std::string text = read_small_file("/proc/sys/kernel/random/boot_id");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

void end_tagged_processes(const std::vector<std::string>& tags) {
  if (tags.empty()) return;
  const pid_t self = ::getpid();
  // Killed processes as pid and start, so that one still on its way out is not counted again and
  // a pid given to another process meanwhile is.
  std::set<std::pair<pid_t, std::uint64_t>> killed;
  for (bool found = true; found;) {
    found = false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const auto pid = parse_pid(entry.path().filename().native());
      if (!pid || *pid == self) continue;
      // Held before the environment is read: a signal through it reaches the process that was
      // read, never one that took its pid after it ended.
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
      if (pidfd < 0) continue;
      const auto tag = process_tag(*pid);
      const auto stat = read_process(*pid);
      if (tag && stat && std::find(tags.begin(), tags.end(), *tag) != tags.end() &&
          killed.emplace(*pid, stat->start_ticks).second) {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        found = true;
      }
      ::close(pidfd);
    }
  }
}

std::expected<std::filesystem::path, int> write_record(const std::filesystem::path& directory,
                                                       const ProcessRecord& record) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return std::unexpected(ec.value());
  const auto path = directory / std::to_string(record.pid);
  std::string line =
      std::to_string(record.pid) + " " + std::to_string(record.start_ticks) + " " + record.boot_id;
  if (!record.tag.empty()) line += " " + record.tag;
  line += "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  const auto written = ::write(fd, line.data(), line.size());
  const int error = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(line.size())) {
    ::unlink(path.c_str());
    return std::unexpected(written < 0 ? error : EIO);
  }
  return path;
}

void end_recorded_groups(const std::filesystem::path& directory) {
  std::error_code ec;
  if (!std::filesystem::is_directory(directory, ec)) return;
  const std::string boot = boot_id();
  std::vector<std::filesystem::path> records;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    records.push_back(entry.path());
  }
  std::vector<std::string> tags;
  for (const auto& path : records) {
    const auto record = parse_record(read_small_file(path));
    if (record && is_ours(*record, boot)) ::kill(-record->pid, SIGKILL);
    // Whether or not its group is left: the tag is a random one of this boot, so whatever
    // carries it is the child's, however far it went.
    if (record && !boot.empty() && record->boot_id == boot && !record->tag.empty()) {
      tags.push_back(record->tag);
    }
  }
  end_tagged_processes(tags);
  // Removed only once what they name has been ended: a kill of this open that stops half-way
  // leaves them for the next.
  for (const auto& path : records) std::filesystem::remove(path, ec);
}

}  // namespace pellix::agents
