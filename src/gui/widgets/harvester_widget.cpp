/*
 * Builds the tiles that each show one fork's state, and keeps their texts, colours and layout up
 * to date. The shared configuration must be registered before the first tile is made, because
 * construction and placement read it unchecked. A new tile creates its widgets at provisional
 * positions, then its first placement translates the captions and lays out the inside. Later
 * figures go through setLabelText, which lays the tile out again when a text outgrows its label.
 * Clicks leave through the callbacks in the configuration.
 */
#include "widgets/harvester_widget.h"

#include "i18n/lang.h"
#include "widgets/fork_logo.h"

#include <QMenu>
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
    // An invalid pen colour means no outline; a default QColor is invalid, which is how the plain
    // state dot is drawn.
    p.setPen(pen_.isValid() ? QPen(pen_) : QPen(Qt::NoPen));
    p.setBrush(brush_);
    // Half a pixel is taken off each side so that a one-pixel outline stays inside the widget: 13
    // px leave a 12 px shape.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (kind_ == Kind::Circle) {
        p.drawEllipse(r);
        return;
    }
    QPainterPath star;
    const QPointF c = r.center();
    // In a 13 px widget the points of the star reach 6 px from the centre and the notches 2.7 px.
    const double outer = r.width() / 2, inner = outer * 0.45;
    for (int i = 0; i < 10; ++i) {
        // Ten corners, 36 degrees apart, start straight up; even ones are points and odd ones
        // notches.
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

// Qt's default double-click handler calls mousePressEvent, so onClick runs for the second press
// too, before onDoubleClick. A click handler must therefore tolerate being run twice in a row.
void LogoLabel::mouseDoubleClickEvent(QMouseEvent* event) {
    QLabel::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton && onDoubleClick) onDoubleClick(this);
}

namespace {
// Not owned here: whoever registers the configuration keeps it alive while tiles use it.
HarvesterWidgetConfig* gConfig = nullptr;
}

void SetHarvesterWidgetConfig(HarvesterWidgetConfig* config) {
    gConfig = config;
}
HarvesterWidgetConfig* harvesterWidgetConfig() {
    return gConfig;
}

void setLabelText(QLabel* label, const QString& text) {
    // An unchanged text costs neither a repaint nor a new layout.
    if (label->text() == text) return;
    label->setText(text);
    // NewHarvesterWidget stores the tile's address in this property. A label without it yields
    // null and is simply sized to its text below.
    if (auto* tile = static_cast<HarvesterWidget*>(label->property("tile").value<void*>())) {
        // A tile's labels keep the widths of its columns; a figure wider than
        // its column lays the tile out again.
        if (label->fontMetrics().horizontalAdvance(text) > label->width()) tile->layoutInside();
        return;
    }
    label->adjustSize();
}

// Fills a page row by row. With 3 tiles per row, 12 per page and tiles of 321 by 71, index 16 is
// on page 1 as the fifth tile there: p is 4, so left is 321 and top is 71. A row or page size of
// zero or less gives the first place, which also avoids dividing by zero.
TilePlace tilePlace(int index, int perRow, int perPage, int width, int height) {
    TilePlace place;
    if (perRow <= 0 || perPage <= 0) return place;
    place.page = index / perPage;
    const int p = index < perPage ? index : index - place.page * perPage;
    place.left = (p % perRow) * width;
    place.top = (p / perRow) * height;
    return place;
}

// Returns a tile that is already placed and shown. The caller owns the tile object, while its
// widgets belong to their Qt parents. The labels and handlers keep the tile's bare address, so the
// object must stay alive as long as its panel can be used.
std::unique_ptr<HarvesterWidget> HarvesterWidget::NewHarvesterWidget(const QString& fork,
                                                                     const QString& ip,
                                                                     const QString& version,
                                                                     int index) {
    HarvesterWidgetConfig* cfg = harvesterWidgetConfig();
    auto w = std::make_unique<HarvesterWidget>();
    w->name = fork;
    w->Panel = new QFrame(cfg->PanelParent);
    // Kept hidden while it is being filled; SetParentPanelCoordinate shows it.
    w->Panel->hide();
    w->Panel->setObjectName(QStringLiteral("PanelHarvester") + fork);
    w->Panel->setFrameShape(QFrame::Box);
    w->Panel->setLineWidth(1);
    // A single line and a border width of 3: the inside starts 3 px in, so
    // nothing sits on the line.
    w->Panel->setContentsMargins(kTileBorder - 1, kTileBorder - 1, kTileBorder - 1,
                                 kTileBorder - 1);
    // The size is needed before the first placement, because layoutInside measures the panel's
    // contents rectangle.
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
    // This handler is copied now, so a later change in the configuration does not reach it. The
    // history handler below is instead looked up at each double click.
    w->Image->onClick = cfg->ImageLogoClick;
    HarvesterWidget* tile = w.get();
    w->Image->onDoubleClick = [tile](QWidget*) {
        if (const HarvesterWidgetConfig* c = harvesterWidgetConfig(); c && c->HistoryClick)
            c->HistoryClick(tile->name);
    };
    w->Panel->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(w->Panel, &QWidget::customContextMenuRequested, w->Panel,
                     [tile](const QPoint& at) { tile->showMenu(at); });

    w->Shape = new ShapeWidget(panel, ShapeWidget::Kind::Circle);
    w->Shape->setColours(QColor(), kDotGrey);
    w->Check = new ShapeWidget(panel, ShapeWidget::Kind::Star);
    w->Check->setColours(kRed, kRed);
    w->Check->hide();

    QWidget* f = cfg->Form;
    // Titles and values start at 0, 0; layoutInside gives them their real places. The titles are
    // empty until changeLang fills them.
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
    // Runs once all labels exist and before any goes through setLabelText, so that each text
    // change can find its tile. The logo is a QLabel too, but it has a fixed size and stays
    // centred, so it is left out.
    for (QLabel* l : panel->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
        if (l == w->Image) continue;
        l->setProperty("tile", QVariant::fromValue(static_cast<void*>(w.get())));
        l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    }

    w->EditIP = createEditWidget(f, panel, QStringLiteral("EditIp") + fork, ip, cfg->EditIPChange,
                                 QString());
    w->Start = createBtnWidget(f, panel, QStringLiteral("BtnStart") + fork, QString(), 30, 25,
                               cfg->BtnStartOrStop);
    w->Refresh = createBtnWidget(f, panel, QStringLiteral("BtnRefresh") + fork, QString(), 30, 25,
                                 cfg->BtnRefreshClick);
    w->Set = createBtnWidget(f, panel, QStringLiteral("BtnSet") + fork, QString(), 30, 25,
                             cfg->BtnSetClick);
    // Has to come last: the first placement sets the captions and lays out the inside, which
    // touches every label, the edit and the buttons.
    w->SetParentPanelCoordinate(index);
    return w;
}

// Can be called again with another index to move the tile; the inside is laid out here only the
// first time.
void HarvesterWidget::SetParentPanelCoordinate(int index) {
    HarvesterWidgetConfig* cfg = harvesterWidgetConfig();
    TilePlace place =
        tilePlace(index, cfg->PanelLine, cfg->TabPanelNum, cfg->PanelWidth, cfg->PanelHeight);
    if (place.page > 7) place.page = 7;  // the window's grid keeps tiles within eight pages
    if (Panel->x() != place.left || Panel->y() != place.top) Panel->move(place.left, place.top);
    if (!laidOut_) {
        // First placement: translate and lay out the inside once.
        laidOut_ = true;
        changeLang();
        layoutInside();
    }
    Panel->resize(cfg->PanelWidth, cfg->PanelHeight);
    QWidget* page = cfg->TabSheet[static_cast<size_t>(place.page)];
    // Changing the parent hides a widget, so show() must follow. A page that is null leaves the
    // panel where it is.
    if (page && Panel->parentWidget() != page) Panel->setParent(page);
    Panel->show();
}

void HarvesterWidget::SetParentPanelVisible(bool shown) {
    Panel->setVisible(shown);
}

// State 0 is grey, 1 red and 2 green; other values count as 0. The state is remembered even while
// an alert covers it, so a tile set to 2 during an alert turns green once the alert is cleared.
void HarvesterWidget::SetShape(int state) {
    const QColor colours[] = {kDotGrey, kRed, kDotGreen};
    if (state < 0 || state > 2) state = 0;
    shapeState_ = state;
    if (!alert_.isEmpty()) {
        Shape->setColours(kAlertColour.darker(130), kAlertColour);
        return;
    }
    Shape->setColours(QColor(), colours[state]);
}

void HarvesterWidget::setAlert(const QString& messages) {
    alert_ = messages;
    Shape->setToolTip(messages);
    Image->setToolTip(messages);
    // Repaints the dot with the remembered state, in the alert colour or, for an empty message, in
    // the state's own.
    SetShape(shapeState_);
}

// The button's object name carries the state: changeLang reads the prefix to choose between the
// start and stop captions. The address can be edited only while the fork is not running.
void HarvesterWidget::SetStartOrStop(const QString& fork, bool running) {
    Start->setEnabled(true);
    if (running) {
        Start->setObjectName(QStringLiteral("BtnStop") + fork);
        setButtonCaption(Start, IdRes(QStringLiteral("stop")));
        setBackground(kActiveGreen);
        EditIP->setEnabled(false);
    } else {
        Start->setObjectName(QStringLiteral("BtnStart") + fork);
        setButtonCaption(Start, IdRes(QStringLiteral("start")));
        EditIP->setEnabled(true);
        setBackground(QColor());
    }
}

void HarvesterWidget::SetLastTimeColor(bool stale) {
    setLabelColor(LastTime, stale ? kRed : kValueColour);
}

// The comparison is for exact equality, not for order: "1.0" against "1.0.0" is red, and so is an
// installed version later than the newest one.
void HarvesterWidget::SetNewVersion(const QString& installed, const QString& newest) {
    setLabelText(Version, installed);
    setLabelColor(Version, installed.toUtf8() == newest.toUtf8() ? kTitleColour : kRed);
}

// The texts come first because the layout measures them. The layout then runs in any case, since
// setLabelText asks for one only when a text gets wider, and shorter captions should give their
// room back.
void HarvesterWidget::ChangeLang() {
    changeLang();
    changeLangOne();
}

void HarvesterWidget::showMenu(const QPoint& at) {
    const HarvesterWidgetConfig* cfg = harvesterWidgetConfig();
    // Without a history handler there is no menu at all, even if the plots handler is set.
    if (!cfg || !cfg->HistoryClick) return;
    QMenu menu(Panel);
    // The actions capture a copy of the name and read the configuration again when chosen, so they
    // do not depend on the tile or on the pointer read above.
    QObject::connect(menu.addAction(IdRes(QStringLiteral("history.menu"))), &QAction::triggered,
                     Panel, [fork = name] {
                         if (const HarvesterWidgetConfig* c = harvesterWidgetConfig();
                             c && c->HistoryClick)
                             c->HistoryClick(fork);
                     });
    if (cfg->PlotsClick)
        QObject::connect(menu.addAction(IdRes(QStringLiteral("plots.menu"))), &QAction::triggered,
                         Panel, [fork = name] {
                             if (const HarvesterWidgetConfig* c = harvesterWidgetConfig();
                                 c && c->PlotsClick)
                                 c->PlotsClick(fork);
                         });
    menu.exec(Panel->mapToGlobal(at));
}

// An invalid colour turns the panel's own fill off and takes the parent's window colour into the
// palette. background() then returns that invalid colour, not the one seen on screen.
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
    // Captions longer than a tile button's room (English "reset" in the
    // Windows style) take a smaller type.
    setButtonCaption(Start, Start->objectName().startsWith(QLatin1String("BtnStop"))
                                ? IdRes(QStringLiteral("stop"))
                                : IdRes(QStringLiteral("start")));
    setButtonCaption(Refresh, IdRes(QStringLiteral("reset")));
    setButtonCaption(Set, IdRes(QStringLiteral("set")));
}

void HarvesterWidget::changeLangOne() {
    layoutInside();
}

namespace {

// Room for the largest figures a farm shows, whatever the figures now are.
constexpr const char* kWideCount = "0000000";
// These samples are only measured, never shown. Reserving their width keeps the columns from
// shifting each time a figure gains a digit.
constexpr const char* kWideSize = "0000.000T";
constexpr const char* kWideTime = "00.000s";
constexpr int kRow = 13;         // one line of the statistics
constexpr int kStatsLeft = 130;  // where the statistics start, right of the buttons
constexpr int kGap = 2;          // between a title and its value
constexpr int kColumnGap = 6;    // between the two columns

}  // namespace

// The logo, edit and buttons have fixed places, and the statistics share what is left to the right
// of them. With the default height of 71 px the inside is 65 px high, exactly five rows of 13.
void HarvesterWidget::layoutInside() {
    const QRect inside = Panel->contentsRect();
    const int x0 = inside.x(), y0 = inside.y();
    Shape->setGeometry(x0, y0, 13, 13);
    Check->setGeometry(x0 + 25, y0, 13, 13);
    Image->setGeometry(x0, y0 + 13, 38, 38);
    EditIP->setGeometry(x0 + 40, y0, 88, 21);
    Refresh->setGeometry(x0 + 40, y0 + 23, 30, 25);
    Start->setGeometry(x0 + 70, y0 + 23, 30, 25);
    Set->setGeometry(x0 + 100, y0 + 23, 30, 25);

    QLabel* leftTitles[] = {PlotsT, PlotsErrT, ProofsT, EligibleT, VersionT};
    QLabel* leftValues[] = {Plots, PlotsErr, Proofs, Eligible, Version};
    QLabel* rightTitles[] = {PlotsSizeT, EligibleAvgTimeT, CountAvgTimeT, CountT};
    QLabel* rightValues[] = {PlotsSize, EligibleAvgTime, CountAvgTime, Count};
    const char* rightReserve[] = {kWideSize, kWideTime, kWideTime, kWideCount};

    // The widths the texts need (and the largest figures could), at the
    // largest type size from 11 px down that lets both columns fit.
    const int room = inside.right() + 1 - (x0 + kStatsLeft);
    QFont font = Plots->font();
    int ltw = 0, lvw = 0, rtw = 0, rvw = 0, lastW = 0;
    // Each layout starts again at 11 px, so the type can grow back once the texts are shorter. At
    // 8 px the result is taken whether it fits or not.
    for (int px = 11; px >= 8; --px) {
        font.setPixelSize(px);
        const QFontMetrics fm(font);
        auto width = [&](QLabel* l) { return fm.horizontalAdvance(l->text()); };
        ltw = lvw = rtw = rvw = 0;
        for (int i = 0; i < 5; ++i) {
            ltw = std::max(ltw, width(leftTitles[i]));
            lvw = std::max({lvw, width(leftValues[i]),
                            i < 4 ? fm.horizontalAdvance(QLatin1String(kWideCount)) : 0});
        }
        for (int i = 0; i < 4; ++i) {
            rtw = std::max(rtw, width(rightTitles[i]));
            rvw = std::max(
                {rvw, width(rightValues[i]), fm.horizontalAdvance(QLatin1String(rightReserve[i]))});
        }
        lastW = width(LastTime);
        const bool columnsFit = ltw + kGap + lvw + kColumnGap + rtw + kGap + rvw <= room;
        // The fifth row holds the version on the left and the last time on the right, outside the
        // right-hand columns, so it is checked separately.
        const bool lastRowFits = ltw + kGap + width(Version) + kColumnGap + lastW <= room;
        if ((columnsFit && lastRowFits) || px == 8) break;
    }
    // Unused width goes between the two columns and pushes the right one to the edge. With a room
    // of 185 and widths of 40, 42, 45 and 44 the total is 181, so the slack is 4 and the right
    // column starts 94 px after the left. If the texts do not fit, the slack is 0 and the columns
    // run past the edge instead of overlapping.
    const int slack = std::max(0, room - (ltw + kGap + lvw + kColumnGap + rtw + kGap + rvw));
    const int lx = x0 + kStatsLeft;
    const int rx = lx + ltw + kGap + lvw + kColumnGap + slack;
    auto place = [&](QLabel* l, int x, int row, int w) {
        // The label keeps the chosen font, so setLabelText later measures new figures at the size
        // actually shown.
        l->setFont(font);
        l->setGeometry(x, y0 + row * kRow, w, kRow);
    };
    const QFontMetrics fm(font);
    for (int i = 0; i < 5; ++i) {
        place(leftTitles[i], lx, i, ltw);
        // The version may be wider than the counts: its row has the room.
        place(leftValues[i], lx + ltw + kGap, i,
              i < 4 ? lvw : std::max(1, fm.horizontalAdvance(Version->text())));
    }
    for (int i = 0; i < 4; ++i) {
        place(rightTitles[i], rx, i, rtw);
        place(rightValues[i], rx + rtw + kGap, i, rvw);
    }
    lastW = fm.horizontalAdvance(LastTime->text());
    // Set against the right edge by its own width: a text of 90 px starts at 318 - 90 = 228 in a
    // tile 321 px wide.
    place(LastTime, inside.right() + 1 - lastW, 4, lastW);
    // The name under the logo, as long as the row left of the statistics allows.
    const QFontMetrics nm(Name->font());
    const int nameRoom = kStatsLeft - 2;
    // Shortened from the stored name, not from the label's text, so repeated layouts do not cut an
    // already shortened name again.
    Name->setText(nm.elidedText(name, Qt::ElideRight, nameRoom));
    Name->setToolTip(name);
    Name->setGeometry(x0, y0 + 52, std::min(nameRoom, nm.horizontalAdvance(Name->text())), kRow);
}

}  // namespace pw::gui
