/*
 * Lets the user edit the notification channels as JSON, along with the summary hour, quiet hours
 * and heartbeat, and try a channel before saving. The working copy is channels_, with current_ as
 * the index of the channel in the editor; list and editor are both redrawn from it. Typing runs
 * takeEdit, which writes the parsed text back to channels_, while picking a row runs selected,
 * which fills the editor. The flag filling_ keeps these two from setting each other off when the
 * code itself changes a widget. Settings are written only by save, after its checks have passed.
 */
#include "notify_window/notify_window.h"

#include "i18n/lang.h"
#include "notify/notify_channel.h"
#include "store/harvester_cfg.h"
#include "widgets/component_lang.h"

#include <QComboBox>
#include <QDateTime>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QSysInfo>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <thread>

namespace pw::gui {

namespace {

// Stands in the editor for a secret that is set; unmasked compares with this exact text to tell an
// untouched secret from a new one.
const QString kMask = QStringLiteral("********");

QString msg(const char* key) {
    return IdRes(QString::fromLatin1(key));
}

// The keys whose inline values are secrets, by kind.
QStringList secretKeys(const QString& kind) {
    // These two count as secret for every kind, known or not; the lines below add what is secret
    // only for some. For discord and slack that is the whole url.
    QStringList keys{QStringLiteral("token"), QStringLiteral("password")};
    if (kind == QLatin1String("pushover")) keys << QStringLiteral("user");
    if (kind == QLatin1String("discord") || kind == QLatin1String("slack"))
        keys << QStringLiteral("url");
    return keys;
}

// Works on its own copy, so the channel passed in keeps its real values. Empty or absent secrets
// are left as they are, which lets the editor show that they are still to be filled in.
QJsonObject masked(QJsonObject o) {
    for (const QString& key : secretKeys(o.value(QStringLiteral("kind")).toString()))
        if (!o.value(key).toString().isEmpty()) o.insert(key, kMask);
    return o;
}

// Gives a new channel the fields its kind needs, mostly blank, ready to be filled in. A kind
// without a template starts from an empty object and still gets its kind and events.
QJsonObject templateOf(const QString& kind) {
    static const std::map<QString, const char*> templates = {
        {"webhook", R"({"url": "http://"})"},
        {"ntfy", R"({"topic": ""})"},
        {"gotify", R"({"url": "https://", "token": ""})"},
        {"telegram", R"({"token": "", "chat": ""})"},
        {"discord", R"({"url": "https://discord.com/api/webhooks/"})"},
        {"slack", R"({"url": "https://hooks.slack.com/services/"})"},
        {"pushover", R"({"token": "", "user": ""})"},
        {"email", R"({"url": "smtp://", "from": "", "to": [], "user": "", "passwordFile": ""})"},
        {"script", R"({"program": "", "args": []})"},
    };
    const auto it = templates.find(kind);
    QJsonObject o = QJsonDocument::fromJson(it == templates.end() ? "{}" : it->second).object();
    o.insert(QStringLiteral("kind"), kind);
    o.insert(QStringLiteral("events"),
             QJsonArray{QStringLiteral("raised"), QStringLiteral("ended"),
                        QStringLiteral("summary"), QStringLiteral("proof")});
    return o;
}

}  // namespace

TFormNotify::TFormNotify(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("FormNotify"));
    auto* layout = new QVBoxLayout(this);
    list_ = new QTreeWidget(this);
    list_->setObjectName(QStringLiteral("TreeChannels"));
    list_->setColumnCount(3);
    list_->setRootIsDecorated(false);
    list_->setUniformRowHeights(true);
    list_->header()->setStretchLastSection(true);
    list_->setMaximumHeight(150);
    layout->addWidget(list_);
    auto* buttons = new QHBoxLayout;
    kind_ = new QComboBox(this);
    kind_->setObjectName(QStringLiteral("CBKind"));
    kind_->addItems(notifyChannelKinds());
    add_ = new QPushButton(this);
    add_->setObjectName(QStringLiteral("BtnAdd"));
    remove_ = new QPushButton(this);
    remove_->setObjectName(QStringLiteral("BtnRemove"));
    test_ = new QPushButton(this);
    test_->setObjectName(QStringLiteral("BtnTest"));
    for (QWidget* w : std::initializer_list<QWidget*>{kind_, add_, remove_, test_})
        buttons->addWidget(w);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    auto* editLabel = new QLabel(this);
    editLabel->setObjectName(QStringLiteral("LabelChannel"));
    layout->addWidget(editLabel);
    edit_ = new QPlainTextEdit(this);
    edit_->setObjectName(QStringLiteral("EditChannel"));
    edit_->setMinimumHeight(120);
    layout->addWidget(edit_, 1);

    auto* form = new QFormLayout;
    const auto row = [&](const char* name, QWidget* field) {
        auto* label = new QLabel(this);
        label->setObjectName(QLatin1String(name));
        label->setBuddy(field);
        form->addRow(label, field);
    };
    summary_ = new QSpinBox(this);
    summary_->setObjectName(QStringLiteral("SpinSummary"));
    // The hours are 0 to 23; the extra minimum, -1, means no summary and is shown as the special
    // value text set in ChangeLang.
    summary_->setRange(-1, 23);
    summary_->setSuffix(QStringLiteral(":00"));
    row("LabelSummary", summary_);
    quiet_ = new QLineEdit(this);
    quiet_->setObjectName(QStringLiteral("EditQuiet"));
    quiet_->setPlaceholderText(QStringLiteral("23-7"));
    row("LabelQuiet", quiet_);
    heartbeat_ = new QLineEdit(this);
    heartbeat_->setObjectName(QStringLiteral("EditHeartbeat"));
    heartbeat_->setPlaceholderText(QStringLiteral("https://hc-ping.com/…"));
    row("LabelHeartbeat", heartbeat_);
    minutes_ = new QSpinBox(this);
    minutes_->setObjectName(QStringLiteral("SpinHeartbeat"));
    minutes_->setRange(1, 1440);
    row("LabelHeartbeatMinutes", minutes_);
    layout->addLayout(form);
    result_ = new QLabel(this);
    result_->setObjectName(QStringLiteral("LabelResult"));
    result_->setWordWrap(true);
    result_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(result_);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    saveButton_ = new QPushButton(this);
    saveButton_->setObjectName(QStringLiteral("BtnSave"));
    auto* cancel = new QPushButton(this);
    cancel->setObjectName(QStringLiteral("BtnCancel"));
    bottom->addWidget(saveButton_);
    bottom->addWidget(cancel);
    layout->addLayout(bottom);
    // Dialog buttons are auto-default in Qt, so Enter could press whichever has the focus. The
    // loop reaches only buttons that already exist, so it has to come after the last one is made.
    for (QPushButton* b : findChildren<QPushButton*>())
        b->setAutoDefault(false);
    saveButton_->setDefault(true);

    connect(add_, &QPushButton::clicked, this, [this] { addChannel(kind_->currentText()); });
    connect(remove_, &QPushButton::clicked, this, [this] { removeChannel(); });
    connect(test_, &QPushButton::clicked, this, [this] { testChannel(); });
    connect(saveButton_, &QPushButton::clicked, this, [this] {
        if (save()) accept();
    });
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
    connect(list_, &QTreeWidget::currentItemChanged, this, [this] { selected(); });
    // Fires on each change of the text, including the setPlainText in selected; filling_ holds
    // that one back, as it shows masked values and is no edit.
    connect(edit_, &QPlainTextEdit::textChanged, this, [this] {
        if (!filling_) takeEdit();
    });
    resize(640, 560);
    ChangeLang();
    // Comes after the connections, because load selects the first row and relies on
    // currentItemChanged to run selected and fill the editor.
    load();
}

TFormNotify::~TFormNotify() = default;

void TFormNotify::ChangeLang() {
    InitComponentLang(this);
    summary_->setSpecialValueText(msg("FormNotify.off"));
    layout()->activate();  // the new captions' widths at once, not at the next event
    // The rows contain translated text too, the caption for default events, so they are rebuilt in
    // the new language.
    showChannels();
}

// Replaces whatever is in the window with the stored settings. A channel list that does not parse
// as a JSON array becomes an empty one.
void TFormNotify::load() {
    channels_ =
        QJsonDocument::fromJson(readConfigItem(QStringLiteral("notifyChannels")).value.toUtf8())
            .array();
    bool ok = false;
    const int hour = readConfigItem(QStringLiteral("notifySummaryHour")).value.toInt(&ok);
    // An empty or non-numeric setting gives -1, which is off; save stores off as an empty string,
    // so the two agree. The spin box clamps numbers outside its range, so 30 would show as 23.
    summary_->setValue(ok ? hour : -1);
    quiet_->setText(readConfigItem(QStringLiteral("notifyQuietHours")).value);
    heartbeat_->setText(readConfigItem(QStringLiteral("notifyHeartbeatUrl")).value);
    const int minutes = readConfigItem(QStringLiteral("notifyHeartbeatMinutes")).value.toInt(&ok);
    minutes_->setValue(ok && minutes > 0 ? minutes : 5);
    // Cleared before the redraw so that showChannels does not reselect a row of the previous list.
    // The first row is then selected with filling_ off, which lets selected set current_ to 0.
    current_ = -1;
    result_->clear();
    showChannels();
    if (!channels_.isEmpty()) list_->setCurrentItem(list_->topLevelItem(0));
}

// Rebuilds the rows from channels_ and reselects the current one without touching the editor: with
// filling_ on, selected returns at once. This is what lets takeEdit call it during typing without
// resetting the text and cursor.
void TFormNotify::showChannels() {
    const int keep = current_;
    filling_ = true;
    list_->clear();
    for (qsizetype i = 0; i < channels_.size(); ++i) {
        const QJsonObject o = channels_[i].toObject();
        const QString kind = o.value(QStringLiteral("kind")).toString();
        QString name = o.value(QStringLiteral("name")).toString();
        // A channel without a name is shown by kind and position: a nameless ntfy channel in the
        // second row appears as "ntfy-2". The name is for display only and is not put into
        // channels_.
        if (name.isEmpty()) name = QStringLiteral("%1-%2").arg(kind).arg(i + 1);
        QStringList events;
        for (const QJsonValue& e : o.value(QStringLiteral("events")).toArray())
            events << e.toString();
        new QTreeWidgetItem(list_, {name, kind,
                                    events.isEmpty() ? msg("FormNotify.defaultEvents")
                                                     : events.join(QStringLiteral(", "))});
    }
    if (keep >= 0 && keep < list_->topLevelItemCount())
        list_->setCurrentItem(list_->topLevelItem(keep));
    filling_ = false;
    remove_->setEnabled(current_ >= 0);
    test_->setEnabled(current_ >= 0);
}

// Follows the list's current row: sets current_ and shows that channel, masked, in the editor.
// With no current row, current_ becomes -1 and the editor is emptied.
void TFormNotify::selected() {
    if (filling_) return;
    current_ = list_->currentItem() ? list_->indexOfTopLevelItem(list_->currentItem()) : -1;
    filling_ = true;
    edit_->setPlainText(
        current_ < 0 ? QString()
                     : QString::fromUtf8(QJsonDocument(masked(channels_[current_].toObject()))
                                             .toJson(QJsonDocument::Indented)));
    filling_ = false;
    remove_->setEnabled(current_ >= 0);
    test_->setEnabled(current_ >= 0);
}

QJsonObject TFormNotify::unmasked(QJsonObject edited, const QJsonObject& before) const {
    // A secret that still reads as the mask takes its value from the stored channel; other text is
    // kept as the new value. If the stored channel has no such key, value() is undefined and
    // insert then removes the key instead of storing the mask.
    for (const QString& key : secretKeys(edited.value(QStringLiteral("kind")).toString()))
        if (edited.value(key).toString() == kMask) edited.insert(key, before.value(key));
    return edited;
}

// Parses the editor into the current channel. Text that is not a JSON object shows an error and
// returns false, and the channel keeps what was last parsed. With no channel selected there is
// nothing to take, which counts as success, so adding to or saving an empty list goes ahead.
bool TFormNotify::takeEdit() {
    if (current_ < 0 || current_ >= channels_.size()) return true;
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(edit_->toPlainText().toUtf8(), &err);
    if (!doc.isObject()) {
        showResult(IdResF(QStringLiteral("FormNotify.badJson"), {err.errorString()}), true);
        return false;
    }
    channels_[current_] = unmasked(doc.object(), channels_[current_].toObject());
    result_->clear();
    // The list shows the edit's name, kind and events.
    const int keep = current_;
    showChannels();
    current_ = keep;
    return true;
}

void TFormNotify::addChannel(const QString& kind) {
    // Adding moves the editor to the new channel, so text that does not parse stops it here rather
    // than being overwritten.
    if (!takeEdit()) return;
    channels_.append(templateOf(kind));
    current_ = int(channels_.size()) - 1;
    showChannels();
    list_->setCurrentItem(list_->topLevelItem(current_));
    // Called directly because showChannels has already made this row current while filling_ was
    // on, so setCurrentItem changes nothing and sends no signal.
    selected();
    edit_->setFocus();
}

void TFormNotify::removeChannel() {
    if (current_ < 0 || current_ >= channels_.size()) return;
    channels_.removeAt(current_);
    // Keeps the index within the shorter list. Removing row 2 of three gives min(2, 1) = 1, the
    // new last row; removing the only row gives min(0, -1) = -1, no selection, and selected then
    // empties the editor.
    current_ = std::min(current_, int(channels_.size()) - 1);
    showChannels();
    selected();
}

void TFormNotify::showResult(const QString& text, bool bad) {
    result_->setText(text);
    result_->setStyleSheet(bad ? QStringLiteral("color: #b00000") : QString());
}

// Tries the channel as it now stands in the editor, saved or not, with the real secrets from
// channels_.
void TFormNotify::testChannel() {
    if (!takeEdit() || current_ < 0) return;
    // The parser takes a whole list, so the one channel is wrapped in an array; front() below
    // relies on getting an entry back for it.
    auto [parsed, err] = parseNotifyChannels(
        QString::fromUtf8(QJsonDocument(QJsonArray{channels_[current_]}).toJson()));
    if (err) {
        showResult(err.text(), true);
        return;
    }
    test_->setEnabled(false);
    showResult(msg("FormNotify.testing"), false);
    const NotifyMessage m = notifyTestMessage(QSysInfo::machineHostName());
    // The server's answer takes its time: not on the interface thread.
    const NotifyChannel channel = parsed.front();
    std::weak_ptr<int> alive = alive_;
    // Channel and message are captured by value, so the delivery works on its own copies and not
    // on fields the interface thread may change meanwhile.
    std::thread([this, channel, m, alive] {
        QString answer;
        const Error sent = deliverNotification(channel, m, &answer);
        const QString text =
            sent ? IdResF(QStringLiteral("notify.testFailed"), {channel.name, sent.text()})
                 : IdResF(QStringLiteral("notify.testSent"), {channel.name, answer});
        if (alive.expired()) return;
        QMetaObject::invokeMethod(
            this,
            [this, text, bad = bool(sent), alive] {
                // Checked again because the window may have gone while this call waited in the
                // event queue. The call runs on the window's own thread, where widgets may be
                // touched.
                if (alive.expired()) return;
                showResult(text, bad);
                // The selection may have changed during the wait, so the button follows current_
                // as it is now.
                test_->setEnabled(current_ >= 0);
            },
            Qt::QueuedConnection);
    }).detach();
}

// Checks everything first and writes afterwards, so a refused field leaves the stored settings
// untouched. Returns true only when all were stored, and the Save button closes the dialog only
// then.
bool TFormNotify::save() {
    if (!takeEdit()) return false;
    const QString json =
        channels_.isEmpty()
            ? QString()
            : QString::fromUtf8(QJsonDocument(channels_).toJson(QJsonDocument::Compact));
    if (auto [parsed, err] = parseNotifyChannels(json); err) {
        showResult(err.text(), true);
        return false;
    }
    const QString quiet = quiet_->text().trimmed();
    // Accepts whole hours, with or without ":00": "23-7" and "23:00 - 7:00" match, "23:30-7" does
    // not. The hours are then compared as numbers, so "24-7" is refused as out of range and "07-7"
    // because both ends are the same hour.
    static const QRegularExpression hours(
        QStringLiteral("^(\\d{1,2})(:00)?\\s*-\\s*(\\d{1,2})(:00)?$"));
    if (!quiet.isEmpty()) {
        const QRegularExpressionMatch m = hours.match(quiet);
        if (!m.hasMatch() || m.captured(1).toInt() > 23 || m.captured(3).toInt() > 23 ||
            m.captured(1).toInt() == m.captured(3).toInt()) {
            showResult(IdResF(QStringLiteral("FormNotify.badQuiet"), {quiet}), true);
            quiet_->setFocus();
            return false;
        }
    }
    const QString beat = heartbeat_->text().trimmed();
    const QUrl url(beat);
    // An empty box means no heartbeat. Text without a scheme is refused as well, since its scheme
    // is empty and so neither http nor https.
    if (!beat.isEmpty() && (!url.isValid() || (url.scheme() != QLatin1String("http") &&
                                               url.scheme() != QLatin1String("https")))) {
        showResult(IdResF(QStringLiteral("FormNotify.badHeartbeat"), {beat}), true);
        heartbeat_->setFocus();
        return false;
    }
    // std::pair deduces const char* for each key whatever its length, giving the entries the one
    // type the list needs. They are written in this order, and a failure stops the loop with the
    // earlier ones already stored.
    for (const auto& [key, value] :
         {std::pair{"notifyChannels", json},
          std::pair{"notifySummaryHour",
                    summary_->value() < 0 ? QString() : QString::number(summary_->value())},
          std::pair{"notifyQuietHours", quiet}, std::pair{"notifyHeartbeatUrl", beat},
          std::pair{"notifyHeartbeatMinutes", QString::number(minutes_->value())}})
        if (const Error err = saveConfigItem(QString::fromLatin1(key), value)) {
            showResult(err.text(), true);
            return false;
        }
    showResult(msg("FormNotify.saved"), false);
    // Runs only after every item has been stored, so a handler that reads the settings again finds
    // the new values.
    if (onSaved) onSaved();
    return true;
}

}  // namespace pw::gui
