#include "widgets/harvester_widget.h"

#include "i18n/lang.h"
#include "widgets/fork_logo.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include <cmath>

namespace pw::gui {

ShapeWidget::ShapeWidget(QWidget* parent, Kind kind) : QWidget(parent), kind_(kind) {
    resize(13, 13);
}

void ShapeWidget::setColours(const QColor& pen, const QColor& brush) {
    pen_ = pen;
    brush_ = brush;
    update();
}

void ShapeWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(pen_.isValid() ? QPen(pen_) : QPen(Qt::NoPen));
    p.setBrush(brush_);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (kind_ == Kind::Circle) {
        p.drawEllipse(r);
        return;
    }
    QPainterPath star;
    const QPointF c = r.center();
    const double outer = r.width() / 2, inner = outer * 0.45;
    for (int i = 0; i < 10; ++i) {
        const double a = -M_PI / 2 + i * M_PI / 5;
        const double rad = (i % 2) ? inner : outer;
        const QPointF pt(c.x() + rad * std::cos(a), c.y() + rad * std::sin(a));
        if (i == 0)
            star.moveTo(pt);
        else
            star.lineTo(pt);
    }
    star.closeSubpath();
    p.drawPath(star);
}

void LogoLabel::mousePressEvent(QMouseEvent* event) {
    QLabel::mousePressEvent(event);
    if (event->button() == Qt::LeftButton && onClick) onClick(this);
}

namespace {
HarvesterWidgetConfig* gConfig = nullptr;
}

void SetHarvesterWidgetConfig(HarvesterWidgetConfig* config) {
    gConfig = config;
}
HarvesterWidgetConfig* harvesterWidgetConfig() {
    return gConfig;
}

void setLabelText(QLabel* label, const QString& text) {
    label->setText(text);
    label->adjustSize();
    // One line height for every script, so a Chinese title and its Latin value share a baseline.
    if (label->property("tileLabel").toBool()) label->resize(label->width(), 13);
}

TilePlace tilePlace(int index, int perRow, int perPage, int width, int height) {
    TilePlace place;
    if (perRow <= 0 || perPage <= 0) return place;
    place.page = index / perPage;
    const int p = index < perPage ? index : index - place.page * perPage;
    place.left = (p % perRow) * width;
    place.top = (p / perRow) * height;
    return place;
}

std::unique_ptr<HarvesterWidget> HarvesterWidget::NewHarvesterWidget(const QString& fork,
                                                                     const QString& ip,
                                                                     const QString& version,
                                                                     int index) {
    HarvesterWidgetConfig* cfg = harvesterWidgetConfig();
    auto w = std::make_unique<HarvesterWidget>();
    w->name = fork;
    w->Panel = new QFrame(cfg->PanelParent);
    w->Panel->hide();
    w->Panel->setObjectName(QStringLiteral("PanelHarvester") + fork);
    w->Panel->setFrameShape(QFrame::Box);
    w->Panel->setLineWidth(1);
    w->Panel->resize(cfg->PanelWidth, cfg->PanelHeight);
    // The tile was drawn for an 8-point interface font; keep its texts that small.
    QFont font = w->Panel->font();
    font.setPixelSize(11);
    w->Panel->setFont(font);
    w->setBackground(kWhite);
    QWidget* panel = w->Panel;

    w->Image = new LogoLabel(panel);
    w->Image->setObjectName(QStringLiteral("Image") + fork);
    w->Image->setAlignment(Qt::AlignCenter);
    w->Image->setCursor(Qt::PointingHandCursor);
    const QPixmap logo = Query(fork);
    if (!logo.isNull())
        w->Image->setPixmap(logo.scaled(38, 38, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    w->Image->onClick = cfg->ImageLogoClick;

    w->Shape = new ShapeWidget(panel, ShapeWidget::Kind::Circle);
    w->Shape->setColours(QColor(), kDotGrey);
    w->Check = new ShapeWidget(panel, ShapeWidget::Kind::Star);
    w->Check->setColours(kRed, kRed);
    w->Check->hide();

    QWidget* f = cfg->Form;
    auto title = [&](const QString& caption) {
        return labelWidget(f, panel, caption, 0, 0, kTitleColour);
    };
    auto value = [&](const QString& caption) {
        return labelWidget(f, panel, caption, 0, 0, kValueColour);
    };
    w->Name = title(fork);
    w->PlotsT = title(QString());
    w->Plots = value(QStringLiteral("0"));
    w->PlotsErrT = title(QString());
    w->PlotsErr = value(QStringLiteral("0"));
    w->ProofsT = title(QString());
    w->Proofs = value(QStringLiteral("0"));
    w->EligibleT = title(QString());
    w->Eligible = value(QStringLiteral("0"));
    w->VersionT = title(QString());
    w->Version = value(version);
    w->PlotsSizeT = title(QString());
    w->PlotsSize = value(QStringLiteral("0"));
    w->EligibleAvgTimeT = title(QString());
    w->EligibleAvgTime = value(QStringLiteral("0"));
    w->CountAvgTimeT = title(QString());
    w->CountAvgTime = value(QStringLiteral("0"));
    w->CountT = title(QString());
    w->Count = value(QStringLiteral("0"));
    w->LastTime = value(QStringLiteral("00-00 00:00:00"));
    for (QLabel* l : panel->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
        if (l == w->Image) continue;
        l->setProperty("tileLabel", true);
        l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        setLabelText(l, l->text());
    }

    w->EditIP = createEditWidget(f, panel, QStringLiteral("EditIp") + fork, ip, cfg->EditIPChange,
                                 QString());
    w->Start = createBtnWidget(f, panel, QStringLiteral("BtnStart") + fork, QString(), 30, 25,
                               cfg->BtnStartOrStop);
    w->Refresh = createBtnWidget(f, panel, QStringLiteral("BtnRefresh") + fork, QString(), 30, 25,
                                 cfg->BtnRefreshClick);
    w->Set = createBtnWidget(f, panel, QStringLiteral("BtnSet") + fork, QString(), 30, 25,
                             cfg->BtnSetClick);
    w->SetParentPanelCoordinate(index);
    return w;
}

void HarvesterWidget::SetParentPanelCoordinate(int index) {
    HarvesterWidgetConfig* cfg = harvesterWidgetConfig();
    TilePlace place =
        tilePlace(index, cfg->PanelLine, cfg->TabPanelNum, cfg->PanelWidth, cfg->PanelHeight);
    if (place.page > 7) place.page = 7;  // the window's grid keeps tiles within eight pages
    if (Panel->x() != place.left || Panel->y() != place.top) Panel->move(place.left, place.top);
    if (Image->y() != 11) {
        // First placement: lay out and translate the inside once.
        changeLang();
        Image->setGeometry(0, 11, 38, 38);
        Shape->setGeometry(0, -1, 13, 13);
        Check->setGeometry(25, -1, 13, 13);
        Name->move(0, 50);
        EditIP->setGeometry(40, 2, 88, 21);
        Refresh->setGeometry(40, 24, 30, 25);
        Start->setGeometry(70, 24, 30, 25);
        Set->setGeometry(100, 24, 30, 25);
        const int tops[] = {-1, 12, 25, 38, 51};
        QLabel* leftTitles[] = {PlotsT, PlotsErrT, ProofsT, EligibleT, VersionT};
        QLabel* leftValues[] = {Plots, PlotsErr, Proofs, Eligible, Version};
        for (int i = 0; i < 5; ++i) {
            leftTitles[i]->move(130, tops[i]);
            leftValues[i]->move(leftValues[i]->x(), tops[i]);
        }
        QLabel* rightTitles[] = {PlotsSizeT, EligibleAvgTimeT, CountAvgTimeT, CountT};
        QLabel* rightValues[] = {PlotsSize, EligibleAvgTime, CountAvgTime, Count};
        for (int i = 0; i < 4; ++i) {
            rightTitles[i]->move(rightTitles[i]->x(), tops[i]);
            rightValues[i]->move(rightValues[i]->x(), tops[i]);
        }
        EligibleAvgTimeT->move(208, 12);
        LastTime->move(230, 52);
        changeLangOne();
    }
    Panel->resize(cfg->PanelWidth, cfg->PanelHeight);
    QWidget* page = cfg->TabSheet[static_cast<size_t>(place.page)];
    if (page && Panel->parentWidget() != page) Panel->setParent(page);
    Panel->show();
}

void HarvesterWidget::SetParentPanelVisible(bool shown) {
    Panel->setVisible(shown);
}

void HarvesterWidget::SetShape(int state) {
    const QColor colours[] = {kDotGrey, kRed, kDotGreen};
    if (state < 0 || state > 2) state = 0;
    Shape->setColours(QColor(), colours[state]);
}

void HarvesterWidget::SetStartOrStop(const QString& fork, bool running) {
    Start->setEnabled(true);
    if (running) {
        Start->setObjectName(QStringLiteral("BtnStop") + fork);
        Start->setText(IdRes(QStringLiteral("stop")));
        setBackground(kActiveGreen);
        EditIP->setEnabled(false);
    } else {
        Start->setObjectName(QStringLiteral("BtnStart") + fork);
        Start->setText(IdRes(QStringLiteral("start")));
        EditIP->setEnabled(true);
        setBackground(QColor());
    }
}

void HarvesterWidget::SetLastTimeColor(bool stale) {
    setLabelColor(LastTime, stale ? kRed : kValueColour);
}

void HarvesterWidget::SetNewVersion(const QString& installed, const QString& newest) {
    setLabelText(Version, installed);
    setLabelColor(Version, installed.toUtf8() == newest.toUtf8() ? kTitleColour : kRed);
}

void HarvesterWidget::ChangeLang() {
    changeLang();
    changeLangOne();
}

void HarvesterWidget::setBackground(const QColor& colour) {
    background_ = colour;
    Panel->setAutoFillBackground(colour.isValid());
    QPalette p = Panel->palette();
    p.setColor(QPalette::Window, colour.isValid() ? colour
                                 : Panel->parentWidget()
                                     ? Panel->parentWidget()->palette().color(QPalette::Window)
                                     : QColor());
    Panel->setPalette(p);
}

void HarvesterWidget::changeLang() {
    setLabelText(VersionT, IdRes(QStringLiteral("m_version")));
    setLabelText(PlotsT, IdRes(QStringLiteral("m_plots")));
    setLabelText(PlotsErrT, IdRes(QStringLiteral("m_plots_err")));
    setLabelText(ProofsT, IdRes(QStringLiteral("m_proofs")));
    setLabelText(EligibleT, IdRes(QStringLiteral("m_eligible")));
    setLabelText(PlotsSizeT, IdRes(QStringLiteral("m_plots_size")));
    setLabelText(EligibleAvgTimeT, IdRes(QStringLiteral("m_eligible_time")));
    setLabelText(CountAvgTimeT, IdRes(QStringLiteral("m_count_time")));
    setLabelText(CountT, IdRes(QStringLiteral("m_count")));
    EditIP->setPlaceholderText(IdRes(QStringLiteral("m_ip")));
    Start->setText(Start->objectName().startsWith(QLatin1String("BtnStop"))
                       ? IdRes(QStringLiteral("stop"))
                       : IdRes(QStringLiteral("start")));
    Refresh->setText(IdRes(QStringLiteral("reset")));
    Set->setText(IdRes(QStringLiteral("set")));
}

void HarvesterWidget::changeLangOne() {
    const bool zh = currentLanguage() == QLatin1String(kLangChinese);
    auto left = [](QLabel* l, int x) { l->move(x, l->y()); };
    left(Plots, zh ? 160 : 158);
    left(PlotsErr, zh ? 160 : 173);
    left(Proofs, zh ? 160 : 173);
    left(Eligible, zh ? 160 : 175);
    left(Version, zh ? 160 : 175);
    for (QLabel* l : {PlotsSize, EligibleAvgTime, CountAvgTime, Count})
        left(l, zh ? 261 : 275);
    left(PlotsSizeT, zh ? 208 : 225);
    left(CountAvgTimeT, zh ? 208 : 226);
    left(CountT, zh ? 208 : 239);
}

}  // namespace pw::gui
