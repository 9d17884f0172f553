#pragma once

#include "common/error.h"
#include "forkconfig/fork_config.h"
#include "harvest/harvests_info.h"
#include "harvest/server.h"
#include "widgets/task_group.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace Ui {
class FormEditConfig;
}

class QLineEdit;

namespace pw::gui {

// One harvester's configuration: farmer address and port, display order,
// shown or hidden, its own plot directories, and the decompressor settings
// of its config.yaml. Field edits reach the record at once; Save writes them.
class TFormEditConfig : public QDialog {
  public:
    TFormEditConfig(Server& registry, QWidget* parent);
    ~TFormEditConfig() override;

    // The controller being edited; set by the opener before showing.
    std::shared_ptr<HarvestsInfo> harvestsInfo;
    // The main window's farmer-address box of a harvester's tile, or null
    // when the harvester has no tile.
    std::function<QLineEdit*(const QString& fork)> tileAddress;
    // Restarts a started harvester for new settings through the farm (its
    // busy rule holds for everyone); `done` gets the outcome on a task. A
    // refusal comes back at once. Set by the main window.
    std::function<Error(const QString& fork, bool configureFarmer,
                        std::function<void(const Error&)> done)>
        restart;

    // The machine's logical processors, which bound the decompressor
    // settings (tests set their own; 0 restores the machine's count).
    static void setProcessorCount(int count);
    static int processorCount();

    void OnFormShow();
    // The address and port boxes are taken when confirmed (Enter, leaving the
    // box, Save): false, with an information box and the box showing the
    // record's value again, when the text is refused.
    bool OnEditIPExit();
    bool OnEditPortExit();
    void OnEditSortChange();
    void OnTBCheckedChange(bool checked);
    void OnBtnReadPlotPathClick();
    void OnBtnSaveClick();

    void createHarvesterPath(const QStringList& list);
    Result<QStringList> checkHarvestsPath() const;
    struct DecompressorSave {
        Error error;
        bool changed = false;
    };
    DecompressorSave saveDecompressorConfig();

    // True while the client's settings are still being read or a restart runs.
    bool busy() const { return !tasks_.idle(); }

    Ui::FormEditConfig* ui = nullptr;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    // Texts in the current language, then the components fitted to them.
    void translate();
    void layoutTexts();
    QString translatedLanguage_;
    void readClient();
    // The toggle's caption, "show" or "hide", fitted to it.
    void setShownCaption(bool shown);
    void finishSave();
    void markUpdate(bool differs);

    // Whether the record's farmer differs from the one the client's file
    // names (or, when the file could not be read, from the one at opening).
    bool farmerChanged() const;

    Server& server_;
    TaskGroup tasks_;
    bool filling_ = false;
    std::optional<FarmerPeer> clientFarmer_;
    FarmerPeer openedFarmer_;
};

}  // namespace pw::gui
