/*
 * Fills the settings dialog from the stored configuration whenever it is shown, and hands the
 * edits to the server record when Save is pressed. OnFormShow loads the boxes, the harvester rows
 * and the path text, and keeps the harvesters' flags in checkStr_; OnBtnSaveClick compares with
 * that string to see whether the flags need writing. Each row carries its harvester's name,
 * through which recordOfRow finds the record again. The update check and the reading of plot
 * directories run on tasks_ and post their results back to the interface thread. The destructor
 * waits for those tasks before it deletes the widgets.
 */
#include "config_window/config_window.h"

#include "client/fork_client.h"
#include "edit_config_window/edit_config_window.h"
#include "i18n/lang.h"
#include "platform/platform.h"
#include "store/harvester_cfg.h"
#include "store/plot_path_list.h"
#include "ui_form_config.h"
#include "widgets/component_lang.h"
#include "widgets/control_helpers.h"
#include "widgets/dialogs.h"
#include "widgets/interface_thread.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTextOption>
#include <QTreeWidget>

namespace pw::gui {

namespace {

QString msg(const char* key) {
    return IdRes(QString::fromLatin1(key));
}

QString errorText(const Error& err) {
    return msg("error") + QChar(':') + err.text();
}

// Data role under which column 0 of a row keeps the harvester's name, the key that recordOfRow
// searches by.
constexpr int kNameRole = Qt::UserRole;

}  // namespace

TFormConfig::TFormConfig(Server& registry, QWidget* parent)
    : QDialog(parent), ui(new Ui::FormConfig), server_(registry) {
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    // layoutTexts works with fixed pixel positions, so the window keeps one size.
    setFixedSize(563, 515);
    setModal(true);
    setLabelColor(ui->LabelTipDataPath, kRed);
    setLabelColor(ui->LabelTip, palette().color(QPalette::Highlight));
    // A long plot path wraps inside the box (still one line of the list) instead of being cut.
    ui->MemoPath->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    ui->MemoPath->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // The notification settings have a window of their own, beside Save.
    notify_ = new QPushButton(ui->PanelTool);
    notify_->setObjectName(QStringLiteral("BtnNotify"));
    notify_->setGeometry(8, 8, 150, 33);
    // The callback is looked up at the click, not here, so it may be assigned after construction;
    // while it is empty the button does nothing.
    connect(notify_, &QPushButton::clicked, this, [this] {
        if (openNotifications) openNotifications();
    });
    // Owned by PanelTool as its Qt parent, like the button above, so neither is deleted by hand.
    startAtLogin_ = new QCheckBox(ui->PanelTool);
    startAtLogin_->setObjectName(QStringLiteral("CBStartAtLogin"));
    startAtLogin_->setGeometry(170, 14, 300, 21);
    // Enter saves: no other button (the program update's Check among them) is a default.
    for (QPushButton* b : findChildren<QPushButton*>())
        b->setAutoDefault(false);
    ui->BtnSave->setDefault(true);

    QTreeWidget* list = ui->LVHarvests;
    const int widths[] = {45, 40, 90, 105, 60};
    for (int i = 0; i < 5; ++i) {
        list->setColumnWidth(i, widths[i]);
        if (i > 0) list->headerItem()->setTextAlignment(i, Qt::AlignCenter);
    }
    list->header()->setStretchLastSection(false);
    // All five columns in view: the address column gives up what the scroll bar takes.
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The width left for columns once both frame edges and the scroll bar are taken off.
    const int view =
        list->width() - 2 * list->frameWidth() - list->verticalScrollBar()->sizeHint().width();
    // The other four columns take 45 + 40 + 90 + 60 = 235 pixels. With a view of 330 the address
    // column gets 95; it is never set below 60.
    list->setColumnWidth(3, std::max(60, view - (45 + 40 + 90 + 60)));
    // The mouse handling finds the check box by its x position, so column 0 has to stay leftmost.
    list->header()->setSectionsMovable(false);
    // Mouse events of an item view arrive at its viewport, not at the list itself; eventFilter
    // compares with the same object.
    list->viewport()->installEventFilter(this);
    ui->EditDataPath->installEventFilter(this);

    needUpdate = [] { return Result<QString>{{}, Error(msg("noUpdateServer"))}; };
    goUpdate = [] {};
    pickDirectory = [this](const QString& title, const QString& start) {
        return QFileDialog::getExistingDirectory(this, title, start);
    };

    connect(ui->BtnCheckAll, &QPushButton::clicked, this, [this] { OnBtnCheckAllClick(); });
    connect(ui->BtnUnCheckAll, &QPushButton::clicked, this, [this] { OnBtnUnCheckAllClick(); });
    connect(ui->BtnSave, &QPushButton::clicked, this, [this] { OnBtnSaveClick(); });
    connect(ui->BtnCheckUpdate, &QPushButton::clicked, this, [this] { OnBtnCheckUpdateClick(); });
    connect(ui->BtnReadPlotPath, &QPushButton::clicked, this, [this] { OnBtnReadPlotPathClick(); });
    // activated comes only from a choice by the user, so selecting the current entry in initLang
    // does not count as a language switch.
    connect(ui->CBLang, &QComboBox::activated, this, [this] { OnCBLangChange(); });

    // Window created: the language and the language list.
    translate();
    initLang();
}

// Uses notify_ and startAtLogin_, so the constructor may call it only after creating both.
void TFormConfig::translate() {
    translateFitted(this, &translatedLanguage_,
                    {ui->LabelTipDataPath, ui->LabelDataPath, ui->CBAutoRun, ui->CBAutoUpdate,
                     ui->BtnCheckUpdate, ui->LabelTitle, ui->BtnCheckAll, ui->BtnUnCheckAll,
                     ui->LabelTip, ui->BtnReadPlotPath, ui->BtnSave, notify_});
#ifdef Q_OS_WIN
    startAtLogin_->setText(IdRes(QStringLiteral("FormConfig.startWithWindows")));
#else
    startAtLogin_->setText(IdRes(QStringLiteral("FormConfig.startAtLogin")));
#endif
    startAtLogin_->setToolTip(IdRes(QStringLiteral("FormConfig.startAtLoginTip")));
    // Comes last because it measures the captions just set.
    layoutTexts();
}

void TFormConfig::layoutTexts() {
    // Captions differ in length between languages: each component takes the
    // room its text needs up to its neighbour, and shrinks its type beyond.
    Ui::FormConfig& u = *ui;
    u.LabelTipDataPath->resize(fitCaption(u.LabelTipDataPath, 400), 17);
    // The caption asks for its natural width, up to 110 pixels, and the edit box starts right
    // after it.
    const int label = fitCaption(u.LabelDataPath, std::min(captionWidth(u.LabelDataPath), 110));
    u.LabelDataPath->setGeometry(2, 22, label, 17);
    // The box starts 2 pixels after the caption but not left of 58, and its right edge stays at
    // 338. A caption 80 wide gives x = 84 and a width of 254; one of 40 gives x = 58 and a width
    // of 280.
    const int editX = std::max(58, 2 + label + 2);
    u.EditDataPath->setGeometry(editX, 18, 338 - editX, 25);
    u.CBAutoRun->resize(fitCaption(u.CBAutoRun, std::min(captionWidth(u.CBAutoRun), 101)), 21);
    u.CBAutoUpdate->resize(fitCaption(u.CBAutoUpdate, std::min(captionWidth(u.CBAutoUpdate), 100)),
                           21);
    // At least 59 wide, with the right edge held at 555: a width of 65 puts the button at x = 490.
    const int check =
        std::max(59, fitCaption(u.BtnCheckUpdate, std::min(captionWidth(u.BtnCheckUpdate), 71)));
    u.BtnCheckUpdate->setGeometry(555 - check, 0, check, 25);
    u.LabelTitle->resize(fitCaption(u.LabelTitle, 116), 17);
    fitCaption(u.BtnCheckAll, 48);
    fitCaption(u.BtnUnCheckAll, 52);
    u.LabelTip->resize(fitCaption(u.LabelTip, 116), 17);
    // The read button shares the group's caption row with its title.
    const int titleEnd = u.GBPath->fontMetrics().horizontalAdvance(u.GBPath->title()) + 16;
    // Wants 120 pixels or more, but no more than the title leaves before 207. A title ending at 60
    // leaves 147; one ending at 100 leaves 107, and the caption is fitted to that.
    const int read =
        fitCaption(u.BtnReadPlotPath,
                   std::min(std::max(120, captionWidth(u.BtnReadPlotPath)), 207 - titleEnd));
    u.BtnReadPlotPath->setGeometry(207 - read, 1, read, 25);
    fitCaption(u.BtnSave, 75);
}

TFormConfig::~TFormConfig() {
    // The tasks use this window's members, so they must end before anything is destroyed. Results
    // still queued by then are dropped by Qt, since the window is their context object.
    tasks_.wait();
    delete ui;
}

void TFormConfig::initLang() {
    // Clearing and refilling changes the current entry; the blocker keeps the box from signalling
    // that.
    QSignalBlocker block(ui->CBLang);
    ui->CBLang->clear();
    for (const auto& [id, lang] : languageList()) {
        // The description is what the user sees; the name goes along as item data, and
        // OnCBLangChange reads it back as the language code.
        ui->CBLang->addItem(lang.Language.Description, lang.Language.Name);
        if (lang.Language.Name == currentLanguage())
            ui->CBLang->setCurrentIndex(ui->CBLang->count() - 1);
    }
}

void TFormConfig::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    OnFormShow();
}

void TFormConfig::OnFormShow() {
    translate();
    initLang();  // the language may have changed since the last showing
    const HarvesterCfg cfg = harvesterCfg();
    ui->CBAutoUpdate->setChecked(cfg.AutoUpdate);
    ui->CBAutoRun->setChecked(cfg.AutoRun);
    startAtLogin_->setChecked(platform::startsAtLogin(QCoreApplication::applicationFilePath()));
    ui->EditDataPath->setText(cfg.DataPath);
    // Taken before the user can touch the rows, as the state that Save compares with.
    checkStr_ = getCheckStr();
    createHarvesterCheckBox();
    createHarvesterPath(cfg.PlotPath);
}

// One character per harvester in list order: three harvesters with the middle one hidden give
// "101". Two results are comparable only position by position, so a changed order or count also
// shows up as a difference.
QString TFormConfig::getCheckStr() const {
    QString flags;
    for (const HarvesterItemPtr& item : server_.harvesterList())
        flags += item->checked() ? QChar('1') : QChar('0');
    return flags;
}

// Builds the rows anew from the records; the ticks come from the records too, not from the rows
// that were there before.
void TFormConfig::createHarvesterCheckBox() {
    QTreeWidget* list = ui->LVHarvests;
    list->setUpdatesEnabled(false);
    list->clear();
    QList<QTreeWidgetItem*> rows;
    for (const HarvesterItemPtr& item : server_.harvesterList()) {
        auto* row = new QTreeWidgetItem;
        row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        row->setCheckState(0, item->checked() ? Qt::Checked : Qt::Unchecked);
        row->setData(0, kNameRole, item->Name);
        row->setText(1, QString::number(item->sort()));
        row->setText(2, item->Name);
        row->setText(3, item->ip());
        row->setText(4, QString::number(item->port()));
        for (int i = 1; i < 5; ++i)
            row->setTextAlignment(i, Qt::AlignCenter);
        rows << row;
    }
    list->addTopLevelItems(rows);
    list->setUpdatesEnabled(true);
}

void TFormConfig::createHarvesterPath(const QStringList& list) {
    ui->MemoPath->setPlainText(list.join(QChar('\n')));
}

// Goes by the stored name instead of the row number, so it does not depend on the record list
// keeping the order of the rows. A row number out of range gives null, and callers skip a null
// record.
HarvesterItemPtr TFormConfig::recordOfRow(int row) const {
    const QTreeWidgetItem* it = ui->LVHarvests->topLevelItem(row);
    if (!it) return nullptr;
    return server_.harvesterList().find(it->data(0, kNameRole).toString());
}

void TFormConfig::OnBtnCheckAllClick() {
    QTreeWidget* list = ui->LVHarvests;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        list->topLevelItem(i)->setCheckState(0, Qt::Checked);
}

void TFormConfig::OnBtnUnCheckAllClick() {
    // Against the records' flags (the last saved or applied), not the boxes shown.
    QTreeWidget* list = ui->LVHarvests;
    // A record flagged as shown gives an empty box and a hidden one a ticked box, whatever the
    // boxes held before, so a second click changes nothing more.
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (const HarvesterItemPtr item = recordOfRow(i))
            list->topLevelItem(i)->setCheckState(0, item->checked() ? Qt::Unchecked : Qt::Checked);
}

bool TFormConfig::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui->EditDataPath && event->type() == QEvent::MouseButtonRelease) {
        OnEditDataPathClick();
        // Returning false lets the edit box handle its own mouse release as well.
        return false;
    }
    if (watched != ui->LVHarvests->viewport()) return QDialog::eventFilter(watched, event);
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
        type != QEvent::MouseButtonDblClick)
        return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    const QPoint pos = mouse->position().toPoint();
    if (pos.x() <= 16) return false;  // the check box area is the list view's own
    // Beyond it this window decides on every press (the second press of a
    // double click is one too); the list view must not toggle on the release.
    if (type != QEvent::MouseButtonRelease) OnLVHarvestsMouseDown(mouse->button(), pos);
    // The event stops here, the release included, so the list view sees neither half of such a
    // click.
    return true;
}

bool TFormConfig::OnLVHarvestsMouseDown(Qt::MouseButton button, const QPoint& pos) {
    if (pos.x() <= 16) return false;
    QTreeWidget* list = ui->LVHarvests;
    QTreeWidgetItem* row = list->itemAt(pos);
    if (!row) return true;
    // The list view does not receive this press, so the row has to be made current here.
    list->setCurrentItem(row);
    if (button == Qt::LeftButton) {
        // Only the box changes; the record follows in setCheckList when Save is pressed.
        row->setCheckState(0, row->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        return true;
    }
    if (button != Qt::RightButton || !editConfig) return true;
    const HarvesterItemPtr item = recordOfRow(list->indexOfTopLevelItem(row));
    if (!item) return true;
    // The edit window shows the record's flag, so the tick on screen is carried over first.
    // checkStr_ is left alone, so Save still notices the change.
    item->setChecked(row->checkState(0) == Qt::Checked);
    editConfig->harvestsInfo = server_.controller(item->Name);
    if (!editConfig->harvestsInfo) return true;
    // exec runs an event loop of its own, in which this window may be deleted; the guarded pointer
    // tells, before any member is used again.
    QPointer<TFormConfig> self(this);
    const int result = editConfig->exec();
    if (!self) return true;
    if (result == QDialog::Accepted && item->update()) createHarvesterCheckBox();
    return true;
}

void TFormConfig::OnEditDataPathClick() {
    const QString chosen = pickDirectory(msg("FormConfig.selectPath"), ui->EditDataPath->text());
    // An empty answer means the picker was cancelled, and the present text stays.
    if (!chosen.isEmpty()) ui->EditDataPath->setText(chosen);
}

Result<QStringList> TFormConfig::checkHarvesterPath() const {
    return checkPlotPathLines(ui->MemoPath->toPlainText());
}

// Carries the ticks into the records in memory and returns the resulting flags; writing them out
// is left to the caller.
QString TFormConfig::setCheckList() {
    QTreeWidget* list = ui->LVHarvests;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (const HarvesterItemPtr item = recordOfRow(i))
            item->setChecked(list->topLevelItem(i)->checkState(0) == Qt::Checked);
    return getCheckStr();
}

// Each step runs only if those before it succeeded, and the first error ends the chain. The window
// then stays open with the edits still in its boxes, so the user can correct them and save again.
void TFormConfig::OnBtnSaveClick() {
    ui->BtnSave->setEnabled(false);
    auto [list, err] = checkHarvesterPath();
    if (!err) err = server_.SavePathList(list);
    // A running harvester stays shown whatever its box says: said, not silently kept.
    QStringList keptShown;
    // The order of the operands matters: after an error setCheckList is not called and the records
    // keep their flags. Flags of "111" at showing and "101" now differ, so they are written.
    if (!err && setCheckList() != checkStr_) {
        for (const HarvesterItemPtr& item : server_.harvesterList())
            if (!item->checked())
                if (const auto c = server_.controller(item->Name);
                    c && c->State.load() != HarvestsInfo::Stopped)
                    keptShown << item->Name;
        err = server_.SaveConfigCheck();
    }
    if (!err) err = server_.SaveDataPath(ui->EditDataPath->text());
    if (!err) err = server_.SaveAutoUpdate(ui->CBAutoUpdate->isChecked());
    if (!err) err = server_.SaveAutoRun(ui->CBAutoRun->isChecked());
    // The system's login entry is touched only when the box differs from it, so an ordinary save
    // leaves it alone.
    if (const QString program = QCoreApplication::applicationFilePath();
        !err && startAtLogin_->isChecked() != platform::startsAtLogin(program))
        if (const Error e = platform::setStartAtLogin(program, startAtLogin_->isChecked()))
            err = Error(IdResF(QStringLiteral("FormConfig.startAtLoginErr"), {e.text()}));
    ui->BtnSave->setEnabled(true);
    if (err) {
        showError(this, errorText(err));
        return;
    }
    if (!keptShown.isEmpty())
        showInformation(this, IdResF(QStringLiteral("FormConfig.runningStaysShown"),
                                     {keptShown.join(QStringLiteral(", "))}));
    accept();
}

void TFormConfig::OnBtnCheckUpdateClick() {
    // Stays disabled until the answer has been dealt with, so only one check started here runs at
    // a time.
    ui->BtnCheckUpdate->setEnabled(false);
    tasks_.spawn([this] {
        const Result<QString> found = needUpdate();
        // The answer is shown after the task has ended: a dialog must not
        // hold a task that the window waits for.
        QMetaObject::invokeMethod(
            this,
            [this, found] {
                if (found.error) {
                    showError(this, errorText(found.error));
                } else if (!found.value.isEmpty()) {
                    // An older release is installed only when the user says so knowingly.
                    const QString question =
                        olderRelease(found.value)
                            ? IdResF(QStringLiteral("FormConfig.olderTip"),
                                     {found.value, QString::fromLatin1(kProgramVersion)})
                            : IdResF(QStringLiteral("FormConfig.messageTip"), {found.value});
                    // Runs on the interface thread, and only after a yes.
                    if (askYesNo(this, question)) goUpdate();
                } else {
                    // An empty text without an error means that no newer version is offered.
                    showInformation(this, msg("FormConfig.newVer"));
                }
                ui->BtnCheckUpdate->setEnabled(true);
            },
            Qt::QueuedConnection);
    });
}

void TFormConfig::OnBtnReadPlotPathClick() {
    ui->BtnReadPlotPath->setEnabled(false);
    tasks_.spawn([this] {
        Result<QStringList> dirs;
        // The directories are read from the fork named "chia" alone; without a controller for it
        // the user is told to download it first.
        const std::shared_ptr<HarvestsInfo> chia = server_.controller(QStringLiteral("chia"));
        if (!chia) {
            dirs.error = Error(msg("first_down_fork") + QStringLiteral("chia"));
        } else {
            dirs.error = chia->CheckCmdInit();
            // Replaces the whole result, so an error from reading the directories reaches the
            // message below too.
            if (!dirs.error) dirs = GetPlotsDir(*chia->Item);
        }
        QMetaObject::invokeMethod(
            this,
            [this, dirs] {
                if (dirs.error) {
                    showError(this, errorText(dirs.error));
                } else {
                    // Fills the text box only; the list is stored when the user saves.
                    createHarvesterPath(dirs.value);
                    showInformation(this, msg("success"));
                }
                ui->BtnReadPlotPath->setEnabled(true);
            },
            Qt::QueuedConnection);
    });
}

void TFormConfig::OnCBLangChange() {
    const QString code = ui->CBLang->currentData().toString();
    ui->CBLang->setEnabled(false);
    // Nothing chosen, or the language already in use: there is nothing to switch or to store.
    if (code.isEmpty() || code == currentLanguage()) {
        ui->CBLang->setEnabled(true);
        return;
    }
    // Has to come before translate, which takes its texts in the current language. The callback
    // then lets the rest of the program follow, and the choice is stored last.
    ChangeLang(code);
    translate();
    if (onLanguageChanged) onLanguageChanged();
    WriteSetLang(code);
    ui->CBLang->setEnabled(true);
}

}  // namespace pw::gui
