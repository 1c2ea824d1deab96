// The main window: banner, status line, progress bar and the open, update,
// settings and close buttons. It owns the device link, follows arrivals and
// removals through the application core's device status, and runs the
// update workflow on a worker thread as that workflow's host.
//
// Every handler runs on the window's thread. The worker, the timer service
// and the device-notification thread reach the window only through its
// messages (app/messages.h): the worker's host calls are sent messages that
// block it until the window has handled them.
#pragma once

// The core's headers come before any of Qt's, whose keywords (slots) they use as names.
#include "appcore/fetch.h"
#include "appcore/session.h"
#include "appcore/settings.h"
#include "appcore/status.h"
#include "appcore/update.h"
#include "appcore/versioncheck.h"

#include "app/messages.h"
#include "widgets/dialogunits.h"
#include "widgets/uiseam.h"

#include <QDialog>
#include <QString>

#include <atomic>
#include <memory>
#include <string>

class QGroupBox;
class QLabel;
class QMenu;
class QPushButton;
class CTextProgressCtrl;
class CConfigDialog;
class CDialogProvince;
class CWorker;
class DeviceWatch;
class KorvanaDlgProbe;
struct TrustJob;
class WindowUpdateHost;
class WindowWatchHost;
struct SimDisk;

struct KorvanaOptions {
    SessionOptions session; // simulate, profile, faults, device path
    QString package;        // taken as if dropped
};

class CKorvanaDlg : public QDialog {
    Q_OBJECT

  public:
    // `seam` (optional) replaces the message boxes and file dialogs; the
    // window does not own it.
    explicit CKorvanaDlg(const KorvanaOptions& options, UiSeam* seam = nullptr,
                         QWidget* parent = nullptr);
    ~CKorvanaDlg() override;

    // The single-instance requests of another process.
    void bringToFront();
    void runCommand(int command); // 10000 dump, 10001 server data
    void takePackage(const QString& path);
    void runAbout() { OnAbout(); }

    // The simulator menu's actions.
    void simulateUnplug();
    void simulatePlug();
    void simulateDiskForm();

  public:
    // Escape: closes as the close button does (asking during a write).
    void reject() override;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    friend class KorvanaDlgProbe; // the tests' view of the window
    friend class WindowUpdateHost;
    friend class WindowWatchHost;

    void OnInitDialog();
    void RefreshDeviceStatus();
    void OnUpdate();
    void OnOpen();
    void OnSetting(); // the settings button (command 1000)
    QString chooseOutput(const QString& filters);
    void OnDumpInfo();
    void OnReadServer();
    void OnAbout();
    // The trust items of the context menu (app/korvanadlg_trust.cpp): read
    // back against the chosen package, back up and restore the whole flash,
    // and the history of what was done. Each runs on the worker.
    void OnVerifyPackage();
    void OnBackup();
    void OnRestore();
    void OnHistory();
    // Claims the device for a trust job and starts it on the worker.
    void startTrustJob(std::unique_ptr<TrustJob> job);
    // On the window's thread once the trust job's worker has ended: its box.
    void trustEnded();
    // The device as a trust job needs it: present, read completely (once more
    // after a lost reply). False after saying why in a box.
    bool deviceReadyForTrust();
    intptr_t handleMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);
    // The device status's view: title, buttons and the status line's hint.
    void statusChanged(const StatusView& view);
    // The status line: `text` is the file or the server's verdict; a hint
    // about the device is shown instead while there is one.
    void setStatusLine(const QString& text);
    void showStatusLine();
    // Shrinks the status line's font until its text fits its box.
    void fitStatusLine();
    // The update's final box, with its cause and what the device needs now.
    void showOutcome(const UpdateOutcome& outcome);
    // Older data than the device's: asks, default No. True writes it.
    bool confirmOlder(const UpdatePlan& plan);
    // The context menu's items.
    void fillMenu(QMenu* menu);
    void workerEnded();
    void settingsWritten();
    intptr_t OnSelectProvinces(UpdatePackage* package, uint32_t capacity);
    // The network handlers (window thread).
    void GetVersionInfoUrl();
    void StartVersionCheck();
    void OnVersionInfoDownloaded(int endCode, long value);
    bool IsNewestVersion() const;
    bool onlinePackageKnown() const;
    intptr_t OnDownloadMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);
    void OnDownloadProgress(uintptr_t speed, intptr_t received);
    // The version check's sink, on the downloader's thread.
    static void checkNotify(void* user, const DownloadEvent* event);
    void shutDown();
    DeviceLink* link() const;
    bool devicePresent() const;
    bool box(const QString& text, const QString& caption, UiSeam::Icon icon, bool yesNo = false,
             const QString& informative = QString());

    // Controls, by template id (object names are the ids).
    QLabel* m_pBanner = nullptr;              // 1031
    QGroupBox* m_pFileGroup = nullptr;        // 1012
    QLabel* m_pStatusLine = nullptr;          // 1032
    QPushButton* m_pOpen = nullptr;           // 1006
    QGroupBox* m_pProgressGroup = nullptr;    // 1011
    CTextProgressCtrl* m_pProgress = nullptr; // 1007
    QPushButton* m_pSetting = nullptr;        // 1000
    QPushButton* m_pUpdate = nullptr;         // 1002
    QPushButton* m_pClose = nullptr;          // 1008

    KorvanaOptions m_options;
    UiSeam m_defaultSeam;
    UiSeam* m_pSeam;
    std::atomic<bool> m_bClosing{false};
    bool m_bShutDown = false;
    QString m_strLocalFile;
    QString m_strStatusText;      // the status line's own text (file, server verdict)
    bool m_bKeepSettings = false; // kept across updates; remembered between starts
    bool m_bUpdateJob = false; // the worker writes the flash (an update or a restore): closing asks
    SimDevice* m_pSim = nullptr;
    SimDisk* m_pSimDisk = nullptr; // the simulated device's disk form
    int32_t m_bProvincesChosen = 0;
    int32_t m_aProvinceFlags[ZK_PROVINCE_COUNT] = {};
    std::unique_ptr<WindowMessages> m_messages;
    // Following the device: its link and status (window thread).
    std::unique_ptr<WindowWatchHost> m_watchHost;
    std::unique_ptr<DeviceWatch> m_watch;
    // The update and settings jobs: the worker thread and the update's host on it.
    std::unique_ptr<CWorker> m_worker;
    std::unique_ptr<WindowUpdateHost> m_updateHost;
    CConfigDialog* m_pConfigDlg = nullptr;     // owned by the window (Qt parent)
    CDialogProvince* m_pProvinceDlg = nullptr; // created once, reused for every selection
    // The settings write-back in flight: its copies and, once done, its result.
    bool m_bSettingsJob = false;
    SettingsSnapshot m_settingsCopy{};
    int m_settingsResult = ZK_SETTINGS_GONE;
    std::string m_settingsCause;
    // The trust job in flight (verify, backup, restore): its input and result.
    std::unique_ptr<TrustJob> m_trust;

    // The network: one downloader for the version check (its own thread) and
    // the package download (the worker's, synchronously); never both at once.
    CHttpDownload m_download;
    std::string m_strInfoUrl;
    bool m_bFetchingInfo = false;
    // The version check's messages still queued after OnUpdate stopped it.
    bool m_bDropCheckMessages = false;
    VersionCheck m_version;
    uint64_t m_nDownloadTotal = 0;
    std::string m_strDownloadError;
    // The worker's: its copy of the package source, its download's error and files.
    PackageSource m_workerSource;
    std::string m_workerDownloadError;
    DownloadFiles m_downloadFiles;
};

// A cause as the boxes show it: the command line's words, as a sentence.
QString Korvana_causeText(const std::string& cause);
