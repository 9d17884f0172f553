/*
 * Shows alerts in a four-column list, standing ones first and ended ones after, under a summary
 * line. The constructor builds the widgets and then sets the language, which also fills the list;
 * later refreshes rebuild it from scratch. Standing alerts come from the callback given at
 * construction, ended ones from the alert store, so a store failure costs only the second group.
 */
#include "alerts_window/alerts_window.h"

#include "alerts/alert_store.h"
#include "i18n/lang.h"
#include "widgets/component_lang.h"

#include <QDateTime>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace pw::gui {

namespace {

// Shown in local time, the default for fromSecsSinceEpoch().
QString stamp(qint64 seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

const QColor kStandingColor(0xB7, 0x1C, 0x1C);

}  // namespace

TFormAlerts::TFormAlerts(std::function<std::vector<AlertChange>()> standing, QWidget* parent)
    : QDialog(parent), standing_(std::move(standing)) {
    setObjectName(QStringLiteral("FormAlerts"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    summary_ = new QLabel(this);
    summary_->setObjectName(QStringLiteral("LabelSummary"));
    summary_->setWordWrap(true);
    list_ = new QTreeWidget(this);
    list_->setObjectName(QStringLiteral("TreeAlerts"));
    list_->setColumnCount(4);
    list_->setRootIsDecorated(false);
    list_->setAlternatingRowColors(true);
    list_->setUniformRowHeights(true);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->header()->setStretchLastSection(false);
    list_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Column 2, the alert text, takes the width the others leave; it can still be cut off, hence
    // the tooltips on it.
    list_->header()->setSectionResizeMode(2, QHeaderView::Stretch);
    close_ = new QPushButton(this);
    close_->setObjectName(QStringLiteral("BtnClose"));
    close_->setDefault(true);
    connect(close_, &QPushButton::clicked, this, &QDialog::close);
    layout->addWidget(summary_);
    layout->addWidget(list_, 1);
    layout->addWidget(close_, 0, Qt::AlignRight);
    resize(860, 420);
    // Comes last because it fills the summary and the list, which must exist by then.
    ChangeLang();
}

void TFormAlerts::ChangeLang() {
    InitComponentLang(this);
    refresh();
}

void TFormAlerts::refresh() {
    // An empty callback is allowed and counts as no standing alerts.
    const std::vector<AlertChange> standing = standing_ ? standing_() : std::vector<AlertChange>{};
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    list_->clear();
    // Walked backwards: the callback's last entry becomes the top row.
    for (auto it = standing.rbegin(); it != standing.rend(); ++it) {
        auto* row = new QTreeWidgetItem(list_, {stamp(it->at), it->fork, alertText(*it),
                                                IdRes(QStringLiteral("alert.standing"))});
        for (int c = 0; c < 4; ++c)
            row->setForeground(c, kStandingColor);
        row->setToolTip(2, alertText(*it));
    }
    int ended = 0;
    QString storeError;
    // Only rows from the last seven days are asked for. An error is kept for the summary instead
    // of ending the refresh, so the standing alerts stay visible.
    if (auto [rows, err] = alertsSince(now - kEndedSeconds); err) {
        storeError = err.text();
    } else {
        for (const AlertChange& a : rows) {
            if (a.raised) continue;  // standing: listed above, from the engine
            // Counts before comparing: the 200th ended alert is still added and the 201st ends the
            // loop. Skipped standing rows do not use up the limit.
            if (++ended > kEndedShown) break;
            auto* row =
                new QTreeWidgetItem(list_, {stamp(a.at), a.fork, alertText(a), stamp(a.endedAt)});
            row->setToolTip(2, alertText(a));
        }
    }
    // Counts the standing alerts only; the ended ones are listed but not summed up.
    QString summary =
        standing.empty() ? IdRes(QStringLiteral("alert.noneStanding"))
                         : IdResF(QStringLiteral("alert.standingCount"), {qint64(standing.size())});
    if (!storeError.isEmpty()) summary += QChar('\n') + storeError;
    summary_->setText(summary);
}

}  // namespace pw::gui
