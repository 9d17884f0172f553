#pragma once

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>

#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTreeWidget;

namespace pw::gui {

// The notification settings: the channels (added from a template per kind,
// edited as their JSON entry, removed, tried with "Send test"), the daily
// summary's hour, quiet hours and the heartbeat. Secrets given inline are
// shown masked and kept as they were unless retyped. Save writes the
// settings; `onSaved` puts them to use.
class TFormNotify : public QDialog {
  public:
    explicit TFormNotify(QWidget* parent = nullptr);
    ~TFormNotify() override;

    // Reads the settings afresh.
    void load();
    void ChangeLang();
    // Adds a channel of `kind` from its template and selects it.
    void addChannel(const QString& kind);
    void removeChannel();
    // Sends a test message on the selected channel as edited; the answer
    // (or the error) shows in the result line once it is there.
    void testChannel();
    // Checks and writes the settings; false (with the reason shown) when
    // something cannot be used.
    bool save();
    std::function<void()> onSaved;

    QTreeWidget* channelList() const { return list_; }
    QPlainTextEdit* channelEdit() const { return edit_; }
    QComboBox* kindBox() const { return kind_; }
    QLabel* result() const { return result_; }
    QSpinBox* summaryHour() const { return summary_; }
    QLineEdit* quietHours() const { return quiet_; }
    QLineEdit* heartbeatUrl() const { return heartbeat_; }
    QSpinBox* heartbeatMinutes() const { return minutes_; }

  private:
    void showChannels();
    void selected();
    // The editor's text as the selected channel (masked secrets kept).
    bool takeEdit();
    void showResult(const QString& text, bool bad);
    QJsonObject unmasked(QJsonObject edited, const QJsonObject& before) const;

    QJsonArray channels_;
    int current_ = -1;
    bool filling_ = false;
    QTreeWidget* list_ = nullptr;
    QComboBox* kind_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* remove_ = nullptr;
    QPushButton* test_ = nullptr;
    QPlainTextEdit* edit_ = nullptr;
    QSpinBox* summary_ = nullptr;
    QLineEdit* quiet_ = nullptr;
    QLineEdit* heartbeat_ = nullptr;
    QSpinBox* minutes_ = nullptr;
    QLabel* result_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // a test's answer after a close
};

}  // namespace pw::gui
