// The tests' view into the main window: what a user sees through its
// controls is asserted on those; this reaches the state behind them.
#pragma once

#include "app/korvanadlg.h"
#include "app/windowhosts.h"
#include "app/worker.h"
#include "appcore/watch.h"

#include <QAction>
#include <QMenu>

class KorvanaDlgProbe {
  public:
    explicit KorvanaDlgProbe(CKorvanaDlg& window) : w_(window) {}
    bool workerRunning() const { return w_.m_worker->running(); }
    DeviceLink* link() const { return w_.link(); }
    SimDevice* simulator() const { return w_.m_pSim; }
    SimDisk* simulatedDisk() const { return w_.m_pSimDisk; }
    const StatusView& statusView() const { return w_.m_watch->status().view(); }
    CTextProgressCtrl* progressBar() const { return w_.m_pProgress; }
    CDialogProvince* provinceDialog() const { return w_.m_pProvinceDlg; }
    CConfigDialog* configDialog() const { return w_.m_pConfigDlg; }
    const VersionInfo& versionInfo() const { return w_.m_version.info(); }
    bool fetchingInfo() const { return w_.m_bFetchingInfo; }
    // The settings button's handler, run as a click would.
    void OnSetting() { w_.OnSetting(); }
    // The update's host, as the worker calls it (on the window's thread the
    // messages are handled at once).
    UpdateHost& updateHost() { return *w_.m_updateHost; }
    // Triggers the context menu's item `text` as a click on it would; false
    // when the menu has no such item.
    bool triggerMenu(const QString& text) {
        QMenu menu(&w_);
        w_.fillMenu(&menu);
        for (QAction* a : menu.findChildren<QAction*>())
            if (a->text() == text) {
                a->trigger();
                return true;
            }
        return false;
    }
    // Whether the context menu's item `text` is there and enabled.
    bool menuEnabled(const QString& text) {
        QMenu menu(&w_);
        w_.fillMenu(&menu);
        for (QAction* a : menu.findChildren<QAction*>())
            if (a->text() == text)
                return a->isEnabled();
        return false;
    }
    // Whether the context menu's item `text` is there and checked.
    bool menuChecked(const QString& text) {
        QMenu menu(&w_);
        w_.fillMenu(&menu);
        for (QAction* a : menu.findChildren<QAction*>())
            if (a->text() == text)
                return a->isChecked();
        return false;
    }

  private:
    CKorvanaDlg& w_;
};

inline KorvanaDlgProbe windowProbe(CKorvanaDlg& window) {
    return KorvanaDlgProbe(window);
}
