/*
 * Checks for a newer release of this program, downloads it and shows the progress in a small
 * window. needUpdate keeps the offered version, which goUpdate later reads, so a check has to come
 * before a download. The download finishes either in ended(), which reports the result and hides
 * the window, or in the hand-over callback. The work runs on background tasks: mutex_ guards the
 * offered version and the cancel handle, atomics carry the flags, and widgets are reached through
 * the interface thread.
 */
#include "update_window/update_window.h"

#include "i18n/lang.h"
#include "store/harvester_cfg.h"
#include "ui_form_update.h"
#include "widgets/component_lang.h"
#include "widgets/control_helpers.h"
#include "widgets/dialogs.h"
#include "widgets/interface_thread.h"

#include <QApplication>
#include <QCoreApplication>
#include <QProgressBar>

#include <chrono>
#include <thread>

namespace pw::gui {

namespace {

QString msg(const char* key) {
    return IdRes(QString::fromLatin1(key));
}

const QColor kHotLight(0x00, 0x66, 0xCC);

}  // namespace

TFormUpdate::TFormUpdate(QWidget* parent) : QDialog(parent), ui(new Ui::FormUpdate) {
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    // Just the starting value: goUpdate chooses the modality anew when it shows the hidden window.
    setModal(false);
    setFixedSize(320, 124);
    for (QLabel* l : {ui->LabelCurrVersion, ui->LabelTitleNewVersion, ui->LabelNewVersion,
                      ui->LabelUpdateTip, ui->LabelLoad})
        setLabelColor(l, kHotLight);
    setLabelColor(ui->LabelUpdateErr, kRed);
}

TFormUpdate::~TFormUpdate() {
    // A download still running is cancelled; its end reports here, so it is
    // waited for (its hand-overs to this thread are served meanwhile).
    closing_ = true;
    CancelHandle cancel;
    {
        std::lock_guard lock(mutex_);
        cancel = cancel_;
    }
    // Called after the lock is released, because ended() takes mutex_ as well: a cancel that
    // brought about the end before returning would otherwise block on it.
    if (cancel) cancel();
    while (inFlight_.load() > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    delete ui;
}

void TFormUpdate::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    translateFitted(this, &translatedLanguage_, {ui->LabelTitleNewVersion, ui->LabelUpdateTip});
    // Set after the translation, which may itself give the window a title from its "Caption" text.
    setWindowTitle(ApplicationTitle() + msg("FormUpdate.Caption"));
}

void TFormUpdate::checkSoftUpdate() {
    autoUpdate().CheckSoftUpdate();
}

Result<QString> TFormUpdate::needUpdate(bool userAsked) {
    bool repeated = false;
    QString older;
    Result<QString> found = autoUpdate().NeedUpdate(
        [this](const QString& text) {
            runOnUiThread([&] {
                ui->PanelUpdate->show();
                ui->LabelNewVersion->setText(text);
                ui->LabelCurrVersion->setText(msg("now_ver") + QChar(':') +
                                              QString::fromLatin1(kProgramVersion));
            });
        },
        &repeated, userAsked, &older);
    // exchange comes last but one, so the note is marked as said when there is an older release to
    // tell of, not on every check. `log` should be set before the first check, as the mark is made
    // whether or not there is a log to write to.
    if (!older.isEmpty() && !olderNoted_.exchange(true) && log) {
        // Said once: a mirror offers a release older than this program.
        log(IdResF(QStringLiteral("update.olderRelease"),
                   {QVariant(older), QVariant(QString::fromLatin1(kProgramVersion))}));
    }
    if (repeated && !repeatNoted_.exchange(true) && log) {
        // Said once: the release on the server still calls itself this program's version.
        auto [text, err] = readConfigItem(QStringLiteral("selfUpdateDone"));
        log(IdResF(QStringLiteral("update.repeated"),
                   {QVariant(text), QVariant(QString::fromLatin1(kProgramVersion))}));
    }
    // A successful check replaces the offer even with an empty version, meaning nothing to
    // install; a failed one leaves the earlier offer in place.
    if (!found.error) {
        std::lock_guard lock(mutex_);
        offered_ = found.value;
    }
    return found;
}

bool TFormUpdate::checkUpdate() {
    const Result<QString> found = needUpdate();
    if (found.error) {
        if (log) log(found.error.text());
        return false;
    }
    if (found.value.isEmpty()) return false;
    goUpdate(true);
    return true;
}

void TFormUpdate::goUpdate(bool automatic) {
    if (closing_.load()) return;
    // Testing and setting in one step lets just one of two simultaneous callers through. ended()
    // clears the flag.
    if (downloading_.exchange(true)) return;  // one download at a time
    QString version;
    {
        std::lock_guard lock(mutex_);
        version = offered_;
    }
    runOnUiThread([this] {
        ui->ProgressBarUpdate->setValue(0);
        ui->LabelUpdateErr->setText(QStringLiteral("-"));
        if (QWidget* p = parentWidget()) {
            // move() places the window with its frame, so the frame's rectangle is centred on the
            // parent, not the inner area.
            QRect frame = frameGeometry();
            frame.moveCenter(p->frameGeometry().center());
            move(frame.topLeft());
        }
        // Started from the modal settings window ("Check"): modal too, so it
        // comes above that window instead of behind it.
        if (!isVisible())
            setWindowModality(QApplication::activeModalWidget() ? Qt::ApplicationModal
                                                                : Qt::NonModal);
        show();
        raise();
        activateWindow();
    });
    // Raised before Update, whose callbacks may run before it returns; the destructor waits for
    // this count.
    ++inFlight_;
    const DownloadStart start = autoUpdate().Update(
        version,
        [this](int percent, const QString& text) {
            runOnUiThread([&] {
                ui->LabelUpdateTip->setText(text);
                // A negative percentage changes the text and leaves the bar where it is; 130 would
                // be shown as 100.
                if (percent >= 0) ui->ProgressBarUpdate->setValue(std::min(percent, 100));
            });
        },
        [this, automatic](const Error& err, bool cancelled) {
            // ended() first, the count after it: the other way round the destructor could delete
            // the form while ended() still runs.
            ended(err, cancelled, automatic);
            --inFlight_;
        },
        [this] {
            // ended() is not called on this path, so downloading_ stays set and no second download
            // can begin while the program is handed over.
            --inFlight_;
            if (handOver && !closing_.load()) handOver();
        });
    {
        std::lock_guard lock(mutex_);
        cancel_ = start.cancel;
    }
    // A download that could not start is closed as the completion callback would do it, with the
    // report first and the count afterwards.
    if (start.error) {
        ended(start.error, false, automatic);
        --inFlight_;
    }
}

// Clears the way for another download, then reports. A failure goes to the log if the download was
// automatic and to an error box if the user started it; a cancel leaves the text empty and merely
// hides the window.
void TFormUpdate::ended(const Error& err, bool cancelled, bool automatic) {
    {
        std::lock_guard lock(mutex_);
        cancel_ = nullptr;
    }
    downloading_ = false;
    if (closing_.load()) return;  // the program ends: nobody to tell
    if (err && !cancelled && automatic && log) log(err.text());
    // Never a dialog the download's thread would wait for: queued.
    const QString text = err && !cancelled ? err.text() : QString();
    // The lambda runs after this method has returned, so it holds its own copies of the text and
    // the flag. With this window as the context object, Qt drops the call if the window is
    // destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this, text, automatic] {
            if (!text.isEmpty()) {
                ui->LabelUpdateErr->setText(text);
                if (!automatic) showError(this, msg("error") + QChar(':') + text);
            }
            hide();
        },
        Qt::QueuedConnection);
}

}  // namespace pw::gui
