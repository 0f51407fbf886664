/*
 * Checks how the window's language is chosen, how texts are looked up in it, and how the settings
 * file behaves when it is damaged, unreadable or cannot be saved. The language tests feed locale
 * variables through system_languages into resolve_language. The settings tests build a store on a
 * temporary folder, then compare both what the store answers and what lies on disk. Whatever would
 * change the test process itself (its environment, file-size limit or user, or the launch language
 * fixed once) runs in a child, whose exit code carries the verdict.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include "app/localization.h"
#include "app/settings_store.h"
#include "app/string_tables.h"

namespace pellix::app {
namespace {

TEST(Localization, TheFirstJapaneseOrEnglishIdentifierDecidesAndNoneGivesJapanese) {
  struct Case {
    QStringList identifiers;
    DisplayLanguage expected;
  };
  // In the first row fr-FR is passed over and en-GB decides before ja-JP is reached. Both
  // separators appear, "-" and "_", since locale variables and stored identifiers write them
  // differently.
  const Case kCases[] = {
      {{"fr-FR", "en-GB", "ja-JP"}, DisplayLanguage::english},
      {{"fr-FR"}, DisplayLanguage::japanese},
      {{}, DisplayLanguage::japanese},
      {{"ja_JP", "en_US"}, DisplayLanguage::japanese},
      {{"de", "en-US"}, DisplayLanguage::english},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(resolve_language(c.identifiers), c.expected) << c.identifiers.join(",").toStdString();
  }
}

TEST(Localization, TheSystemsListFollowsTheLocaleVariablesAndCMeansEnglish) {
  struct Case {
    LocaleEnvironment environment;  // LANGUAGE, LC_ALL, LC_MESSAGES, LANG
    DisplayLanguage expected;
  };
  // In "fr::en_GB" the empty entry between the colons must not end the search: fr is passed over,
  // en_GB decides, and LANG's ja_JP comes too late. In the last row LC_MESSAGES hides LANG, so
  // fr_FR is all there is and Japanese results, although LANG says en_GB.
  const Case kCases[] = {
      {{"", "", "", "C.UTF-8"}, DisplayLanguage::english},
      {{"", "", "", "C"}, DisplayLanguage::english},
      {{"", "", "", "POSIX"}, DisplayLanguage::english},
      {{"", "", "", ""}, DisplayLanguage::english},
      {{"", "", "", "ja_JP.UTF-8"}, DisplayLanguage::japanese},
      {{"", "", "", "en_GB"}, DisplayLanguage::english},
      {{"", "", "", "fr_FR.UTF-8"}, DisplayLanguage::japanese},
      {{"fr:ja", "", "", "en_US.UTF-8"}, DisplayLanguage::japanese},
      {{"fr::en_GB", "", "", "ja_JP.UTF-8"}, DisplayLanguage::english},
      {{"fr", "", "", "fr_FR.UTF-8"}, DisplayLanguage::japanese},
      // A C.UTF-8 locale still reads LANGUAGE; plain C and POSIX do not.
      {{"ja", "", "", "C.UTF-8"}, DisplayLanguage::japanese},
      {{"ja", "", "", "C"}, DisplayLanguage::english},
      {{"ja", "", "POSIX", "ja_JP.UTF-8"}, DisplayLanguage::english},
      {{"fr:ja", "", "", ""}, DisplayLanguage::english},
      // The first of LC_ALL, LC_MESSAGES and LANG that is set is the only one read.
      {{"", "C.UTF-8", "ja_JP.UTF-8", "ja_JP.UTF-8"}, DisplayLanguage::english},
      {{"", "", "en_US.UTF-8", "ja_JP.UTF-8"}, DisplayLanguage::english},
      {{"", "ja_JP.UTF-8", "", "C.UTF-8"}, DisplayLanguage::japanese},
      {{"", "", "fr_FR@euro", "en_GB"}, DisplayLanguage::japanese},
  };
  for (const Case& c : kCases) {
    const LocaleEnvironment& e = c.environment;
    EXPECT_EQ(resolve_language(system_languages(e)), c.expected)
        << (QStringList{e.language, e.lc_all, e.lc_messages, e.lang}.join('|')).toStdString();
  }
  // The codeset and the modifier are cut off, so "ja_JP.UTF-8@mod" becomes "ja_JP". It follows
  // LANGUAGE's entries and stays in the list even though "ja" is already there.
  EXPECT_EQ(system_languages({"fr:ja", "", "", "ja_JP.UTF-8@mod"}),
            (QStringList{"fr", "ja", "ja_JP"}));
}

// The launch language comes from the process's own variables when the suite holds no choice (a
// child process: the language is fixed once per process).
TEST(LocalizationDeathTest, AFreshMachinesCUtf8LocaleLaunchesInEnglish) {
  // The threadsafe style starts the test program afresh for the child. A plain fork would inherit
  // a launch language that an earlier test in this process had already fixed, and the variables
  // set below would then change nothing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QTemporaryDir dir;
  // No file is ever written here, so the suite reads as empty and holds no stored choice.
  const SettingsStore suite(dir.filePath("suite.json"));
  // The variables must be in place before fix_launch_language, because the first call decides. The
  // three that outrank or precede LANG are unset so that the settings of the machine running the
  // test cannot leak in.
  EXPECT_EXIT(
      {
        ::unsetenv("LANGUAGE");
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
        ::setenv("LANG", "C.UTF-8", 1);
        fix_launch_language(suite);
        std::_Exit(launch_language() == DisplayLanguage::english ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Localization, SelectionsReadExactlyTheirThreeRawValues) {
  EXPECT_EQ(ui_language_from_raw("ja"), UILanguageSelection::japanese);
  EXPECT_EQ(ui_language_from_raw("en"), UILanguageSelection::english);
  EXPECT_EQ(ui_language_from_raw("system"), UILanguageSelection::system);
  // The match is case-sensitive, and anything else gives no selection rather than falling back to
  // system.
  EXPECT_EQ(ui_language_from_raw("EN"), std::nullopt);
  EXPECT_EQ(raw_value(UILanguageSelection::japanese), "ja");
}

TEST(StringTables, AKeyResolvesInEachLanguageAndAMissingKeyShowsItself) {
  const TextRef failed = text_ref("App", "presentationIssue.failed");
  EXPECT_EQ(resolve_text(failed, DisplayLanguage::english), "The operation failed.");
  EXPECT_EQ(resolve_text(failed, DisplayLanguage::japanese), "操作に失敗しました。");
  EXPECT_EQ(resolve_text(text_ref("App", "no.such.key"), DisplayLanguage::english), "no.such.key");
  // A missing key with arguments shows its arguments one after the other.
  EXPECT_EQ(resolve_text(text_ref("App", "no.such.key", {"18", "x"}), DisplayLanguage::english),
            "18x");
}

TEST(StringTables, ArgumentsKeepTheirOrderAndAreNotSubstitutedTwice) {
  // The first argument itself contains "%2". Substituting one argument per pass would put "-50"
  // there too and show "Reading -50 (status -50)".
  const TextRef error = text_ref("Audio", "audioDevices.coreAudioError", {"Reading %2", "-50"});
  EXPECT_EQ(resolve_text(error, DisplayLanguage::english), "Reading %2 (status -50)");
  EXPECT_EQ(resolve_text(text_ref("App", "bodyTextSettings.reset", {"18"}),
                         DisplayLanguage::japanese),
            "18 pt に戻す");
}

TEST(StringTables, ACountOfOneTakesTheSingularWhereTheLanguageHasOne) {
  struct Case {
    const char* table;
    const char* key;
    const char* count;
    DisplayLanguage language;
    const char* shown;
  };
  // Zero takes the plural in English, and 11 guards against a rule that looks only at the last
  // digit. Japanese has one form, so its rows show that a count of 1 still resolves there.
  const Case kCases[] = {
      {"Manual", "manual.files", "1", DisplayLanguage::english, "1 file"},
      {"Manual", "manual.files", "2", DisplayLanguage::english, "2 files"},
      {"Manual", "manual.files", "0", DisplayLanguage::english, "0 files"},
      {"Manual", "manual.pages", "1", DisplayLanguage::english, "1 page"},
      {"Manual", "manual.pages", "11", DisplayLanguage::english, "11 pages"},
      {"Analysis", "analysisView.transcript.segmentCount", "1", DisplayLanguage::english,
       "1 segment"},
      {"Screen", "screenPicker.windowCount", "1", DisplayLanguage::english, "1 window"},
      {"Manual", "manual.files", "1", DisplayLanguage::japanese, "1 件のファイル"},
      {"Manual", "manual.pages", "1", DisplayLanguage::japanese, "1 ページ"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(resolve_text(text_ref(c.table, c.key, {c.count}), c.language),
              QString::fromUtf8(c.shown))
        << c.key << " " << c.count;
  }
}

TEST(StringTables, BothLanguagesHoldTheSameKeysInEveryTable) {
  for (const char* table :
       {"AI", "Account", "Analysis", "App", "Audio", "Inference", "Manual", "Media", "Recording",
        "Screen", "Settings", "Workspace"}) {
    const QStringList english = table_keys(table, DisplayLanguage::english);
    // Without this check a misspelt table name could pass, as two empty lists are equal.
    EXPECT_FALSE(english.isEmpty()) << table;
    EXPECT_EQ(english, table_keys(table, DisplayLanguage::japanese)) << table;
  }
}

TEST(SettingsStore, ValuesKeepTheirTypeAndSurviveAReopen) {
  QTemporaryDir dir;
  const QString path = dir.filePath("suite.json");
  {
    SettingsStore store(path);
    store.set("recording.mode", QString("both"));
    store.set("flag", true);
    store.set("AppleLanguages", QJsonArray{"en"});
  }
  // A second store on the same path shares nothing in memory with the first, so these values can
  // only come from the file.
  SettingsStore store(path);
  EXPECT_EQ(store.string("recording.mode"), "both");
  EXPECT_TRUE(store.value("flag").isBool());
  // The typed readers do not convert: a stored bool is no string, so the answer is nullopt and not
  // "true".
  EXPECT_EQ(store.string("flag"), std::nullopt);
  EXPECT_EQ(store.string_list("AppleLanguages"), QStringList{"en"});
  store.remove("recording.mode");
  EXPECT_EQ(SettingsStore(path).string("recording.mode"), std::nullopt);
}

// A file that cannot be opened also gives an empty array, so an empty result alone does not prove
// that the file exists.
QByteArray contents(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ASSERT needs a function returning void, and a failure leaves only this helper: the test is
// marked failed but the caller runs on.
void put(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(file.write(bytes), bytes.size());
}

// The files beside the settings that hold a damaged copy.
QStringList kept_copies(const QTemporaryDir& dir) {
  return QDir(dir.path()).entryList({"suite.json.damaged-*"}, QDir::Files, QDir::Name);
}

// A settings file that holds no choices is kept aside, never written over; the defaults apply
// and the user is told once.
TEST(SettingsStore, ADamagedFileIsKeptBesideTheNewOneAndReportedOnce) {
  // A cut-off object, binary junk, an array, a bare number and an empty file: none gives a JSON
  // object, which is the one test read() applies. The junk needs its explicit length of 10 because
  // it starts with a zero byte, where a C string would end.
  const QByteArray kDamaged[] = {
      R"({"recording.mode": "both", "AppleLanguages": ["en"], "upd)",
      QByteArray("\x00\xff\xfe junk \x01", 10),
      R"(["recording.mode", "both"])",
      "42",
      "",
  };
  for (const QByteArray& damaged : kDamaged) {
    SCOPED_TRACE(damaged.toStdString());
    QTemporaryDir dir;
    const QString path = dir.filePath("suite.json");
    put(path, damaged);
    SettingsStore store(path);
    // The copy shares the problem list. The store's first read moves the file aside and reports
    // it; the copy's read then finds no file, which counts as empty and not as a problem. Taking
    // the list through the copy empties it for both.
    const SettingsStore copy = store;
    EXPECT_EQ(store.string("recording.mode"), std::nullopt);
    EXPECT_EQ(copy.string_list("AppleLanguages"), std::nullopt);
    const QStringList kept = kept_copies(dir);
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(contents(dir.filePath(kept[0])), damaged);
    const auto problems = copy.take_problems();
    ASSERT_EQ(problems.size(), 1U);
    EXPECT_EQ(problems[0].kind, SettingsProblem::Kind::damaged);
    // For damage the problem names the kept copy, not the settings file, which no longer exists at
    // this point.
    EXPECT_EQ(problems[0].path, dir.filePath(kept[0]));
    EXPECT_TRUE(store.take_problems().empty());

    // Writing afterwards makes a new file and leaves the kept copy alone.
    ASSERT_TRUE(store.set("display.bodyFontSize", 18));
    EXPECT_EQ(store.value("display.bodyFontSize").toInt(), 18);
    EXPECT_EQ(kept_copies(dir), kept);
    EXPECT_EQ(contents(dir.filePath(kept[0])), damaged);
    EXPECT_TRUE(store.take_problems().empty());

    // A second damage in the same second keeps both copies.
    put(path, "{");
    // This read meets the new damage. If the clock still shows the same second, the plain name is
    // taken and the copy gets "-2"; otherwise the time differs. Both ways two copies remain, and
    // damage is reported anew each time.
    EXPECT_TRUE(store.value("display.bodyFontSize").isUndefined());
    EXPECT_EQ(kept_copies(dir).size(), 2);
    EXPECT_EQ(contents(dir.filePath(kept[0])), damaged);
    EXPECT_EQ(store.take_problems().size(), 1U);
  }
}

// A save that cannot be completed leaves the earlier file whole and says so. Both faults run in
// a child: the file-size limit stands for a full disk, and an unprivileged user for a read-only
// folder (root writes anywhere).
TEST(SettingsStoreDeathTest, AFailedSaveLeavesTheOldFileWholeAndIsReported) {
  struct Case {
    const char* name;
    void (*fault)(const QTemporaryDir& dir);
  };
  const Case kCases[] = {
      {"full disk",
       [](const QTemporaryDir&) {
         // By default this signal kills a process that writes past its limit. Ignored, it lets
         // write() fail with an error that the store can report.
         std::signal(SIGXFSZ, SIG_IGN);
         // The first write stores only 16 bytes and the next one fails, so the save passes through
         // a short write before its error.
         const rlimit limit{16, 16};
         ::setrlimit(RLIMIT_FSIZE, &limit);
       }},
      {"read-only folder",
       [](const QTemporaryDir& dir) {
         ::chmod(dir.path().toLocal8Bit().constData(), 0555);
         // The group goes first, since a process that has given up root may no longer change it.
         // Exit code 3 differs from the expected 0, so a failed switch cannot pass as success.
         if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
       }},
  };
  // The fast style only forks, so the child works on the very folder made here and the parent can
  // inspect it afterwards. A restarted child would build a folder of its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const QString path = dir.filePath("suite.json");
    {
      SettingsStore store(path);
      ASSERT_TRUE(store.set("AppleLanguages", QJsonArray{"en"}));
      ASSERT_TRUE(store.set("updater.feed", QString("https://example.invalid/feed")));
    }
    ::chmod(dir.path().toLocal8Bit().constData(), 0777);
    ::chmod(path.toLocal8Bit().constData(), 0644);
    // The folder and file were opened up first because a temporary folder is private to its owner,
    // and the child may run as another user.
    const QByteArray before = contents(path);
    // The child ends with _Exit, so its copy of `dir` is not destroyed and the folder stays for
    // the parent's checks.
    EXPECT_EXIT(
        {
          c.fault(dir);
          SettingsStore store(path);
          const auto saved = store.set("display.bodyFontSize", QString(200, 'x'));
          const auto problems = store.take_problems();
          const bool reported = problems.size() == 1 &&
                                problems[0].kind == SettingsProblem::Kind::unwritable &&
                                problems[0].path == path;
          std::_Exit(!saved && reported ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(contents(path), before);
    // The staging file's name starts with a dot, so a leftover would show only with QDir::Hidden.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"suite.json"});
  }
}

// A file that cannot be read is not damaged: its choices may all be there, so nothing replaces
// it.
TEST(SettingsStoreDeathTest, AnUnreadableFileIsNeverReplaced) {
  GTEST_FLAG_SET(death_test_style, "fast");
  QTemporaryDir dir;
  const QString path = dir.filePath("suite.json");
  put(path, R"({"AppleLanguages": ["en"]})");
  ::chmod(dir.path().toLocal8Bit().constData(), 0777);
  ::chmod(path.toLocal8Bit().constData(), 0);
  // The folder stays writable, so a rename over the file would succeed: only the store's own rule
  // refuses the save. Both the read and the save meet the unreadable file, yet one problem is
  // expected, because repeats are dropped and the refused save adds none.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
        SettingsStore store(path);
        const bool defaults = !store.string_list("AppleLanguages");
        const bool refused = !store.set("display.bodyFontSize", 18);
        const auto problems = store.take_problems();
        const bool reported = problems.size() == 1 &&
                              problems[0].kind == SettingsProblem::Kind::unreadable;
        std::_Exit(defaults && refused && reported ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::chmod(path.toLocal8Bit().constData(), 0644);
  // Readable again by now, or contents() would return an empty array to a parent that is not root.
  EXPECT_EQ(contents(path), R"({"AppleLanguages": ["en"]})");
  EXPECT_TRUE(kept_copies(dir).isEmpty());
}

}  // namespace
}  // namespace pellix::app
