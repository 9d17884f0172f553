#pragma once

#include "common/error.h"
#include "harvest/server.h"
#include "widgets/task_group.h"

#include <QDialog>
#include <QString>

#include <functional>

namespace Ui {
class FormConfig;
}

class QCheckBox;
class QPushButton;
class QTreeWidgetItem;

namespace pw::gui {

class TFormEditConfig;

// The settings window: data directory, automatic start and update, the
// language, which harvesters are shown and the shared plot directory list.
// Edits reach the settings only through Save, except the language, which
// switches at once.
class TFormConfig : public QDialog {
  public:
    TFormConfig(Server& registry, QWidget* parent);
    ~TFormConfig() override;

    // Opened by a right click on a harvester (not owned).
    TFormEditConfig* editConfig = nullptr;
    // The main window's part of a language switch.
    std::function<void()> onLanguageChanged;
    // The self-update's check (the newer version's text, empty when there is
    // none) and its start; until the self-update is built they report that
    // no update server is configured.
    std::function<Result<QString>()> needUpdate;
    std::function<void()> goUpdate;
    // Whether an offered version text is older than this program: the
    // question then says so.
    std::function<bool(const QString&)> olderRelease = [](const QString&) { return false; };

    // Opens the notification settings (the main window's).
    std::function<void()> openNotifications;
    QPushButton* notificationsButton() const { return notify_; }
    QCheckBox* startAtLoginBox() const { return startAtLogin_; }

    void OnFormShow();
    void OnBtnCheckAllClick();
    void OnBtnUnCheckAllClick();
    // True when the press was handled here (not left to the list view).
    bool OnLVHarvestsMouseDown(Qt::MouseButton button, const QPoint& pos);
    void OnEditDataPathClick();
    void OnBtnSaveClick();
    void OnBtnCheckUpdateClick();
    void OnBtnReadPlotPathClick();
    void OnCBLangChange();

    void initLang();
    void createHarvesterCheckBox();
    void createHarvesterPath(const QStringList& list);
    Result<QStringList> checkHarvesterPath() const;
    QString getCheckStr() const;
    QString setCheckList();

    // Directory picker (tests answer it): the chosen folder, empty for none.
    std::function<QString(const QString& title, const QString& start)> pickDirectory;
    bool tasksIdle() const { return tasks_.idle(); }

    Ui::FormConfig* ui = nullptr;

  protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // Texts in the current language, then the components fitted to them.
    void translate();
    void layoutTexts();
    QString translatedLanguage_;
    HarvesterItemPtr recordOfRow(int row) const;

    Server& server_;
    QPushButton* notify_ = nullptr;
    // The program starts when the user logs in (off until asked; the system's own entry says).
    QCheckBox* startAtLogin_ = nullptr;
    QString checkStr_;
    TaskGroup tasks_;
};

}  // namespace pw::gui
