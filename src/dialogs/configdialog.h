// The device settings dialog: radar bands, frequency display, units, time
// zone, screen times and, for the one brand that has it, the mobile data.
//
// It edits copies only: run() takes the caller's snapshot of the device
// (appcore/settings.h), and only OK changes its sector and ServerSetting.
// It never talks to the device; the window writes the result back.
#pragma once

#include "appcore/settings.h"
#include "support/identity.h"

#include <QDialog>

#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class UiSeam;

class CConfigDialog : public QDialog {
    Q_OBJECT

  public:
    // `seam` (not owned) runs the dialog and shows its messages. `brand` is
    // the build's (CLIENT_BRAND); tests and screenshots show another brand's
    // form with it.
    explicit CConfigDialog(UiSeam* seam, QWidget* parent = nullptr,
                           const char* brand = CLIENT_BRAND);

    // Builds the dialog for `snapshot` (borrowed for the run) and runs it
    // modally through the seam. QDialog::Accepted after OK, with the sector
    // and ServerSetting of `snapshot` edited; Rejected leaves them alone.
    int run(SettingsSnapshot* snapshot);

    // The controls, for tests and screenshots.
    QWidget* control(int id) const;
    const std::vector<QCheckBox*>& bandBoxes() const { return m_bands; }

  private:
    void start();
    void onOk();
    void place(QWidget* w, int id, int x, int y, int wd, int ht);

    UiSeam* m_pSeam;
    const char* m_brand;
    SettingsSnapshot* m_snapshot = nullptr;
    SettingsForm m_form;
    std::vector<QCheckBox*> m_bands;   // 100, 101, ...
    QCheckBox* m_pColumn1 = nullptr;   // 1013, hidden: first band column
    QCheckBox* m_pColumn2 = nullptr;   // 1014, hidden: second band column
    QLabel* m_pZoneLabel = nullptr;    // 1026
    QComboBox* m_pZone = nullptr;      // 1055
    QLabel* m_pDayLabel = nullptr;     // 1027
    QLineEdit* m_pDay = nullptr;       // 1028
    QLabel* m_pNightLabel = nullptr;   // 1029
    QLineEdit* m_pNight = nullptr;     // 1030
    QCheckBox* m_pClock12 = nullptr;   // 1033
    QCheckBox* m_pFrequency = nullptr; // 1034
    QCheckBox* m_pMiles = nullptr;     // 1035
    QLabel* m_pCompanyLabel = nullptr; // 1046
    QComboBox* m_pCompany = nullptr;   // 1043
    QLabel* m_pApnLabel = nullptr;     // 1053
    QLineEdit* m_pApn = nullptr;       // 1054
    QLabel* m_pUserLabel = nullptr;    // 1050
    QLineEdit* m_pUser = nullptr;      // 1051
    QLabel* m_pPswLabel = nullptr;     // 1049
    QLineEdit* m_pPsw = nullptr;       // 1052
    QLabel* m_pServerLabel = nullptr;  // 1047
    QLineEdit* m_pServer = nullptr;    // 1044
    QLabel* m_pPortLabel = nullptr;    // 1048
    QLineEdit* m_pPort = nullptr;      // 1045
    QPushButton* m_pOk = nullptr;      // 1
    QPushButton* m_pCancel = nullptr;  // 2
    int m_baseHeight = 0;              // the template's height in pixels
};
