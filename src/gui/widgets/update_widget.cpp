/*
 * Builds and updates the rows of a transfer window in two layouts that share one frame, logo and
 * progress bar. Each factory takes the common part from newRow, adds its own labels and button,
 * and finally places the row, which also shows it. The button's caption is kept as a message key,
 * with a second key for the idle state, so it can return from the cancel caption and follow a
 * change of language. Methods used by both layouts test the labels that only a download row has.
 */
#include "widgets/update_widget.h"

#include "i18n/lang.h"
#include "widgets/fork_logo.h"

#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

namespace pw::gui {

namespace {

// The row's controls sit inside its single line, one pixel clear of it.
constexpr int kInset = 2;

// Sets a label's text within `width`: a smaller type, then shortened with the
// whole text as its tooltip.
void fitLabel(QLabel* label, const QString& text, int width) {
    // Cleared first, so the tooltip of an earlier, shortened text does not outlive it when the new
    // text fits.
    label->setToolTip({});
    label->setText(text);
    label->resize(width, 14);
    fitCaption(label, width);
}

}  // namespace

std::unique_ptr<UpdateWidget> UpdateWidget::newRow(const QString& fork,
                                                   const UpdateWidgetConfig* cfg) {
    auto w = std::make_unique<UpdateWidget>();
    w->name = fork;
    // Only the pointer is kept, and place() reads it again later, so the configuration must
    // outlive the row.
    w->cfg = cfg;
    w->Panel = new QFrame(cfg->PanelParent);
    // Stays hidden until the factory has filled and placed it; the placing methods call show().
    w->Panel->hide();
    w->Panel->setObjectName(QStringLiteral("PanelUpdate") + fork);
    w->Panel->setFrameShape(QFrame::Box);
    w->Panel->setLineWidth(1);
    w->Panel->resize(cfg->PanelWidth, cfg->PanelHeight);
    // Without this the frame would not paint the white Window colour set below.
    w->Panel->setAutoFillBackground(true);
    QPalette p = w->Panel->palette();
    p.setColor(QPalette::Window, kWhite);
    w->Panel->setPalette(p);
    QFont font = w->Panel->font();
    font.setPixelSize(11);
    w->Panel->setFont(font);

    w->Image = new QLabel(w->Panel);
    w->Image->setObjectName(QStringLiteral("Image") + fork);
    w->Image->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    w->Image->setGeometry(kInset, kInset + 1, 24, 24);
    const QPixmap logo = Query(fork);
    // A fork without a logo leaves the label empty, and the tooltip still names it.
    if (!logo.isNull())
        w->Image->setPixmap(logo.scaled(24, 24, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    w->Image->setToolTip(fork);

    w->ProgressBar = new QProgressBar(w->Panel);
    w->ProgressBar->setRange(0, 100);
    w->ProgressBar->setValue(0);
    w->ProgressBar->setTextVisible(false);
    return w;
}

std::unique_ptr<UpdateWidget> UpdateWidget::NewUpdateWidget(const QString& fork,
                                                            const QString& installed,
                                                            const QString& offered, int index,
                                                            const UpdateWidgetConfig* cfg) {
    std::unique_ptr<UpdateWidget> w = newRow(fork, cfg);
    w->ProgressBar->setGeometry(kInset + 120, kInset, 130, 12);
    QWidget* owner = cfg->Form;
    w->versionTitle = labelWidget(owner, w->Panel, IdRes(QStringLiteral("oldVer")), kInset + 26,
                                  kInset - 2, kTitleColour);
    w->Version = labelWidget(owner, w->Panel, QString(), kInset + 56, kInset - 2, kValueColour);
    w->newVersionTitle = labelWidget(owner, w->Panel, IdRes(QStringLiteral("newVer")), kInset + 26,
                                     kInset + 11, kTitleColour);
    w->NewVersion = labelWidget(owner, w->Panel, QString(), kInset + 56, kInset + 11, kValueColour);
    w->Tip =
        labelWidget(owner, w->Panel, QStringLiteral("-"), kInset + 120, kInset + 11, kValueColour);
    w->DownProgress =
        labelWidget(owner, w->Panel, QString(), kInset + 172, kInset + 11, kValueColour);
    // The second line under the bar is shared: the tip takes 120 to 170 and this text 172 to 250,
    // ending level with the bar and just before the button at 252.
    w->DownProgress->resize(78, 14);
    fitLabel(w->versionTitle, w->versionTitle->text(), 30);
    fitLabel(w->newVersionTitle, w->newVersionTitle->text(), 30);
    fitLabel(w->Tip, w->Tip->text(), 50);
    w->Download = btnWidget(owner, w->Panel, QStringLiteral("BtnDown") + fork, QString(),
                            kInset + 252, kInset, cfg->BtnDownload);
    // Needs both version labels and the button to exist already; it fills in the texts left empty
    // above and chooses the button's caption.
    w->setVersions(installed, offered);
    w->SetParentPanelCoordinate(installed, offered, index);
    return w;
}

std::unique_ptr<UpdateWidget> UpdateWidget::NewUpdateWidget1(const QString& fork, const QString& ip,
                                                             int index,
                                                             const UpdateWidgetConfig* cfg) {
    std::unique_ptr<UpdateWidget> w = newRow(fork, cfg);
    w->ProgressBar->setGeometry(kInset + 26, kInset, 130, 12);
    // The fork's name in its bar: with 76 forks the logos alone look alike.
    w->ProgressBar->setFormat(fork);
    w->ProgressBar->setTextVisible(true);
    w->ProgressBar->setAlignment(Qt::AlignCenter);
    QFont small = w->ProgressBar->font();
    small.setPixelSize(10);
    w->ProgressBar->setFont(small);
    w->Image->setToolTip(fork);
    w->DownProgress =
        labelWidget(cfg->Form, w->Panel, QString(), kInset + 26, kInset + 12, kValueColour);
    w->DownProgress->resize(130, 14);
    // Set before the caption, because setCancelCaption(false) later goes back to this key.
    w->idleKey_ = QStringLiteral("sync");
    w->Download = btnWidget(cfg->Form, w->Panel, QStringLiteral("BtnDown") + fork, QString(),
                            kInset + 158, kInset, cfg->BtnDownload);
    w->setCaption(w->idleKey_);
    w->SetParentPanelCoordinate1(ip, index);
    return w;
}

// The row holds its widgets by plain pointer, so destroying it does not delete the panel, which
// belongs to its Qt parent.
UpdateWidget::~UpdateWidget() = default;

void UpdateWidget::place(int index) {
    const int line = cfg->PanelLine > 0 ? index / cfg->PanelLine : 0;
    const int column = cfg->PanelLine > 0 ? index % cfg->PanelLine : 0;
    const QPoint at(column * cfg->PanelWidth, line * cfg->PanelHeight);
    if (Panel->pos() != at) Panel->move(at);
}

void UpdateWidget::setVersions(const QString& installed, const QString& offered) {
    installedText = installed;
    offeredText = offered;
    // Version texts run up to the progress bar; a longer one is shortened.
    fitLabel(Version, installed, 62);
    fitLabel(NewVersion, offered, 62);
    // An installed client has a version with a dot ("-.-.-" for none at all):
    // it is updated; one whose version cannot be read is downloaded.
    idleKey_ =
        installed.contains(QChar('.')) ? QStringLiteral("updateS") : QStringLiteral("downloadS");
    // This also replaces a cancel caption or any other caption the button was showing.
    setCaption(idleKey_);
}

void UpdateWidget::SetParentPanelCoordinate(const QString& installed, const QString& offered,
                                            int index) {
    place(index);
    // Equal versions leave the bar as it stands, while differing ones set it back to 0. The
    // comparison uses the arguments, not the stored texts, and the labels are not touched here;
    // setVersions does that.
    if (installed == offered) {
        Download->setEnabled(false);
    } else {
        ProgressBar->setValue(0);
        Download->setEnabled(true);
    }
    Panel->show();
}

void UpdateWidget::SetParentPanelCoordinate1(const QString& ip, int index) {
    place(index);
    // Passing the bar's own value back changes the text alone, so moving a row keeps its progress.
    setProgress(QStringLiteral("IP: ") + ip, ProgressBar->value());
    Panel->show();
}

void UpdateWidget::SetParentPanelVisible(bool shown) {
    Panel->setVisible(shown);
}

void UpdateWidget::setCancelCaption(bool cancel) {
    setCaption(cancel ? QStringLiteral("cancelS") : idleKey_);
}

void UpdateWidget::setCaption(const QString& key) {
    // The key is stored rather than the translated text, so retranslate() can look it up again in
    // the new language.
    captionKey_ = key;
    Download->setText(IdRes(key));
}

void UpdateWidget::retranslate() {
    setCaption(captionKey_);
    // The titles are null in a sync row, which has only the button's caption to translate.
    if (versionTitle) fitLabel(versionTitle, IdRes(QStringLiteral("oldVer")), 30);
    if (newVersionTitle) fitLabel(newVersionTitle, IdRes(QStringLiteral("newVer")), 30);
}

void UpdateWidget::setTip(const QString& text) {
    if (Tip) fitLabel(Tip, text, 50);
}

void UpdateWidget::setProgress(const QString& text, int percent) {
    // An earlier error's tooltip must go before a shorter text is set.
    DownProgress->setToolTip({});
    DownProgress->setText(text);
    // An error text is longer than the row: shortened, whole in the tooltip.
    fitCaption(DownProgress, DownProgress->width());
    // QProgressBar ignores a value outside its range, so without the clamp 120 would leave the bar
    // where it was instead of filling it.
    ProgressBar->setValue(std::clamp(percent, 0, 100));
}

}  // namespace pw::gui
