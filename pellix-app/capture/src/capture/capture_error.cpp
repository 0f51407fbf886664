#include "capture/capture_error.h"

#include "app/localization.h"

namespace pellix::app {

namespace {

struct EngineText {
  std::string_view text;
  const char* key;
};

// The engine's texts that reach the window when a live recording stops or cannot go on, when
// the library cannot be opened or written (its database damaged, missing or unopenable, its
// folder read-only or turned read-only under a recording, its disk full or failing, the library
// another build's), or when no engine answers: shown in the window's language.
constexpr EngineText kEngineTexts[] = {
    {"音声の時刻が途切れたため録音を停止しました", "engineMessage.timeGap"},
    {"音声の時刻が録音時計から離れています", "engineMessage.clockDrift"},
    {"圧縮待ちが30秒に達したため録音を停止しました", "engineMessage.encoderLag"},
    {kEngineQueueFullText, "engineMessage.queueFull"},
    {"録音時計が不連続になりました", "engineMessage.clockJump"},
    {"音声の連番または時刻が途切れました", "engineMessage.discontinuity"},
    {"Audio discontinuity", "engineMessage.discontinuity"},
    {"Input is closed", "engineMessage.inputClosed"},
    {"録音は入力を受け付けていません", "engineMessage.inputClosed"},
    {"保存できる音声がありません", "engineMessage.nothingToSave"},
    {"ライブラリのディスクに空きがありません", "engineMessage.diskFull"},
    {"ライブラリのデータベースが壊れています", "engineMessage.databaseDamaged"},
    {"録音が残るライブラリにデータベースがありません", "engineMessage.databaseMissing"},
    {"ライブラリに書き込めません", "engineMessage.libraryReadOnly"},
    {"書き込み中にライブラリのディスクが読み取り専用になりました",
     "engineMessage.libraryTurnedReadOnly"},
    {"ライブラリのフォルダーを開けません", "engineMessage.libraryUnreadable"},
    {"ライブラリのデータベースを開けません", "engineMessage.databaseUnopenable"},
    {"ライブラリのディスクを読み書きできません", "engineMessage.diskIoError"},
    {"この保存先は別のPellixが使用しています", "engineMessage.libraryInUse"},
    {"Library environment mismatch", "engineMessage.environmentMismatch"},
    // The engine client's own, while no engine is attached or after it closed.
    {"Engine is unavailable", "engineMessage.engineUnavailable"},
    {"Engine is closed", "engineMessage.engineClosed"},
    {"Operation cancelled", "engineMessage.cancelled"},
};

// How the engine's stored errors name their kind before the text.
constexpr std::string_view kKindPrefixes[] = {
    "Audio input interrupted: ", "Invalid state: ", "Invalid input: ", "Storage failed: "};

}  // namespace

std::optional<TextRef> known_engine_text(std::string_view text) {
  std::string_view bare = text;
  for (std::string_view prefix : kKindPrefixes) {
    if (bare.starts_with(prefix)) bare.remove_prefix(prefix.size());
  }
  for (const EngineText& known : kEngineTexts) {
    if (known.text == bare) return text_ref("Audio", QString::fromUtf8(known.key));
  }
  return std::nullopt;
}

std::string engine_message(std::string_view text) {
  if (auto known = known_engine_text(text)) return localized(*known).toStdString();
  return std::string(text);
}

std::string description(const CaptureFailure& failure) {
  if (const auto* error = std::get_if<CaptureError>(&failure)) return error->message;
  if (const auto* engine = std::get_if<bridge::EngineFailure>(&failure)) {
    return engine_message(engine->message());
  }
  if (is_sharing_declined(failure)) {
    return localized("Screen", "screenPermission.declined").toStdString();
  }
  return std::string(kCancelledText);
}

CaptureError capture_error(std::string_view key) {
  return CaptureError{localized("Audio", QString::fromUtf8(key.data(), key.size())).toStdString()};
}

CaptureError capture_error(std::string_view key, long status) {
  const QString operation = localized("Audio", QString::fromUtf8(key.data(), key.size()));
  return CaptureError{localized("Audio", "audioDevices.coreAudioError",
                                {operation, QString::number(status)})
                          .toStdString()};
}

}  // namespace pellix::app
