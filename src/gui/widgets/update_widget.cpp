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

}  // namespace

std::unique_ptr<UpdateWidget> UpdateWidget::NewUpdateWidget1(const QString& fork, const QString& ip,
                                                             int index,
                                                             const UpdateWidgetConfig* cfg) {
    auto w = std::make_unique<UpdateWidget>();
    w->name = fork;
    w->cfg = cfg;
    w->Panel = new QFrame(cfg->PanelParent);
    w->Panel->hide();
    w->Panel->setObjectName(QStringLiteral("PanelUpdate") + fork);
    w->Panel->setFrameShape(QFrame::Box);
    w->Panel->setLineWidth(1);
    w->Panel->resize(cfg->PanelWidth, cfg->PanelHeight);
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
    if (!logo.isNull())
        w->Image->setPixmap(logo.scaled(24, 24, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    w->Image->setToolTip(fork);

    w->ProgressBar = new QProgressBar(w->Panel);
    w->ProgressBar->setGeometry(kInset + 26, kInset, 130, 12);
    w->ProgressBar->setRange(0, 100);
    w->ProgressBar->setValue(0);
    w->ProgressBar->setTextVisible(false);

    w->DownProgress =
        labelWidget(cfg->Form, w->Panel, QString(), kInset + 26, kInset + 12, kValueColour);
    w->DownProgress->resize(130, 14);

    w->Download = btnWidget(cfg->Form, w->Panel, QStringLiteral("BtnDown") + fork,
                            IdRes(QStringLiteral("sync")), kInset + 158, kInset, cfg->BtnDownload);
    w->SetParentPanelCoordinate1(ip, index);
    return w;
}

UpdateWidget::~UpdateWidget() = default;

void UpdateWidget::place(int index) {
    const int line = cfg->PanelLine > 0 ? index / cfg->PanelLine : 0;
    const int column = cfg->PanelLine > 0 ? index % cfg->PanelLine : 0;
    const QPoint at(column * cfg->PanelWidth, line * cfg->PanelHeight);
    if (Panel->pos() != at) Panel->move(at);
}

void UpdateWidget::SetParentPanelCoordinate1(const QString& ip, int index) {
    place(index);
    setProgress(QStringLiteral("IP: ") + ip, ProgressBar->value());
    Panel->show();
}

void UpdateWidget::SetParentPanelVisible(bool shown) {
    Panel->setVisible(shown);
}

void UpdateWidget::setCancelCaption(bool cancel) {
    cancelCaption_ = cancel;
    Download->setText(IdRes(cancel ? QStringLiteral("cancelS") : QStringLiteral("sync")));
}

void UpdateWidget::setProgress(const QString& text, int percent) {
    DownProgress->setToolTip({});
    DownProgress->setText(text);
    // An error text is longer than the row: shortened, whole in the tooltip.
    fitCaption(DownProgress, DownProgress->width());
    ProgressBar->setValue(std::clamp(percent, 0, 100));
}

}  // namespace pw::gui
