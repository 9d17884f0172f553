/*
 * Checks the translated texts: looking them up, filling their placeholders, choosing and saving
 * the language, and switching it while other threads read. The current language is shared by the
 * whole process and outlives a single call, so tests that look up texts first call ChangeLang. The
 * choice at startup is tested as a plain function of the saved code and the system's language id,
 * apart from the saved file itself. The last test bypasses the lookup functions and compares the
 * program's sources with the built-in JSON directly.
 */
#include "i18n/lang.h"
#include "platform/platform.h"
#include "support/temp_home.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pw {
namespace {

class LangTest : public ::testing::Test {
  protected:
    void SetUp() override { setApplicationName("plotWarden"); }
};

TEST_F(LangTest, LookupInBothLanguages) {
    struct Case {
        const char* key;
        const char* zh;
        const char* en;
    };
    // The leading spaces in some English texts are part of the expected value, and an unknown key
    // gives an empty string, not the key itself.
    const Case cases[] = {
        {"start", "启动", "start"},
        {"SOKButton", "确定", "OK"},  // a toolkit string
        {"appName", "plotWarden", "plotWarden"},
        {"first_down_fork", "请先下载该分叉：", "Please download the fork first: "},
        {"error", "错误", " error"},
        {"success", "成功", " success"},
        {"FormConfig.Caption", "配置", " configuration"},
        {"server.readCfgErr", "读取配置失败：", "Failed to read configuration:"},
        {"oneStart", "一键开启", "Start All"},
        {"harvester_info", "农田总数：%d个，通过挑战：%d个,找到证明：%d个，用时：%f秒",
         "Total number of farmlands: %d, challenges passed: %d, certificates found: %d, time "
         "spent: %f seconds"},
        {"no.such.key", "", ""},
    };
    // English comes last, and the check after the loop relies on it: the tables left in place must
    // be the English ones.
    for (const char* lang : {kLangChinese, kLangEnglish}) {
        ChangeLang(lang);
        EXPECT_EQ(currentLanguage(), lang);
        for (const Case& c : cases)
            EXPECT_EQ(IdRes(c.key), QString::fromUtf8(lang == kLangChinese ? c.zh : c.en))
                << lang << " " << c.key;
    }
    // An unknown code keeps the tables of the language before it.
    ChangeLang("fr-FR");
    // The reported code and the tables can differ: the unknown code is reported while lookups
    // still answer in English.
    EXPECT_EQ(currentLanguage(), "fr-FR");
    EXPECT_EQ(IdRes("start"), "start");
}

TEST_F(LangTest, PlaceholdersGetTheirValuesWhateverTheOrder) {
    ChangeLang(kLangEnglish);
    // One argument list serves both languages, though the English text puts the path before the
    // line number and the Chinese text after it.
    EXPECT_EQ(IdResF("FormConfig.pathNotExist", {3, "D:\\plots"}),
              "The D:\\plots directory does not exist at line 3");
    EXPECT_EQ(IdResF("harvester_info", {120, 3, 1, 0.51234}),
              "Total number of farmlands: 120, challenges passed: 3, certificates found: 1, time "
              "spent: 0.512340 seconds");
    ChangeLang(kLangChinese);
    EXPECT_EQ(IdResF("FormConfig.pathNotExist", {3, "D:\\plots"}), "第3行 D:\\plots目录不存在");
    // A doubled percent sign becomes one and uses up no argument.
    EXPECT_EQ(fillMessage("%s:%d%%", {"a", 5}), "a:5%");
    EXPECT_EQ(fillMessage("%d", {}), "%!d(MISSING)");
}

TEST(LangStartTest, SavedChoiceThenSystemLanguageThenChinese) {
    struct Case {
        const char* saved;
        int lcid;
        const char* expected;
    };
    // A supported saved code wins over the system id. With nothing saved, 1033 gives English, and
    // ids without a table, such as 2057, give Chinese. An unsupported saved code also gives
    // Chinese, even with 1033: the system language is not tried. The match is exact, so a trailing
    // newline makes a code unsupported.
    const Case cases[] = {
        {"", 1033, "en-US"},      {"", 2052, "zh-CN"},      {"", 2057, "zh-CN"},
        {"", 0, "zh-CN"},         {"fr-FR", 1033, "zh-CN"}, {"en-US\n", 1033, "zh-CN"},
        {"en-US", 2052, "en-US"}, {"zh-CN", 1033, "zh-CN"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chooseStartLanguage(c.saved, c.lcid), c.expected) << c.saved << "/" << c.lcid;
}

TEST(LangStartTest, SystemLocalesMapToWindowsIds) {
    EXPECT_EQ(platform::languageIdForLocale("zh-CN"), 2052);
    EXPECT_EQ(platform::languageIdForLocale("zh-Hans-CN"), 2052);
    EXPECT_EQ(platform::languageIdForLocale("en-US"), 1033);
    EXPECT_EQ(platform::languageIdForLocale("en-GB"), 2057);
    EXPECT_EQ(platform::languageIdForLocale("C"), 1033);
    // An unknown locale gives 0, for which the startup choice is Chinese.
    EXPECT_EQ(platform::languageIdForLocale("xx-YY"), 0);
    const auto& list = languageList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.at(2052).Language.Description, "简体中文");
    EXPECT_EQ(list.at(1033).Language.Name, "en-US");
}

class LangFileTest : public test::TempHomeTest {};

TEST_F(LangFileTest, SavedChoiceIsTheBareCode) {
    EXPECT_EQ(ReadSetLang(), "");
    WriteSetLang("fr-FR");
    // An unsupported code is dropped before a file is created.
    EXPECT_FALSE(QFile::exists(homePath("config/lang")));
    WriteSetLang("en-US");
    QFile f(homePath("config/lang"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "en-US");
    EXPECT_EQ(ReadSetLang(), "en-US");
    writeFile("config/lang", "en-US\n");
    EXPECT_EQ(ReadSetLang(), "en-US\n");  // not trimmed
}

TEST_F(LangTest, SwitchingNeverShowsAMixedOrEmptyTable) {
    ChangeLang(kLangChinese);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        // Each text is checked on its own, because a switch may fall between the two lookups and
        // give them different languages.
        readers.emplace_back([&] {
            while (!stop) {
                const QString start = IdRes("start");
                const QString ok = IdRes("SOKButton");
                if (start != "启动" && start != "start") ++bad;
                if (ok != "确定" && ok != "OK") ++bad;
            }
        });
    }
    for (int i = 0; i < 400; ++i)
        ChangeLang(i % 2 ? kLangEnglish : kLangChinese);
    // Must come before the joins, as the readers loop until they see it.
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

// Every key the program looks up, collected from its sources, has a text in
// both built-in files.
TEST(LangCoverageTest, EveryKeyTheCodeLooksUpHasATextInBothFiles) {
    // Only a key written as a literal first argument is found, not one built at run time. The raw
    // string needs its own delimiter because the pattern contains a parenthesis followed by a
    // quote.
    const QRegularExpression call(
        R"re(\b(?:IdResF?|msg)\(\s*(?:QStringLiteral\(|QString\(|QLatin1String\()?\s*"([^"]+)")re");
    QSet<QString> keys;
    QDirIterator it(QStringLiteral(PW_SOURCE_DIR "/src"), {"*.cpp", "*.h"}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        for (auto m = call.globalMatch(text); m.hasNext();)
            keys.insert(m.next().captured(1));
    }
    // With no keys the loops below would pass without checking anything.
    ASSERT_FALSE(keys.isEmpty());
    for (const char* code : {kLangChinese, kLangEnglish}) {
        QFile f(QStringLiteral(":/i18n/lang/%1.json").arg(code));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
        const QJsonObject app = root["plotwarden"].toObject()["!resources"].toObject();
        const QJsonObject global = root["!resources"].toObject();
        const QJsonObject toolkit = root["!libresources"].toObject();
        for (const QString& key : keys) {
            // A missing section reads as an empty object and a missing key as an empty string, so
            // the search falls through from the application's texts to the global and then the
            // toolkit ones. An entry present but empty counts as missing.
            QString text = app.value(key).toString();
            if (text.isEmpty()) text = global.value(key).toString();
            if (text.isEmpty()) text = toolkit.value(key).toString();
            EXPECT_FALSE(text.isEmpty()) << code << " lacks " << key.toStdString();
        }
    }
}

}  // namespace
}  // namespace pw
