/*
 * Checks that the chosen language reaches a window's components, the program's message and choice
 * dialogs, and Qt's own dialogs. The tests build small widget trees whose object names serve as
 * lookup keys, switch the language with ChangeLang, then run InitComponentLang or create a dialog
 * and compare the visible texts. The language and the current prompter are program-wide, not held
 * by the fixture, so a test that depends on the language sets it first. The order matters: the
 * language is switched before the texts are applied or a dialog is made.
 */
#include "widgets/component_lang.h"
#include "i18n/lang.h"
#include "widgets/dialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <functional>

#include <gtest/gtest.h>

namespace pw::gui {
namespace {

// A small settings-like window with the component names its section uses.
struct ConfigForm {
    // Must stay the first member: the widgets below take its address as their parent while they
    // are constructed. As their parent it also deletes them, so the raw pointers need no cleanup.
    QWidget window;
    QLabel* dataPath = new QLabel(&window);
    QLineEdit* dataEdit = new QLineEdit(&window);
    QPushButton* save = new QPushButton(&window);
    QCheckBox* autoRun = new QCheckBox(&window);
    QGroupBox* path = new QGroupBox(&window);
    QTreeWidget* list = new QTreeWidget(&window);

    ConfigForm() {
        window.setObjectName("FormConfig");
        dataPath->setObjectName("LabelDataPath");
        dataEdit->setObjectName("EditDataPath");
        save->setObjectName("BtnSave");
        autoRun->setObjectName("CBAutoRun");
        path->setObjectName("GBPath");
        list->setObjectName("LVHarvests");
        // Five columns give header indexes 0 to 4; the test reads index 4, the last one, as
        // "Port".
        list->setColumnCount(5);
    }
};

class ComponentLangTest : public ::testing::Test {
  protected:
    void SetUp() override { setApplicationName("plotWarden"); }
};

TEST_F(ComponentLangTest, AppliesTheWindowSectionInEachLanguage) {
    ConfigForm form;
    ChangeLang(kLangChinese);
    InitComponentLang(&form.window);
    EXPECT_EQ(form.window.windowTitle(), "配置设置");
    EXPECT_EQ(form.save->text(), "保存设置");
    EXPECT_EQ(form.dataEdit->placeholderText(), "数据目录(不能含有中文)");
    EXPECT_EQ(form.list->headerItem()->text(2), "名称");

    // Once per language: a second call in the same language changes nothing.
    form.save->setText("changed by code");
    InitComponentLang(&form.window);
    EXPECT_EQ(form.save->text(), "changed by code");

    // A change of language makes the next InitComponentLang call apply the section again, so the
    // text set by code above gives way to "Save".
    ChangeLang(kLangEnglish);
    InitComponentLang(&form.window);
    EXPECT_EQ(form.window.windowTitle(), "Configuration Setting");
    EXPECT_EQ(form.save->text(), "Save");
    EXPECT_EQ(form.autoRun->text(), "AutoStart");
    EXPECT_EQ(form.path->title(), "Plot Path");
    EXPECT_EQ(form.dataPath->text(), "Fork Path:");
    EXPECT_EQ(form.dataEdit->placeholderText(), "fork data path");
    EXPECT_EQ(form.list->headerItem()->text(0), "Show");
    EXPECT_EQ(form.list->headerItem()->text(2), "Name");
    EXPECT_EQ(form.list->headerItem()->text(4), "Port");
}

TEST_F(ComponentLangTest, TabPagesAndUnknownWindows) {
    ChangeLang(kLangEnglish);
    QWidget main;
    main.setObjectName("FormMain");
    auto* tabs = new QTabWidget(&main);
    // Object names count from 1 but tab indexes from 0: TabSheet1 is tab 0 ("Page 1") and
    // TabSheet8 is tab 7 ("Page 8"). The "x" is a placeholder, so a tab that was skipped would
    // show up.
    for (int i = 1; i <= 8; ++i) {
        auto* page = new QWidget;
        page->setObjectName(QStringLiteral("TabSheet%1").arg(i));
        tabs->addTab(page, "x");
    }
    auto* startAll = new QPushButton(&main);
    startAll->setObjectName("BtnStartAll");
    InitComponentLang(&main);
    EXPECT_EQ(tabs->tabText(0), "Page 1");
    EXPECT_EQ(tabs->tabText(7), "Page 8");
    EXPECT_EQ(startAll->text(), "Start All");
    EXPECT_TRUE(main.windowTitle().isEmpty());  // FormMain has no Caption entry

    // A window name without a section must leave the window as it was. The null call has no
    // expectation of its own; it passes by returning.
    QWidget stranger;
    stranger.setObjectName("FormNobody");
    stranger.setWindowTitle("kept");
    InitComponentLang(&stranger);
    InitComponentLang(nullptr);
    EXPECT_EQ(stranger.windowTitle(), "kept");
}

TEST_F(ComponentLangTest, DialogsUseTheToolkitStrings) {
    ChangeLang(kLangChinese);
    auto question = makeMessageBox(nullptr, MessageKind::Question, "继续?");
    EXPECT_EQ(question->windowTitle(), "询问");
    EXPECT_EQ(question->button(QMessageBox::Yes)->text(), "是(&Y)");
    EXPECT_EQ(question->button(QMessageBox::No)->text(), "否(&N)");

    ChangeLang(kLangEnglish);
    auto info = makeMessageBox(nullptr, MessageKind::Information, "done");
    EXPECT_EQ(info->windowTitle(), "Information");
    EXPECT_EQ(info->button(QMessageBox::Ok)->text(), "OK");
    EXPECT_EQ(info->text(), "done");
    // Its title fits beside the title bar's buttons, however short the text.
    info->show();
    // Measured after show(), when the layout has given the box its real size. The bound follows
    // the font: a title 70 pixels wide asks for a box of at least 220.
    EXPECT_GE(info->width(), info->fontMetrics().horizontalAdvance("Information") + 150);
    info->hide();
    auto err = makeMessageBox(nullptr, MessageKind::Error, "bad");
    EXPECT_EQ(err->windowTitle(), "Error");
    EXPECT_EQ(err->icon(), QMessageBox::Critical);

    auto choice = makeChoiceDialog(nullptr, "Select", "interval", {"10", "20"});
    EXPECT_EQ(choice->okButtonText(), "OK");
    EXPECT_EQ(choice->cancelButtonText(), "Cancel");
    EXPECT_EQ(choice->comboBoxItems(), QStringList({"10", "20"}));
}

TEST_F(ComponentLangTest, TheIntervalChoiceStartsEmptyAndTellsCancelFromNoChoice) {
    ChangeLang(kLangEnglish);
    // Each case ends the dialog in one way. The expected value is either the index of the chosen
    // item or one of the Prompter constants that keep "no choice" apart from "cancelled".
    struct Case {
        const char* what;
        std::function<void(QInputDialog*)> act;
        int expected;
    };
    const Case cases[] = {
        {"OK without a choice", [](QInputDialog* d) { d->accept(); }, Prompter::kNoChoice},
        {"Esc", [](QInputDialog* d) { QTest::keyClick(d, Qt::Key_Escape); },
         Prompter::kChoiceCancelled},
        {"Cancel", [](QInputDialog* d) { d->reject(); }, Prompter::kChoiceCancelled},
        {"closed", [](QInputDialog* d) { d->close(); }, Prompter::kChoiceCancelled},
        {"the second item",
         [](QInputDialog* d) {
             // Index 1 is "20"; chooseItem reports the index, not the text.
             d->findChild<QComboBox*>()->setCurrentIndex(1);
             d->accept();
         },
         1},
    };
    for (const Case& c : cases) {
        bool empty = false;
        // Armed before chooseItem, which blocks until its dialog closes; the timer then fires
        // inside the dialog's own event loop. Capturing by reference works because the call
        // returns only after the action has run.
        QTimer::singleShot(20, [&] {
            auto* d = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            ASSERT_TRUE(d);
            // Qt reports -1 when no item is current. It is read before the action, since an action
            // may select an item.
            empty = d->findChild<QComboBox*>()->currentIndex() == -1;
            c.act(d);
        });
        EXPECT_EQ(prompter().chooseItem(nullptr, "Select", "interval", {"10", "20"}), c.expected)
            << c.what;
        // The flag starts out false, so this also fails if the timer found no dialog to look at.
        EXPECT_TRUE(empty) << c.what;
    }
}

// A prompter that answers from a script and remembers what it was asked.
class ScriptedPrompter : public Prompter {
  public:
    // One entry per call, in call order, made of the kind and the text, such as "question:c".
    QStringList asked;
    bool answer = true;
    void information(QWidget*, const QString& t) override { asked << "info:" + t; }
    void error(QWidget*, const QString& t) override { asked << "error:" + t; }
    bool question(QWidget*, const QString& t) override {
        asked << "question:" + t;
        return answer;
    }
    // Records only its first string and returns 1 without looking at the items, so the test below
    // gets 1 even for an empty list.
    int chooseItem(QWidget*, const QString& c, const QString&, const QStringList&) override {
        asked << "choose:" + c;
        return 1;
    }
};

TEST_F(ComponentLangTest, TestsCanAnswerThroughThePrompter) {
    auto scripted = std::make_unique<ScriptedPrompter>();
    // Kept because the move below hands over ownership. The pointer is used to change the answer
    // and read the log, and must not be used once setPrompter(nullptr) has replaced the object.
    ScriptedPrompter* p = scripted.get();
    setPrompter(std::move(scripted));
    showInformation(nullptr, "a");
    showError(nullptr, "b");
    p->answer = false;
    EXPECT_FALSE(askYesNo(nullptr, "c"));
    EXPECT_EQ(prompter().chooseItem(nullptr, "d", "", {}), 1);
    EXPECT_EQ(p->asked, QStringList({"info:a", "error:b", "question:c", "choose:d"}));
    setPrompter(nullptr);
}

}  // namespace
}  // namespace pw::gui

namespace pw::gui {
namespace {

// Qt's own dialogs (the history export's file dialog, a button box) speak
// the program's language: Qt's translation is loaded with it, and dropped
// again for English.
TEST_F(ComponentLangTest, QtsOwnDialogsSpeakTheProgramsLanguage) {
    ChangeLang(kLangChinese);
    {
        QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), QString::fromUtf8("取消"));
        QFileDialog dialog(nullptr, QString(), QDir::tempPath());
        // Qt's own widget version is needed here: a native dialog would have no QLabel children to
        // search for translated text.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.show();
        // Optional: with PW_SHOT_DIR set, a picture of the dialog is written to that folder; unset
        // or empty, the step is skipped.
        const QString shot = qEnvironmentVariable("PW_SHOT_DIR");
        if (!shot.isEmpty()) dialog.grab().save(shot + "/file-dialog-zh.png");
        bool chinese = false;
        // One label containing the word is enough, so the check does not depend on which label
        // carries it or on the rest of its wording.
        for (const QLabel* label : dialog.findChildren<QLabel*>())
            chinese = chinese || label->text().contains(QString::fromUtf8("文件"));
        EXPECT_TRUE(chinese);
    }
    ChangeLang(kLangEnglish);
    // A new box, created after the switch, shows that the Chinese button texts are gone for
    // dialogs made from now on.
    QDialogButtonBox box(QDialogButtonBox::Cancel);
    EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), "Cancel");
}

}  // namespace
}  // namespace pw::gui
