/*
 * Parses the arguments twice, independently, before the application object exists: once to answer
 * help, version or a mistake with finished text and an exit status, once to test whether a window
 * could open. Both passes build the same parser, so they agree on which words are options and
 * which are their values. The display test reads the platform and display options, falls back to
 * the environment, and then makes a real connection to the X server or the Wayland socket, which
 * it closes at once. Nothing is printed here; the caller writes the text out and ends the start.
 */
#include "command_line.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>
#include <array>
#include <cstring>

namespace pellix::app {
namespace {

// The toolkit's own options, which QGuiApplication and QApplication take out of the arguments:
// accepted here so that they still reach it. The flag says whether the option takes a value.
struct ToolkitOption {
  const char* name;
  bool value;
};
// The size must match the entries: a larger one would compile and leave entries whose name is
// null.
constexpr std::array<ToolkitOption, 13> kToolkitOptions = {{
    {"platform", true},
    {"platformpluginpath", true},
    {"platformtheme", true},
    {"plugin", true},
    {"qwindowgeometry", true},
    {"qwindowicon", true},
    {"qwindowtitle", true},
    {"reverse", false},
    {"session", true},
    {"display", true},
    {"style", true},
    {"stylesheet", true},
    {"widgetcount", false},
}};

QString text(const char* key, DisplayLanguage language, QStringList arguments = {}) {
  return resolve_text(text_ref("App", QString::fromUtf8(key), std::move(arguments)), language);
}

// The two option members are initialised before the constructor body registers them, and callers
// pass them back to isSet.
struct Parser {
  QCommandLineParser parser;
  QCommandLineOption help{{"h", "help"}, {}};
  QCommandLineOption version{{"v", "version"}, {}};

  Parser() {
    // -platform and its kind are single-dash words, as the toolkit writes them.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption(help);
    parser.addOption(version);
    for (const ToolkitOption& toolkit : kToolkitOptions) {
      QCommandLineOption option(QString::fromLatin1(toolkit.name));
      // A value name is what makes the parser consume the next word. Without it, "-platform xcb"
      // would leave "xcb" as a positional argument, and the start would be refused.
      if (toolkit.value) option.setValueName(QStringLiteral("value"));
      option.setFlags(QCommandLineOption::HiddenFromHelp);
      parser.addOption(option);
    }
  }
};

// The usage as the window's language writes it: the parser's own headings are the toolkit's,
// untranslated before the application object exists.
QString usage(const QString& program, DisplayLanguage language) {
  const QString help = text("commandLine.help", language);
  const QString version = text("commandLine.version", language);
  // Both option columns are 17 characters wide, so the descriptions line up.
  return text("commandLine.usage", language, {program}) + QLatin1Char('\n') +
         text("about.description", language) + QStringLiteral("\n\n") +
         text("commandLine.options", language) + QLatin1Char('\n') +
         QStringLiteral("  -h, --help     ") + help + QLatin1Char('\n') +
         QStringLiteral("  -v, --version  ") + version + QLatin1Char('\n');
}

// The display the xcb platform connects to: its -display option before DISPLAY.
bool x11_reachable(const QString& named) {
  const QByteArray display = named.isEmpty() ? qgetenv("DISPLAY") : named.toLocal8Bit();
  if (display.isEmpty()) return false;
  // xcb_connect returns a connection object even when it fails, so the error is asked for
  // separately and the object is released either way.
  xcb_connection_t* connection = xcb_connect(display.constData(), nullptr);
  const bool reached = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return reached;
}

// The compositor's socket, found as the Wayland client library finds it.
bool wayland_reachable() {
  QByteArray name = qgetenv("WAYLAND_DISPLAY");
  if (name.isEmpty()) name = "wayland-0";
  QByteArray path = name;
  // An absolute WAYLAND_DISPLAY is the socket's path itself and needs no runtime directory.
  if (!name.startsWith('/')) {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.isEmpty()) return false;
    path = runtime + '/' + name;
  }
  sockaddr_un address{};
  // The comparison keeps one byte for the terminating zero, which the zeroed address supplies:
  // with a 108-byte sun_path the longest path accepted is 107 bytes.
  if (static_cast<std::size_t>(path.size()) >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool reached =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return reached;
}

}  // namespace

// Mistakes are checked before requests, so "--help" beside an unknown option still exits with 2.
// Help wins over version when both are given, and an empty result lets the start go on.
std::optional<CommandLineExit> answer_command_line(const QStringList& arguments,
                                                   const QString& name, const QString& version,
                                                   DisplayLanguage language) {
  Parser line;
  const QString program =
      arguments.isEmpty() ? QStringLiteral("pellix") : QFileInfo(arguments.first()).fileName();
  // parse, unlike process, neither exits by itself nor needs an application object.
  if (!line.parser.parse(arguments)) {
    const QStringList unknown = line.parser.unknownOptionNames();
    // Parsing also fails with no unknown option, for instance when a value is missing; the
    // parser's own message serves then.
    const QString problem = unknown.isEmpty()
                                ? line.parser.errorText()
                                : text("commandLine.unknownOption", language, {unknown.first()});
    return CommandLineExit{{},
                           program + QStringLiteral(": ") + problem + QStringLiteral("\n\n") +
                               usage(program, language),
                           2};
  }
  if (!line.parser.positionalArguments().isEmpty()) {
    return CommandLineExit{{},
                           program + QStringLiteral(": ") +
                               text("commandLine.unexpectedArgument", language,
                                    {line.parser.positionalArguments().first()}) +
                               QStringLiteral("\n\n") + usage(program, language),
                           2};
  }
  if (line.parser.isSet(line.help)) return CommandLineExit{usage(program, language), {}, 0};
  if (line.parser.isSet(line.version)) {
    return CommandLineExit{name + QLatin1Char(' ') + version + QLatin1Char('\n'), {}, 0};
  }
  return std::nullopt;
}

bool display_found(const QStringList& arguments) {
  Parser line;
  line.parser.parse(arguments);
  QString platform = line.parser.value(QStringLiteral("platform"));
  if (platform.isEmpty()) platform = qEnvironmentVariable("QT_QPA_PLATFORM");
  // Unnamed, the toolkit picks X11 or Wayland from the session.
  const QStringList names = platform.isEmpty()
                                ? QStringList{QStringLiteral("xcb"), QStringLiteral("wayland")}
                                : platform.split(QLatin1Char(';'), Qt::SkipEmptyParts);
  // One reachable platform is enough: for "wayland;xcb" without a compositor, the X server is
  // still tried.
  for (const QString& named : names) {
    // A platform name may carry options after a colon (offscreen:size=...).
    const QString plugin = named.section(QLatin1Char(':'), 0, 0);
    if (plugin == QLatin1String("xcb")) {
      if (x11_reachable(line.parser.value(QStringLiteral("display")))) return true;
    } else if (plugin.startsWith(QLatin1String("wayland"))) {
      if (wayland_reachable()) return true;
    } else {
      // Other names count as found without a check, even a misspelt one, which is left to the
      // toolkit.
      return true;
    }
  }
  return false;
}

}  // namespace pellix::app
