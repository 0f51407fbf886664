// Pellix: the window over the engine, recording the microphone and the system audio.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include <QApplication>
#include <QIcon>
#include <QPointer>
#include <QSocketNotifier>

#include "app/localization.h"
#include "app/settings_store.h"
#include "bridge/app_environment.h"
#include "capture/shared_audio.h"
#include "models/agent_executables.h"
#include "models/app_model.h"
#include "models/http_service_settings.h"
#include "platform/media/native_codecs.h"
#include "platform/pulse/pulse_capture_factory.h"
#include "platform/secrets/secret_service_store.h"
#include "platform/speech/native_speech.h"
#include "views/browser_launcher.h"
#include "views/first_paint.h"
#include "views/main_window.h"
#include "views/settings_notice.h"
#include "views/sleep_watcher.h"
#include "views/update_dialogs.h"

#include "command_line.h"
#include "playback_warmup.h"
#include "single_instance.h"
#include "startup_notification.h"

namespace {

// A quit asked by the session (SIGTERM at logout, SIGINT in a terminal) closes the window like the
// user would, so a running recording is saved first. The handler only writes to a socket pair.
int quit_signals[2] = {-1, -1};

void on_quit_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = write(quit_signals[0], &byte, 1);
}

// Caught from the start, before the library opens: a quit that comes while the window is still
// being built waits in the socket pair until the window takes it.
void catch_quit_signals() {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quit_signals) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

void close_on_quit_signals(pellix::app::MainWindow& window) {
  if (quit_signals[1] < 0) return;
  auto* notifier = new QSocketNotifier(quit_signals[1], QSocketNotifier::Read, &window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
    char byte = 0;
    [[maybe_unused]] const auto got = read(quit_signals[1], &byte, 1);
    window.quit_for_session();
  });
}

// A start that fails also says why on stderr, for whoever started the application from a
// terminal: a second instance on a library in use, for one.
void report_start_failures(const pellix::app::AppModel& model,
                           pellix::app::DisplayLanguage language) {
  using pellix::app::PresentationIssue;
  QObject::connect(&model, &pellix::app::AppModel::changed, &model,
                   [&model, language, reported = std::optional<PresentationIssue>()]() mutable {
                     const std::optional<PresentationIssue>& issue = model.error_message();
                     if (!issue) reported.reset();
                     if (!issue || model.is_ready() || issue == reported) return;
                     reported = issue;
                     QString text = pellix::app::resolve_text(issue->message, language);
                     if (issue->details) text += QLatin1Char('\n') + *issue->details;
                     qWarning("%s", qPrintable(text));
                   });
}

bool on_wayland() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

// A later start's request for the window: shown, out of the minimised state, raised and given
// the focus. On Wayland only the desktop's activation token, passed on by the later start, lets
// a window take the focus; the toolkit reads it from the environment when it asks. On X11 the
// later start's startup id is the launch the window now answers.
void bring_forward(pellix::app::MainWindow& window, const QString& token) {
  if (!token.isEmpty() && on_wayland()) qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
  window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
  window.show();
  window.raise();
  window.activateWindow();
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!token.isEmpty() && x11) {
    pellix::app::take_over_startup(x11->connection(), static_cast<xcb_window_t>(window.winId()),
                                   token.toUtf8());
  }
}

void print(std::FILE* stream, const QString& text) {
  if (!text.isEmpty()) std::fputs(text.toLocal8Bit().constData(), stream);
}

QIcon window_icon() {
  QIcon icon;
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    icon.addFile(QStringLiteral(":/icons/pellix-%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pellix;
  catch_quit_signals();
  const auto environment = bridge::AppEnvironment::dev;
  // The token the desktop gave this start (Wayland's activation token, X11's startup id) belongs
  // to the window it brings forward: read before the toolkit, which takes it for its own first
  // window.
  const QString activation_token = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
  const QString startup_id = qEnvironmentVariable("DESKTOP_STARTUP_ID");
  const auto suite =
      app::SettingsStore::suite(QString::fromStdString(bridge::service_name(environment)));
  app::fix_launch_language(suite);

  // Answered before the toolkit opens a display: the help and the version print without one.
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  if (const auto answered =
          app::answer_command_line(arguments, QString::fromUtf8(bridge::display_name(environment)),
                                   QStringLiteral(PELLIX_VERSION), app::launch_language())) {
    print(stdout, answered->out);
    print(stderr, answered->err);
    return answered->status;
  }
  if (!app::display_found(arguments)) {
    print(stderr,
          app::resolve_text(app::text_ref("App", "commandLine.noDisplay"), app::launch_language()) +
              QLatin1Char('\n'));
    return 1;
  }

  QApplication application(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(bridge::app_name(environment)));
  QApplication::setApplicationDisplayName(QString::fromUtf8(bridge::display_name(environment)));
  QApplication::setApplicationVersion(QStringLiteral(PELLIX_VERSION));
  // The desktop entry's id: a Wayland compositor and the screen-sharing portal know the
  // application by it.
  QGuiApplication::setDesktopFileName(QString::fromUtf8(bridge::bundle_identifier(environment)));
  QApplication::setWindowIcon(window_icon());
  app::install_toolkit_translations(app::launch_language());

  app::SingleInstance instance(app::data_directory(), bridge::bundle_identifier(environment));
  switch (instance.start(on_wayland() ? activation_token : startup_id)) {
    case app::SingleInstance::Start::handed_over:
      return 0;
    case app::SingleInstance::Start::not_answered:
      print(stderr, app::resolve_text(
                        app::text_ref("App", "commandLine.notHandedOver", {instance.problem()}),
                        app::launch_language()) +
                        QLatin1Char('\n'));
      break;
    case app::SingleInstance::Start::first:
    case app::SingleInstance::Start::unguarded:
      break;
  }

  app::AppStartupDependencies startup;
  startup.directory = app::data_directory;
  // Saved HTTP model services the engine opened without, told on those providers' panels.
  auto left_out = std::make_shared<app::ProviderNotices>();
  startup.provider_notices = [left_out] { return *left_out; };
  startup.make_client = [environment, suite, left_out](const std::filesystem::path& directory)
      -> bridge::EngineResult<std::unique_ptr<bridge::EngineClient>> {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    // The command-line agents run from the application's own helper folder, or from where the
    // settings name them, never from PATH.
    const app::AgentExecutables agents = app::read_agent_executables(
        suite, app::installed_agent_folder(QCoreApplication::applicationDirPath().toStdString()));
    // The two API keys live in the desktop's keyring, never in the library.
    bridge::EngineClient::ProviderSetup providers;
    providers.codex_executable = agents.codex;
    providers.claude_code_executable = agents.claude_code;
    providers.go_store = std::make_shared<platform::secrets::SecretServiceKeyStore>(
        bridge::ApiKeyProvider::opencode_go, environment);
    providers.command_code_store = std::make_shared<platform::secrets::SecretServiceKeyStore>(
        bridge::ApiKeyProvider::command_code, environment);
    return app::open_with_http_service_settings(
        suite,
        {platform::speech::make_native_transcriber(),
         platform::speech::make_native_summarizer(),
         {}},
        [&](bridge::EngineServices services) {
          return bridge::EngineClient::create(directory, platform::media::make_native_audio_codec(),
                                              environment, std::move(services));
        },
        std::move(providers), *left_out);
  };
  // Every capture of the application shares its devices through the one hub.
  startup.capture = std::make_shared<app::SharedCaptureFactory>(
      app::AudioCaptureHub::shared(), std::make_shared<platform::pulse::PulseCaptureFactory>());
  // A provider's login page opens in the user's browser (the analysis model lets only https
  // through).
  startup.open_login_url = [](const QUrl& url, std::function<void()> not_opened) {
    return app::open_in_browser(url, std::move(not_opened));
  };
  // The screen is captured from this session's display server, its sound through the same hub.
  startup.screen_capture = [audio = startup.capture, suite](bridge::EngineClient* client) {
    return app::make_session_screen_capture(client, audio, suite);
  };

  app::AppModel model(suite, std::move(startup));
  // The library opens beside the window's building and first paint; the model starts on it once
  // the window has painted.
  model.begin_opening();
  app::MainWindow window(model, app::launch_language());
  QObject::connect(&instance, &app::SingleInstance::activation_requested, &window,
                   [&window](const QString& token) { bring_forward(window, token); });
  QObject::connect(&application, &QGuiApplication::lastWindowClosed, &instance,
                   &app::SingleInstance::stop_answering);
  app::SleepWatcher sleep(model);
  close_on_quit_signals(window);
  report_start_failures(model, app::launch_language());
  // The updater reads its feed address and signing key from the settings; without them updating
  // stays unavailable. An installed update relaunches the new executable once the window has
  // brought everything to rest.
  app::UpdateDialogs update_dialogs(window, app::launch_language());
  bool relaunch = false;
  const QString executable = QCoreApplication::applicationFilePath();
  const app::UpdaterInfo update_info{suite.string(app::kUpdateFeedKey),
                                     suite.string(app::kUpdatePublicKeyKey)};
  app::UpdateController updates([&](app::UpdateController& delegate) {
    app::FeedUpdaterConfig config;
    config.feed_url = QUrl(update_info.feed_url.value_or(QString()));
    config.public_key = QByteArray::fromBase64(update_info.public_key.value_or(QString()).toLatin1());
    config.current_version = QVersionNumber::fromString(QStringLiteral(PELLIX_VERSION));
    config.install_path = executable;
    config.relaunch = [&window, &relaunch, &delegate] {
      // The installer's quit: refused while the application became busy again.
      if (delegate.refuses_quit()) return;
      relaunch = true;
      window.quit_without_asking();
    };
    return std::make_unique<app::FeedUpdater>(std::move(config), update_dialogs, delegate);
  });
  app::add_update_command(window, updates, app::launch_language());
  const QPointer<app::AppModel> root(&model);
  // Each return to the application checks again what the device's own AI services can do.
  QObject::connect(&application, &QGuiApplication::applicationStateChanged, &model,
                   [&model](Qt::ApplicationState state) {
                     if (state == Qt::ApplicationActive) model.application_did_become_active();
                   });
  window.show();
  // A damaged settings file met while the language was fixed is told about once the window shows.
  app::show_settings_problems(window, suite, app::launch_language());
  // Once the window has painted, so the first paint waits neither for the engine to open the
  // library nor for the set-up's cores; a window that does not paint soon holds nothing back.
  std::optional<app::PlaybackBackendWarmup> playback_warmup;
  app::after_first_paint(window, std::chrono::milliseconds(200), [&model, &updates, &update_info,
                                                                   root, &playback_warmup] {
    model.start();
    playback_warmup.emplace();
    updates.start([root] { return root ? root->update_activity() : app::UpdateActivity{}; },
                  environment, update_info);
  });
  const int status = QApplication::exec();
  if (relaunch) {
    // The window has stopped every capture and shut the engine down: the new version takes over.
    const QByteArray path = executable.toLocal8Bit();
    std::vector<char*> arguments{const_cast<char*>(path.constData()), nullptr};
    execv(path.constData(), arguments.data());
  }
  return status;
}
