// The executable as a desktop starts it: its command line answered without a display, and a
// start without one told so.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/string_tables.h"
#include "bridge/testing/bound_child.h"

namespace pellix::app {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string app_text(const char* key, DisplayLanguage language, QStringList arguments = {}) {
  return resolve_text(text_ref("App", key, std::move(arguments)), language).toStdString();
}

// The child's exit status once it has ended, or none (and it is killed) after `limit`.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The application started with these arguments and this environment alone, to its end.
Outcome run_application(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, const fs::path& folder) {
  std::vector<std::string> argv{PELLIX_APPLICATION};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const fs::path out = folder / "out.txt";
  const fs::path err = folder / "err.txt";
  const pid_t pid = bridge::testing::BoundChild(argv)
                        .environment(environment)
                        .open(STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC)
                        .open(STDERR_FILENO, err, O_WRONLY | O_CREAT | O_TRUNC)
                        .start();
  Outcome run;
  if (pid <= 0) return run;
  const std::optional<int> status = wait_for_exit(pid, std::chrono::seconds(30));
  run.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

// The help, the version and a refused command line need no display; a start without one says
// that none was found, in the window's language, instead of the toolkit's abort.
TEST(ApplicationCommandLine, AnswersWithoutADisplayAndRefusesWhatItDoesNotKnow) {
  QTemporaryDir dir;
  const fs::path folder = dir.path().toStdString();
  fs::create_directories(folder / "run");
  fs::permissions(folder / "run", fs::perms::owner_all);
  const auto environment = [&](DisplayLanguage language, std::vector<std::string> more) {
    std::vector<std::string> variables{
        "HOME=" + folder.string(),
        "PELLIX_DATA_DIR=" + (folder / "library").string(),
        "XDG_RUNTIME_DIR=" + (folder / "run").string(),
        "PATH=/usr/bin:/bin",
        language == DisplayLanguage::japanese ? "LANG=ja_JP.UTF-8" : "LANG=en_US.UTF-8",
        language == DisplayLanguage::japanese ? "LANGUAGE=ja" : "LANGUAGE=en"};
    variables.insert(variables.end(), more.begin(), more.end());
    return variables;
  };
  const std::string version = "Pellix Dev " PELLIX_TEST_VERSION "\n";
  struct Case {
    std::vector<std::string> arguments;
    DisplayLanguage language;
    std::vector<std::string> more;
    int status;
    std::vector<std::string> out;  // each found on stdout; stdout empty when none
    std::vector<std::string> err;  // each found on stderr; stderr empty when none
  };
  const auto en = DisplayLanguage::english;
  const auto ja = DisplayLanguage::japanese;
  const auto usage = [](DisplayLanguage language) {
    return app_text("commandLine.usage", language, {"pellix"});
  };
  const Case kCases[] = {
      {{"--help"}, en, {}, 0, {usage(en), "--version", app_text("commandLine.help", en)}, {}},
      {{"-h"}, ja, {}, 0, {usage(ja), app_text("commandLine.version", ja)}, {}},
      {{"--version"}, en, {}, 0, {version}, {}},
      {{"-v"}, ja, {}, 0, {version}, {}},
      // The toolkit's own options still reach it.
      {{"-platform", "offscreen", "--version"}, en, {}, 0, {version}, {}},
      {{"--frobnicate"},
       en,
       {},
       2,
       {},
       {app_text("commandLine.unknownOption", en, {"frobnicate"}), usage(en)}},
      {{"-x"}, ja, {}, 2, {}, {app_text("commandLine.unknownOption", ja, {"x"}), usage(ja)}},
      {{"notes.txt"},
       en,
       {},
       2,
       {},
       {app_text("commandLine.unexpectedArgument", en, {"notes.txt"})}},
      {{}, en, {}, 1, {}, {app_text("commandLine.noDisplay", en)}},
      {{}, ja, {}, 1, {}, {app_text("commandLine.noDisplay", ja)}},
      // A display named that no server answers is none either.
      {{},
       en,
       {"DISPLAY=:9871", "QT_QPA_PLATFORM=xcb"},
       1,
       {},
       {app_text("commandLine.noDisplay", en)}},
      {{}, en, {"WAYLAND_DISPLAY=wayland-9871"}, 1, {}, {app_text("commandLine.noDisplay", en)}},
  };
  for (const Case& c : kCases) {
    std::string shown;
    for (const auto& argument : c.arguments) shown += argument + " ";
    SCOPED_TRACE(shown + (c.language == ja ? "(ja)" : "(en)"));
    const Outcome run = run_application(c.arguments, environment(c.language, c.more), folder);
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const auto& expected : c.out) {
      EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\nin:\n" << run.out;
    }
    if (c.out.empty()) {
      EXPECT_EQ(run.out, "");
    }
    for (const auto& expected : c.err) {
      EXPECT_NE(run.err.find(expected), std::string::npos) << expected << "\nin:\n" << run.err;
    }
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(run.err.find("Reinstalling"), std::string::npos) << run.err;
    // Nothing of the library is made by a start that ends before the window.
    EXPECT_FALSE(fs::exists(folder / "library"));
  }
}

}  // namespace
}  // namespace pellix::app
