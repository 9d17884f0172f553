/*
 * Shows alerts in a four-column list, coloured lines for those standing and below them plain ones
 * for those that ended. A refresh empties the list and builds it again from two sources, the
 * callback for what stands and the store for what has ended, so no row pointer may be kept across
 * it. The constructor makes the widgets and ends in ChangeLang, which sets the captions and does
 * the first refresh.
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
#include <algorithm>

namespace pw::gui {

namespace {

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
    // The mode for all columns is set first, as it would override the one for column 2, the
    // alert's text, which takes the width left over. The columns must exist by then, so the column
    // count is set earlier.
    list_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    list_->header()->setSectionResizeMode(2, QHeaderView::Stretch);
    close_ = new QPushButton(this);
    close_->setObjectName(QStringLiteral("BtnClose"));
    close_->setDefault(true);
    connect(close_, &QPushButton::clicked, this, &QDialog::close);
    layout->addWidget(summary_);
    layout->addWidget(list_, 1);
    layout->addWidget(close_, 0, Qt::AlignRight);
    resize(860, 420);
    // Comes last because refresh uses the list and the summary label. `causeOf` is still unset
    // here, so this first filling merges nothing.
    ChangeLang();
}

void TFormAlerts::ChangeLang() {
    InitComponentLang(this);
    refresh();
}

void TFormAlerts::refresh() {
    const std::vector<AlertChange> standing = standing_ ? standing_() : std::vector<AlertChange>{};
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    list_->clear();
    // One incident, one line: alerts of one kind sharing a cause (a farmer's
    // address), with the harvesters they touch; newest first.
    struct Incident {
        qint64 at = 0;
        QStringList forks;
        QString text;
        QString cause;
        AlertKind kind = AlertKind::Silent;
    };
    std::vector<Incident> incidents;
    for (auto it = standing.rbegin(); it != standing.rend(); ++it) {
        const QString cause = causeOf ? causeOf(*it) : QString();
        // An alert without a cause matches nothing and stays a line of its own.
        auto same = std::find_if(incidents.begin(), incidents.end(), [&](const Incident& i) {
            return !cause.isEmpty() && i.cause == cause && i.kind == it->kind;
        });
        if (same != incidents.end()) {
            same->forks.prepend(it->fork);
            // The line keeps the place of the alert met first but shows the earliest time: alerts
            // at 160 and 100 with one cause make one line stamped 100.
            same->at = std::min(same->at, it->at);
            continue;
        }
        incidents.push_back({it->at, {it->fork}, alertText(*it), cause, it->kind});
    }
    for (Incident& i : incidents) {
        i.forks.sort();
        // Only a lost farmer's line is reworded to name all its harvesters; other merged lines
        // keep the text of the alert met first.
        if (i.forks.size() > 1 && i.kind == AlertKind::FarmerLost)
            i.text = IdResF(QStringLiteral("notify.farmerDown"),
                            {i.cause, i.forks.join(QStringLiteral(", "))});
        auto* row = new QTreeWidgetItem(list_, {stamp(i.at), i.forks.join(QStringLiteral(", ")),
                                                i.text, IdRes(QStringLiteral("alert.standing"))});
        for (int c = 0; c < 4; ++c)
            row->setForeground(c, kStandingColor);
        row->setToolTip(2, i.text);
    }
    int ended = 0;
    QString storeError;
    if (auto [rows, err] = alertsSince(now - kEndedSeconds); err) {
        storeError = err.text();
    } else {
        for (const AlertChange& a : rows) {
            if (a.raised) continue;  // standing: listed above, from the engine
            // Raised alerts are skipped before this count, so they use up none of the limit; the
            // 201st ended one stops the loop.
            if (++ended > kEndedShown) break;
            auto* row =
                new QTreeWidgetItem(list_, {stamp(a.at), a.fork, alertText(a), stamp(a.endedAt)});
            row->setToolTip(2, alertText(a));
        }
    }
    // Counts incidents, not alerts: three harvesters that lost the same farmer count as 1. A store
    // error is added as a second line, and the standing alerts stay listed.
    QString summary = standing.empty() ? IdRes(QStringLiteral("alert.noneStanding"))
                                       : IdResF(QStringLiteral("alert.standingCount"),
                                                {qint64(incidents.size())});
    if (!storeError.isEmpty()) summary += QChar('\n') + storeError;
    summary_->setText(summary);
}

}  // namespace pw::gui
