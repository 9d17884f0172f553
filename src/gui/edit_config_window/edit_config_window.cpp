#include "edit_config_window/edit_config_window.h"

#include "client/fork_client.h"
#include "i18n/lang.h"
#include "store/harvester_cfg.h"
#include "store/plot_path_list.h"
#include "ui_form_edit_config.h"
#include "update/ca_down.h"
#include "widgets/component_lang.h"
#include "widgets/control_helpers.h"
#include "widgets/dialogs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QRegularExpressionValidator>
#include <QThread>

#include <atomic>

namespace pw::gui {

namespace {

QString msg(const char* key) {
    return IdRes(QString::fromLatin1(key));
}

const QString kParallel = QStringLiteral("harvester.parallel_decompressor_count");
const QString kThreads = QStringLiteral("harvester.decompressor_thread_count");
const QString kGpu = QStringLiteral("harvester.use_gpu_harvesting");

std::atomic<int> processorOverride{0};

// A digits-only box as a number; 0 when it holds none (or one too large to be an order or port).
qint64 boxNumber(const QLineEdit* edit) {
    bool ok = false;
    const qint64 v = edit->text().trimmed().toLongLong(&ok, 10);
    return ok ? v : 0;
}

}  // namespace

void TFormEditConfig::setProcessorCount(int count) {
    processorOverride = count;
}

int TFormEditConfig::processorCount() {
    const int forced = processorOverride.load();
    return forced > 0 ? forced : QThread::idealThreadCount();
}

TFormEditConfig::TFormEditConfig(Server& registry, QWidget* parent)
    : QDialog(parent), ui(new Ui::FormEditConfig), server_(registry) {
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(500, 462);
    setModal(true);
    const QRegularExpression digits(QStringLiteral("[0-9]*"));
    for (QLineEdit* e : {static_cast<QLineEdit*>(ui->EditPort), ui->EditSort,
                         ui->EditParallelDecompressorCount, ui->EditDecompressorThreadCount})
        e->setValidator(new QRegularExpressionValidator(digits, e));

    // Enter saves (the boxes are checked first), wherever the focus is.
    ui->BtnReadPlotPath->setAutoDefault(false);
    ui->BtnSave->setDefault(true);
    // The address and port are taken when confirmed (leaving the box, or
    // Enter, which saves), not at each keystroke: typing 65536 must not leave
    // 6553 in the record. A click on Save checks them itself, so a refused
    // text is not put back before Save could see it.
    auto leaving = [this](bool (TFormEditConfig::*check)()) {
        return [this, check](QWidget*) {
            if (QApplication::focusWidget() != ui->BtnSave) (this->*check)();
        };
    };
    ui->EditIP->onExit = leaving(&TFormEditConfig::OnEditIPExit);
    ui->EditPort->onExit = leaving(&TFormEditConfig::OnEditPortExit);
    connect(ui->EditSort, &QLineEdit::textChanged, this, [this] { OnEditSortChange(); });
    connect(ui->TBChecked, &QPushButton::toggled, this, [this](bool on) { OnTBCheckedChange(on); });
    connect(ui->BtnReadPlotPath, &QPushButton::clicked, this, [this] { OnBtnReadPlotPathClick(); });
    connect(ui->BtnSave, &QPushButton::clicked, this, [this] { OnBtnSaveClick(); });
}

TFormEditConfig::~TFormEditConfig() {
    tasks_.wait();
    delete ui;
}

void TFormEditConfig::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    OnFormShow();
}

void TFormEditConfig::translate() {
    translateFitted(this, &translatedLanguage_,
                    {ui->LabelIP, ui->LabelPort, ui->LabelSort, ui->LabelShow,
                     ui->LabelParallelDecompressorCount, ui->LabelDecompressorThreadCount,
                     ui->CBUseGPUHarvesting, ui->CBPlotsPath, ui->BtnReadPlotPath, ui->BtnSave});
    layoutTexts();
}

void TFormEditConfig::layoutTexts() {
    Ui::FormEditConfig& u = *ui;
    // The field captions stand left of their boxes; the boxes start after the
    // longest caption (within reason) and keep their right edge.
    QLabel* labels[] = {u.LabelIP, u.LabelPort, u.LabelSort, u.LabelShow};
    int need = 0;
    for (QLabel* l : labels)
        need = std::max(need, captionWidth(l) + l->x());
    const int boxX = std::clamp(need + 2, 64, 120);
    for (QLabel* l : labels)
        l->resize(fitCaption(l, boxX - 2 - l->x()), 17);
    for (QWidget* box : {static_cast<QWidget*>(u.EditIP), static_cast<QWidget*>(u.EditPort),
                         static_cast<QWidget*>(u.EditSort)})
        box->setGeometry(boxX, box->y(), 232 - boxX, 25);
    u.TBChecked->move(boxX, u.TBChecked->y());
    fitCaption(u.TBChecked, 75);
    fitCaption(u.LabelParallelDecompressorCount, 224);
    fitCaption(u.LabelDecompressorThreadCount, 224);
    fitCaption(u.CBUseGPUHarvesting, 224);
    // The group's caption row: its title, the default-directory switch, the read button.
    const int titleEnd = u.GBPath->fontMetrics().horizontalAdvance(u.GBPath->title()) + 14;
    const int room = 257 - titleEnd;
    const int box = std::min(captionWidth(u.CBPlotsPath), room / 2);
    const int read =
        fitCaption(u.BtnReadPlotPath,
                   std::min(std::max(111, captionWidth(u.BtnReadPlotPath)), room - box - 4));
    u.BtnReadPlotPath->setGeometry(257 - read, 0, read, 25);
    const int boxWidth = fitCaption(u.CBPlotsPath, box);
    u.CBPlotsPath->setGeometry(u.BtnReadPlotPath->x() - 2 - boxWidth, 2, boxWidth, 21);
    fitCaption(u.BtnSave, 75);
}

void TFormEditConfig::OnFormShow() {
    translate();
    const std::shared_ptr<HarvestsInfo> c = harvestsInfo;
    if (!c) return;
    const HarvesterItemPtr& item = c->Item;
    setWindowTitle(IdResF(QStringLiteral("FormEditConfig.Caption"), {item->Name}));
    // Filling the boxes is not an edit: the record and its Update mark stay as they are.
    filling_ = true;
    ui->EditIP->setText(item->ip());
    ui->EditPort->setText(QString::number(item->port()));
    ui->EditSort->setText(QString::number(item->sort()));
    ui->TBChecked->setEnabled(!c->Running.load() && c->State.load() <= HarvestsInfo::Stopped);
    ui->TBChecked->setChecked(item->checked());
    setShownCaption(item->checked());
    const ExtJson ext = item->extJson();
    ui->CBPlotsPath->setChecked(ext.PlotPathUse);
    createHarvesterPath(ext.PlotPath);
    ui->EditParallelDecompressorCount->clear();
    ui->EditDecompressorThreadCount->clear();
    ui->CBUseGPUHarvesting->setChecked(false);
    clientFarmer_.reset();
    openedFarmer_ = {item->ip(), item->port()};
    filling_ = false;
    readClient();
}

void TFormEditConfig::readClient() {
    // Save waits for the file's values: saving empty boxes would write zeros over them.
    ui->BtnSave->setEnabled(false);
    const std::shared_ptr<HarvestsInfo> c = harvestsInfo;
    tasks_.spawn([this, c] {
        struct Values {
            bool client = false;
            QString parallel, threads;
            bool gpu = false;
            FarmerPeer farmer;
        } v;
        if (!c->CheckExe() && !c->CheckCmdInit()) {
            if (const std::shared_ptr<Client> client = c->GetClient().value) {
                v.client = true;
                const ConfigTree tree = client->Config();
                v.parallel = tree.exists(kParallel) ? tree.getString(kParallel) : QString();
                v.threads = tree.exists(kThreads) ? tree.getString(kThreads) : QString();
                v.gpu = tree.getBool(kGpu);
                v.farmer = farmerPeer(tree);
            }
        }
        QMetaObject::invokeMethod(
            this,
            [this, c, v] {
                if (harvestsInfo != c) return;  // the window has moved on to another harvester
                filling_ = true;
                if (v.client) {
                    ui->EditParallelDecompressorCount->setText(v.parallel);
                    ui->EditDecompressorThreadCount->setText(v.threads);
                    ui->CBUseGPUHarvesting->setChecked(v.gpu);
                    clientFarmer_ = v.farmer;
                }
                filling_ = false;
                ui->BtnSave->setEnabled(true);
            },
            Qt::QueuedConnection);
    });
}

void TFormEditConfig::markUpdate(bool differs) {
    // An edit marks the record until it is saved; a later edit that changes
    // nothing must not take the mark back, or the first edit is never written.
    if (differs) harvestsInfo->Item->setUpdate(true);
}

bool TFormEditConfig::OnEditIPExit() {
    if (filling_ || !harvestsInfo) return true;
    const HarvesterItemPtr& item = harvestsInfo->Item;
    const QString text = ui->EditIP->text();
    if (!text.isEmpty() && !isIpAddress(text)) {
        // Back to the address in use: an emptied box would later be taken as "no address".
        ui->EditIP->setText(item->ip());
        showInformation(this, msg("FormMain.ipErr"));
        return false;
    }
    markUpdate(text != item->ip());
    if (text != item->ip()) item->setIp(text);
    return true;
}

bool TFormEditConfig::OnEditPortExit() {
    if (filling_ || !harvestsInfo) return true;
    const HarvesterItemPtr& item = harvestsInfo->Item;
    const qint64 port = boxNumber(ui->EditPort);
    if (port < 1 || port > 65535) {
        // The record keeps its port, and the box shows it again.
        ui->EditPort->setText(QString::number(item->port()));
        showInformation(this, msg("FormConfig.portAllow") + QStringLiteral(" 1 ~ 65535"));
        return false;
    }
    markUpdate(port != item->port());
    if (port != item->port()) item->setPort(port);
    return true;
}

bool TFormEditConfig::farmerChanged() const {
    const HarvesterItem& item = *harvestsInfo->Item;
    auto differs = [&](const FarmerPeer& p) {
        return item.ip() != p.host || item.port() != p.port;
    };
    // Edited here, or earlier and kept in memory (a window closed with Esc):
    // the client's file then still names the farmer it was started with.
    return differs(openedFarmer_) ||
           (clientFarmer_ && clientFarmer_->port != 0 && differs(*clientFarmer_));
}

void TFormEditConfig::OnEditSortChange() {
    if (filling_ || !harvestsInfo) return;
    const HarvesterItemPtr& item = harvestsInfo->Item;
    const qint64 sort = boxNumber(ui->EditSort);
    markUpdate(sort != item->sort());
    if (sort != item->sort()) item->setSort(sort);
}

void TFormEditConfig::setShownCaption(bool shown) {
    ui->TBChecked->setToolTip({});
    ui->TBChecked->setText(msg(shown ? "show" : "hide"));
    fitCaption(ui->TBChecked, 75);
}

void TFormEditConfig::OnTBCheckedChange(bool checked) {
    setShownCaption(checked);
    if (filling_ || !harvestsInfo) return;
    const HarvesterItemPtr& item = harvestsInfo->Item;
    markUpdate(checked != item->checked());
    if (checked != item->checked()) item->setChecked(checked);
}

void TFormEditConfig::createHarvesterPath(const QStringList& list) {
    ui->MemoPath->setPlainText(list.join(QChar('\n')));
}

void TFormEditConfig::OnBtnReadPlotPathClick() {
    createHarvesterPath(harvesterCfg().PlotPath);
}

Result<QStringList> TFormEditConfig::checkHarvestsPath() const {
    return checkPlotPathLines(ui->MemoPath->toPlainText());
}

TFormEditConfig::DecompressorSave TFormEditConfig::saveDecompressorConfig() {
    const std::shared_ptr<HarvestsInfo> c = harvestsInfo;
    // A fork whose client is not installed has no config.yaml to write to.
    if (c->CheckExe()) return {};
    auto [client, clientErr] = c->GetClient();
    if (!client) return {clientErr, false};
    if (!client->exists(kParallel)) return {};
    const qint64 threads = boxNumber(ui->EditDecompressorThreadCount);
    const qint64 parallel = boxNumber(ui->EditParallelDecompressorCount);
    const qint64 oldParallel = client->getInt(kParallel);
    const qint64 oldThreads = client->getInt(kThreads);
    const bool oldGpu = client->getBool(kGpu);
    qint64 product = 0;
    if (qMulOverflow(threads, parallel, &product) || product > processorCount()) {
        ui->EditParallelDecompressorCount->setText(QString::number(oldParallel));
        ui->EditDecompressorThreadCount->setText(QString::number(oldThreads));
        return {Error(msg("FormEditConfig.threadCountErr")), false};
    }
    std::vector<Client::Change> changes;
    if (parallel != oldParallel) changes.emplace_back(kParallel, ConfigNode::integer(parallel));
    if (threads != oldThreads) changes.emplace_back(kThreads, ConfigNode::integer(threads));
    const bool gpu = ui->CBUseGPUHarvesting->isChecked();
    if (gpu != oldGpu) changes.emplace_back(kGpu, ConfigNode::boolean(gpu));
    if (changes.empty()) return {};
    // The file takes all of them or none; memory follows only a written file.
    return {client->SaveForkConfig(changes), true};
}

void TFormEditConfig::OnBtnSaveClick() {
    const std::shared_ptr<HarvestsInfo> c = harvestsInfo;
    if (!c) return;
    const HarvesterItemPtr item = c->Item;
    // Boxes not yet confirmed are taken now; a refused one stops the save.
    if (!OnEditIPExit() || !OnEditPortExit()) return;
    ui->BtnSave->setEnabled(false);
    auto [list, err] = checkHarvestsPath();
    ExtJson ext = item->extJson();
    if (!err) {
        ext.PlotPath = list;
        item->setExtJson(ext);
    }
    if (!err && item->update()) err = server_.SaveConfigAll({item});
    if (!err) {
        ext.PlotPathUse = ui->CBPlotsPath->isChecked();
        item->setExtJson(ext);
        err = c->SaveExtJson();
    }
    DecompressorSave decompressor;
    if (!err) {
        decompressor = saveDecompressorConfig();
        err = decompressor.error;
    }
    if (err) {
        ui->BtnSave->setEnabled(true);
        showError(this, msg("error") + QChar(':') + err.text());
        return;
    }
    if (tileAddress)
        if (QLineEdit* edit = tileAddress(item->Name)) edit->setText(item->ip());
    // Only a running harvester is restarted: restarting a stopped one would
    // start a process the program does not follow. A stopped one reads the
    // new values when it starts (a start configures the farmer too).
    const bool farmer = farmerChanged();
    if ((decompressor.changed || farmer) && c->State.load() > HarvestsInfo::Stopped &&
        askYesNo(this, msg("FormEditConfig.restartHarvester"))) {
        // On a farm task, which may end after this window has gone: looked
        // at on the interface thread.
        const auto told = [self = QPointer<TFormEditConfig>(this)](const Error& restartErr) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, restartErr] {
                    if (!self) return;
                    if (restartErr)
                        showError(self, msg("failed") + restartErr.text());
                    else
                        showInformation(self, msg("restart") + msg("success"));
                    self->finishSave();
                },
                Qt::QueuedConnection);
        };
        // A restart alone keeps the farmer the client's file names.
        if (const Error refused =
                restart ? restart(item->Name, farmer, told) : Error(msg("failed"))) {
            showError(this, refused.text());
            finishSave();
        }
        return;
    }
    finishSave();
}

void TFormEditConfig::finishSave() {
    ui->BtnSave->setEnabled(true);
    accept();
}

}  // namespace pw::gui
