#include "agents/process_records.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace pellix::agents {

namespace {

std::string read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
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
  return record;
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

std::expected<std::filesystem::path, int> write_record(const std::filesystem::path& directory,
                                                       const ProcessRecord& record) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return std::unexpected(ec.value());
  const auto path = directory / std::to_string(record.pid);
  const std::string line = std::to_string(record.pid) + " " + std::to_string(record.start_ticks) +
                           " " + record.boot_id + "\n";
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
  for (const auto& path : records) {
    const auto record = parse_record(read_small_file(path));
    if (record && is_ours(*record, boot)) ::kill(-record->pid, SIGKILL);
    std::filesystem::remove(path, ec);
  }
}

}  // namespace pellix::agents
