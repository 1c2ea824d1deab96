// The province selection dialog: the map of China with one check box per
// province, each labelled with the size of its camera data, over a capacity
// the device can take. It only selects; the update worker merges and writes.
//
// The rules (sizes, capacity, "at least one") are the application core's
// ProvinceSelection; this class draws them and asks through the UiSeam.
#pragma once

#include "appcore/mapimage.h"
#include "appcore/provinces.h"

#include <QDialog>
#include <QImage>

#include <memory>

class QCheckBox;
class QLabel;
class QPushButton;
class UiSeam;
struct UpdatePackage;

class CDialogProvince : public QDialog {
    Q_OBJECT

  public:
    // `seam` (not owned) shows the dialog's message boxes.
    explicit CDialogProvince(UiSeam* seam, QWidget* parent = nullptr);
    ~CDialogProvince() override;

    // Set before each run. The package is borrowed for the run: the worker
    // that owns it waits while the dialog is open.
    UpdatePackage* package = nullptr;
    uint32_t capacity = 0;
    // Results of OK.
    int32_t selected[ZK_PROVINCE_COUNT] = {};
    int32_t confirmed = 0;

    // Prepares a run: unticks every box, decodes the map again and labels
    // the boxes from `package`. Called by the window before it runs the dialog.
    void start();
    // Ends a run whose package is about to go away (the window is closing):
    // forgets the package and rejects.
    void abandon();

    QCheckBox* provinceBox(int index) const { return m_boxes[index]; }
    QLabel* statusLabel() const { return m_pStatus; }
    QPushButton* okButton() const { return m_pOk; }
    QPushButton* clearButton() const { return m_pClear; }
    QCheckBox* nationalBox() const { return m_pNational; }
    bool hasMap() const { return !m_map.isNull(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void onProvinceClicked(int index);
    void onClear();
    void onNational(bool ticked);
    void onOk();
    void refreshStatus();
    // Lays the template out in a font that lets the dialog fit its screen.
    void fitScreen();

    UiSeam* m_pSeam;
    std::unique_ptr<ProvinceSelection> m_selection;
    MapImage m_pixels{};
    QImage m_map;                     // over m_pixels
    QLabel* m_pStatus = nullptr;      // 1039
    QLabel* m_pAdvice = nullptr;      // 1040, hidden
    QCheckBox* m_pNational = nullptr; // 1042, hidden
    QPushButton* m_pClear = nullptr;  // 1056
    QPushButton* m_pOk = nullptr;     // 1
    QCheckBox* m_boxes[ZK_PROVINCE_COUNT] = {};
};
