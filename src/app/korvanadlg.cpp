#include "app/korvanadlg.h"

#include "app/trustjob.h"
#include "app/windowhosts.h"
#include "app/worker.h"
#include "appcore/client.h"
#include "appcore/devicefiles.h"
#include "appcore/watch.h"
#include "dialogs/configdialog.h"
#include "dialogs/provincedialog.h"
#include "net/url.h"
#include "support/log.h"
#include "support/str.h"
#include "widgets/textprogress.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#define ZK_DLG_LOG(...) ZK_Log_print("KorvanaDlg", __LINE__, __func__, __VA_ARGS__)

namespace {

// The dialog template's font: "MS Shell Dlg" 9 becomes the desktop's sans at 9 pt.
QFont templateFont() {
    QFont font = QApplication::font();
    font.setPointSize(9);
    return font;
}

QIcon resourceIcon(const char* path, QStyle::StandardPixmap fallback, const QWidget* w) {
    QIcon icon(path);
    if (icon.availableSizes().isEmpty())
        icon = w->style()->standardIcon(fallback);
    return icon;
}

// The banner: our picture when the resources carry it, else a plain gradient.
QPixmap bannerPixmap(const QSize& size) {
    QPixmap picture(":/banner.png");
    if (!picture.isNull())
        return picture;
    QPixmap drawn(size);
    QPainter p(&drawn);
    QLinearGradient g(0, 0, size.width(), size.height());
    g.setColorAt(0, QColor(12, 40, 84));
    g.setColorAt(1, QColor(40, 120, 190));
    p.fillRect(drawn.rect(), g);
    return drawn;
}

// The dates of an older-data question: "2024-05-20".
QString dayText(const RegionDate& d) {
    return d.year ? QString::asprintf("%04u-%02u-%02u", (unsigned)d.year, (unsigned)d.month,
                                      (unsigned)d.day)
                  : QStringLiteral("-");
}

constexpr char kSettingsKeep[] = "update/keepSettings";

QSettings windowSettings() {
    return QSettings(QSettings::IniFormat, QSettings::UserScope, "korvana", "korvana");
}

} // namespace

QString Korvana_causeText(const std::string& cause) {
    if (cause.empty())
        return {};
    QString text = QString::fromStdString(cause);
    text[0] = text[0].toUpper();
    if (!text.endsWith('.'))
        text += '.';
    return text;
}

// ---------------------------------------------------------------- window

CKorvanaDlg::CKorvanaDlg(const KorvanaOptions& options, UiSeam* seam, QWidget* parent)
    : QDialog(parent), m_options(options), m_pSeam(seam ? seam : &m_defaultSeam) {
    m_messages = std::make_unique<WindowMessages>(
        [this](uint32_t m, uintptr_t w, intptr_t l) { return handleMessage(m, w, l); }, this);
    m_worker = std::make_unique<CWorker>([this] { m_messages->post(MSG_WORKER_ENDED, 0, 0); });
    m_updateHost = std::make_unique<WindowUpdateHost>(*this);
    m_watchHost = std::make_unique<WindowWatchHost>(*this);
    OnInitDialog();
}

CKorvanaDlg::~CKorvanaDlg() {
    shutDown();
}

void CKorvanaDlg::OnInitDialog() {
    QFont font = templateFont();
    setFont(font);
    DialogUnits du(font);
    setObjectName("KORVANA_CLASS");
    setFixedSize(du.x(282), du.y(250));
    setAcceptDrops(true);

    m_pBanner = new QLabel(this);
    m_pBanner->setObjectName("1031");
    m_pBanner->setGeometry(du.rect(0, 0, 282, 134));
    m_pBanner->setScaledContents(true);
    m_pBanner->setPixmap(bannerPixmap(m_pBanner->size()));

    m_pFileGroup = new QGroupBox("Download File", this);
    m_pFileGroup->setObjectName("1012");
    m_pFileGroup->setGeometry(du.rect(0, 136, 282, 36));
    m_pStatusLine = new QLabel(this);
    m_pStatusLine->setObjectName("1032");
    m_pStatusLine->setGeometry(du.rect(12, 148, 210, 18));
    m_pStatusLine->setTextFormat(Qt::PlainText);
    // Two lines fit: a hint or a long path is wrapped rather than cut.
    m_pStatusLine->setWordWrap(true);
    m_pOpen = new QPushButton(this);
    m_pOpen->setObjectName("1006");
    m_pOpen->setGeometry(du.rect(228, 146, 42, 20));

    m_pProgressGroup = new QGroupBox("Downloading Indication", this);
    m_pProgressGroup->setObjectName("1011");
    m_pProgressGroup->setGeometry(du.rect(0, 173, 282, 36));
    m_pProgress = new CTextProgressCtrl(this);
    m_pProgress->setObjectName("1007");
    m_pProgress->setGeometry(du.rect(12, 185, 258, 16));

    m_pSetting = new QPushButton("配置", this);
    m_pSetting->setObjectName("1000");
    m_pSetting->setGeometry(du.rect(3, 215, 84, 28));
    m_pUpdate = new QPushButton("发送", this);
    m_pUpdate->setObjectName("1002");
    m_pUpdate->setGeometry(du.rect(96, 215, 84, 28));
    m_pClose = new QPushButton("关闭", this);
    m_pClose->setObjectName("1008");
    m_pClose->setGeometry(du.rect(194, 215, 84, 28));
    m_pFileGroup->lower();
    m_pProgressGroup->lower();
    m_pBanner->lower();

    connect(m_pOpen, &QPushButton::clicked, this, [this] { OnOpen(); });
    connect(m_pUpdate, &QPushButton::clicked, this, [this] { OnUpdate(); });
    connect(m_pClose, &QPushButton::clicked, this, [this] { close(); });
    connect(m_pSetting, &QPushButton::clicked, this, [this] { OnSetting(); });

    // Icon 128.
    setWindowIcon(resourceIcon(":/icons/korvana-64.png", QStyle::SP_ComputerIcon, this));

    ZK_DLG_LOG("start");
    if (m_options.session.simulate) {
        std::string why;
        m_pSim = ZK_Session_startSimulator(m_options.session, &why);
        if (!m_pSim)
            ZK_DLG_LOG("the simulated device did not start: %s", why.c_str());
    }
    m_pConfigDlg = new CConfigDialog(m_pSeam, this);
    m_pProvinceDlg = new CDialogProvince(m_pSeam, this);

    setWindowTitle(ZK_TEXT_CAPTION);
    m_pFileGroup->setTitle("Update the File");
    m_pProgressGroup->setTitle("Progress");
    m_pOpen->setText("Open");
    m_pOpen->setIcon(resourceIcon(":/icons/open.png", QStyle::SP_DialogOpenButton, this));
    m_pClose->setText("Close");
    m_pClose->setIcon(resourceIcon(":/icons/close.png", QStyle::SP_DialogCloseButton, this));
    m_pSetting->setText("Setting");
    m_pSetting->setIcon(
        resourceIcon(":/icons/settings.png", QStyle::SP_FileDialogDetailedView, this));
    m_pUpdate->setText("Update");
    m_pUpdate->setIcon(resourceIcon(":/icons/update.png", QStyle::SP_ArrowUp, this));
    m_pUpdate->setDefault(true);
    m_pClose->setAutoDefault(false);
    m_bKeepSettings = windowSettings().value(kSettingsKeep, false).toBool();
    m_pSetting->setEnabled(false);
    m_pUpdate->setEnabled(false);

    // Notifications, timers, the link and the first search, as the window's
    // initialisation does them; the simulated device brings its disk form.
    DeviceWatchOptions watch;
    if (m_pSim) {
        m_pSimDisk = ZK_SimDisk_create(m_pSim);
        watch.storage = ZK_SimDisk_storageOps(m_pSimDisk);
    }
    watch.progress = ZK_Update_onWriteProgress;
    watch.progressUser = m_updateHost.get();
    m_watch = std::make_unique<DeviceWatch>(*m_watchHost, watch);
    std::string why;
    if (m_watch->start(&why) == ZK_WATCH_NO_LINK) {
        box("Error", ZK_TEXT_CAPTION, UiSeam::NoIcon);
        QMetaObject::invokeMethod(this, "reject", Qt::QueuedConnection);
        return;
    }
    if (!why.empty())
        ZK_DLG_LOG("%s", why.c_str());
    if (!m_options.package.isEmpty())
        takePackage(m_options.package);
    // The focus rests on Update, or on Open while there is nothing to write.
    (m_pUpdate->isEnabled() ? m_pUpdate : m_pOpen)->setFocus();
}

DeviceLink* CKorvanaDlg::link() const {
    return m_watch ? m_watch->link() : nullptr;
}

bool CKorvanaDlg::devicePresent() const {
    if (!m_watch)
        return false;
    int state = m_watch->status().view().state;
    return (state == ZK_DEVICE_CONNECTED || state == ZK_DEVICE_UNREAD) &&
           ZK_Link_isAttached(link());
}

bool CKorvanaDlg::box(const QString& text, const QString& caption, UiSeam::Icon icon, bool yesNo,
                      const QString& informative) {
    UiSeam::BoxRequest request{text, caption, icon, yesNo, false, informative};
    return m_pSeam->messageBox(this, request);
}

void CKorvanaDlg::setStatusLine(const QString& text) {
    m_strStatusText = text;
    showStatusLine();
}

void CKorvanaDlg::showStatusLine() {
    // What to do about the device comes first; the file or the server's
    // verdict once the device is there.
    QString hint = m_watch ? QString::fromStdString(m_watch->status().view().hint) : QString();
    QString text = hint.isEmpty() ? m_strStatusText : hint;
    // The window works on one device; the others are left to the command line.
    if (int others = m_watch ? m_watch->status().view().others : 0) {
        QString more = others == 1 ? QString("1 other device is attached")
                                   : QString("%1 other devices are attached").arg(others);
        more += ": korvana-cli update --all updates them all.";
        text = text.isEmpty() ? more : text + "   " + more;
    }
    m_pStatusLine->setText(text);
    m_pStatusLine->setToolTip(text);
    fitStatusLine();
}

void CKorvanaDlg::fitStatusLine() {
    // A hint with its cause may need a third line: a smaller font rather than
    // clipped words (the tooltip holds the text too).
    QFont font = this->font();
    const QRect box = m_pStatusLine->contentsRect();
    const QString text = m_pStatusLine->text();
    // In half points, from the template's size down to 6.5 pt.
    for (int halves = (int)(font.pointSizeF() * 2); halves >= 13; --halves) {
        font.setPointSizeF(halves / 2.0);
        QRect need = QFontMetrics(font).boundingRect(QRect(0, 0, box.width(), 100000),
                                                     Qt::TextWordWrap, text);
        if (need.height() <= box.height())
            break;
    }
    m_pStatusLine->setFont(font);
}

void CKorvanaDlg::RefreshDeviceStatus() {
    if (m_watch)
        m_watch->status().refresh();
}

void CKorvanaDlg::statusChanged(const StatusView& view) {
    setWindowTitle(QString::fromStdString(view.title));
    showStatusLine();
    // While the worker runs the buttons are its own.
    if (m_worker->running())
        return;
    bool connected = view.state == ZK_DEVICE_CONNECTED;
    m_pUpdate->setEnabled(view.updateEnabled || (connected && onlinePackageKnown()));
    m_pSetting->setEnabled(view.settingsEnabled);
    if (view.updateEnabled)
        m_pOpen->setEnabled(true);
    if (connected && m_strLocalFile.isEmpty())
        StartVersionCheck();
}

void CKorvanaDlg::takePackage(const QString& path) {
    if (m_worker->running())
        return;
    // Judged now, as a drop is: only an update package this build can write
    // is taken; anything else says why and leaves Update disabled.
    std::string name = path.toLocal8Bit().toStdString();
    std::string cause;
    if (!ZK_Update_isPackageName(name)) {
        cause = name + " is not a .dzk update package";
    } else {
        PackageCheck check;
        if (ZK_Update_checkPackage(name, &check) != ZK_PACKAGE_USABLE)
            cause = check.cause;
        ZK_Package_close(check.package);
    }
    if (!cause.empty()) {
        m_strLocalFile.clear();
        m_watch->status().setHavePackage(false);
        m_pUpdate->setEnabled(false);
        setStatusLine(QString(ZK_TEXT_OPEN_FAILED) + "  " + QString::fromLocal8Bit(cause.c_str()));
        return;
    }
    // A chosen file makes the version check moot: it ends with code 6.
    if (m_bFetchingInfo && !m_download.IsFinished())
        m_download.RequestAbort();
    setStatusLine(path);
    m_strLocalFile = path;
    m_watch->status().setHavePackage(true);
    m_pUpdate->setEnabled(m_watch->status().view().updateEnabled);
}

void CKorvanaDlg::OnOpen() {
    QString path = m_pSeam->openFileName(this, "Update File(*.dzk);;All File(*.*)");
    if (!path.isEmpty())
        takePackage(path);
}

void CKorvanaDlg::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void CKorvanaDlg::dropEvent(QDropEvent* event) {
    // A running update keeps its package: drops are ignored meanwhile.
    if (m_worker->running() || !event->mimeData()->hasUrls())
        return;
    QString path = event->mimeData()->urls().first().toLocalFile();
    if (ZK_Update_isPackageName(path.toLocal8Bit().toStdString()))
        takePackage(path);
    event->acceptProposedAction();
}

void CKorvanaDlg::OnUpdate() {
    if (!devicePresent()) {
        box(ZK_TEXT_NO_HARDWARE, QString(), UiSeam::Error);
        return;
    }
    if (m_worker->running())
        return;
    if (IsNewestVersion() &&
        !box(ZK_VERSION_TEXT_NEWEST, ZK_TEXT_CAPTION, UiSeam::Question, /*yesNo=*/true))
        return;
    if (!m_watch->status().beginWork())
        return;
    if (m_bFetchingInfo) {
        // The worker takes the downloader: the check ends here, and what it
        // still has queued is dropped.
        m_download.Stop();
        m_version.cancel();
        m_bFetchingInfo = false;
        m_bDropCheckMessages = true;
    }
    m_bClosing = false;
    m_updateHost->file = m_strLocalFile.toStdString();
    m_workerSource = ZK_Fetch_source(m_version.info());
    UpdateRunOptions run;
    run.readAgain = true;    // a lost reply is tried once more, never a reason to replug
    run.askWhenOlder = true; // older data than the device's is a question
    run.keepSettings = m_bKeepSettings;
    m_bUpdateJob = true;
    (void)m_worker->start([this, run] {
        // The device as it was before the run; the package as the run opens it.
        HistoryRecord record("korvana", ZK_HISTORY_UPDATE);
        record.device(link(), std::string());
        m_updateHost->record = &record;
        UpdateOutcome outcome = ZK_Update_run(*m_updateHost, run);
        m_updateHost->record = nullptr;
        std::string why;
        if (!outcome.declined &&
            !record.finish({outcome.success, outcome.text, outcome.resultCode, outcome.cause}, -1,
                           &why))
            ZK_Log_print("KorvanaDlg", __LINE__, "OnUpdate", "the history was not written: %s",
                         why.c_str());
    });
}

void CKorvanaDlg::workerEnded() {
    if (!m_worker->running())
        return;
    m_worker->finished();
    m_bUpdateJob = false;
    // The settings' box comes first: the buttons stay off until it is closed.
    if (m_bSettingsJob)
        settingsWritten();
    if (m_trust)
        trustEnded();
    m_watch->status().endWork();
}

// ---------------------------------------------------------------- settings

void CKorvanaDlg::OnSetting() {
    if (m_worker->running())
        return;
    if (!devicePresent()) {
        box(ZK_TEXT_NO_HARDWARE, QString(), UiSeam::Error);
        return;
    }
    // A read that lost a reply is tried once more before anything is decided.
    (void)m_watch->status().readAgain();
    SettingsSnapshot snap;
    std::string text;
    switch (ZK_Settings_precheck(link(), &snap, &text)) {
    case ZK_SETTINGS_READY:
        break;
    case ZK_SETTINGS_ASK_RADAR:
        if (!box(ZK_TEXT_RADAR_UNKNOWN, ZK_TEXT_CAPTION, UiSeam::Question, true))
            return;
        break;
    case ZK_SETTINGS_NO_HARDWARE:
        box(ZK_TEXT_NO_HARDWARE, QString(), UiSeam::Error);
        return;
    case ZK_SETTINGS_NOT_INITIALISED:
        box(QString::fromStdString(text), QString(), UiSeam::Error, false,
            ZK_TEXT_NOT_INITIALISED_HELP);
        return;
    default: // the tool too old, or a read that lost a reply again (its cause)
        box(QString::fromStdString(text), QString(), UiSeam::Error);
        return;
    }
    if (m_pConfigDlg->run(&snap) != QDialog::Accepted)
        return;
    // The device may have left while the dialog was open: then nothing is written.
    if (!devicePresent() || m_worker->running() || !m_watch->status().beginWork())
        return;
    m_settingsCopy = snap;
    m_bSettingsJob = true;
    m_pUpdate->setEnabled(false);
    m_pSetting->setEnabled(false);
    m_pOpen->setEnabled(false);
    // The device's replies take up to a second each: off the window's thread.
    DeviceLink* device = link();
    (void)m_worker->start([this, device] {
        HistoryRecord record("korvana", ZK_HISTORY_SETTINGS_WRITE);
        record.device(device, std::string());
        m_settingsResult = ZK_Settings_writeBack(device, m_settingsCopy.sector,
                                                 &m_settingsCopy.serverSetting, &m_settingsCause);
        const bool ok = m_settingsResult == ZK_SETTINGS_WRITTEN;
        const char* text = ok                                     ? ZK_TEXT_CONFIG_SUCCESS
                           : m_settingsResult == ZK_SETTINGS_GONE ? ZK_TEXT_NO_HARDWARE
                                                                  : ZK_TEXT_CONFIG_FAILED;
        std::string why;
        if (!record.finish({ok, text, m_settingsResult, m_settingsCause}, -1, &why))
            ZK_Log_print("KorvanaDlg", __LINE__, "OnSetting", "the history was not written: %s",
                         why.c_str());
    });
}

void CKorvanaDlg::settingsWritten() {
    m_bSettingsJob = false;
    if (!m_bClosing) {
        if (m_settingsResult == ZK_SETTINGS_WRITTEN)
            box(ZK_TEXT_CONFIG_SUCCESS, ZK_TEXT_CAPTION, UiSeam::Information);
        else if (m_settingsResult != ZK_SETTINGS_GONE)
            box(ZK_TEXT_CONFIG_FAILED, QString(), UiSeam::Error, false,
                Korvana_causeText(m_settingsCause));
        // Gone: the device left meanwhile, and the title already says so.
    }
    m_pOpen->setEnabled(true);
}

void CKorvanaDlg::showOutcome(const UpdateOutcome& outcome) {
    if (!outcome.success && !outcome.wrote) {
        // Nothing reached the flash: the bar says so rather than a full bar.
        m_pProgress->SetPos(0);
        m_pProgress->SetWindowText("Nothing was written to the device.");
    }
    if (outcome.declined)
        return;
    QString informative;
    if (outcome.success) {
        if (outcome.settingsKept == ZK_KEPT_RESTORED)
            informative = "The device's settings were kept.";
        else if (outcome.settingsKept == ZK_KEPT_NOT_RESTORED)
            informative = "The device's settings were not restored: " +
                          QString::fromStdString(outcome.settingsCause) + ".";
        else if (!outcome.settingsCause.empty())
            informative = Korvana_causeText(outcome.settingsCause);
        box(QString::fromStdString(outcome.text), ZK_TEXT_CAPTION, UiSeam::Information, false,
            informative);
        return;
    }
    informative = Korvana_causeText(outcome.cause);
    if (outcome.wrote)
        informative += (informative.isEmpty() ? "" : "\n") + QString(ZK_TEXT_NEEDS_UPDATE);
    box(QString::fromStdString(outcome.text), QString(), UiSeam::Error, false, informative);
}

bool CKorvanaDlg::confirmOlder(const UpdatePlan& plan) {
    QString rows;
    for (const UpdatePlanRow& row : plan.rows)
        if (row.older)
            rows += QString("\n%1: the device has %2, the package %3")
                        .arg(row.region, dayText(row.deviceDate), dayText(row.packageDate));
    UiSeam::BoxRequest request{"The package's data is older than the device's.",
                               ZK_TEXT_CAPTION,
                               UiSeam::Question,
                               true,
                               true,
                               rows.mid(1) + "\n\nWrite the older data anyway?"};
    return m_pSeam->messageBox(this, request);
}

intptr_t CKorvanaDlg::OnSelectProvinces(UpdatePackage* package, uint32_t capacity) {
    m_pProvinceDlg->package = package;
    m_pProvinceDlg->capacity = capacity;
    m_pProvinceDlg->start();
    int result = m_pSeam->execDialog(m_pProvinceDlg);
    m_pProvinceDlg->package = nullptr;
    if (result != QDialog::Accepted || m_bClosing)
        return 1;
    m_bProvincesChosen = m_pProvinceDlg->confirmed;
    std::memcpy(m_aProvinceFlags, m_pProvinceDlg->selected, sizeof m_aProvinceFlags);
    return 0;
}

intptr_t CKorvanaDlg::handleMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    switch (message) {
    case WM_SETTEXT_MSG:
        m_pProgress->SetWindowText(QString::fromUtf8(reinterpret_cast<const char*>(lParam)));
        return 1;
    case PBM_SETRANGE32_MSG:
        m_pProgress->SetRange((int)wParam, (int)lParam);
        return 0;
    case PBM_SETPOS_MSG:
        return m_pProgress->SetPos((int)wParam);
    case MSG_WRITE_PROGRESS:
        m_pProgress->SetPos((int)wParam);
        m_pProgress->SetWindowText(QString::fromUtf8(reinterpret_cast<const char*>(lParam)));
        return 0;
    case MSG_ENABLE_BUTTONS:
        m_pUpdate->setEnabled(wParam != 0);
        m_pSetting->setEnabled(wParam != 0);
        m_pOpen->setEnabled(wParam != 0);
        return 0;
    case MSG_SHOW_RESULT: {
        QString text = QString::fromUtf8(reinterpret_cast<const char*>(lParam));
        if (wParam)
            box(text, ZK_TEXT_CAPTION, UiSeam::Information);
        else
            box(text, QString(), UiSeam::Error);
        return 0;
    }
    case MSG_SHOW_OUTCOME:
        showOutcome(*reinterpret_cast<const UpdateOutcome*>(lParam));
        return 0;
    case MSG_CONFIRM_OLDER:
        return confirmOlder(*reinterpret_cast<const UpdatePlan*>(lParam)) ? 1 : 0;
    case MSG_SELECT_PROVINCES:
        return OnSelectProvinces(reinterpret_cast<UpdatePackage*>(wParam), (uint32_t)lParam);
    case WM_DEVICECHANGE_MSG:
        if (m_watch)
            m_watch->handle(
                {ZK_WATCH_NOTIFICATION, *reinterpret_cast<const ZK_DeviceNotification*>(lParam)});
        return 0;
    case MSG_DELAYED_SEARCH:
        if (m_watch)
            m_watch->handle({ZK_WATCH_DELAYED_SEARCH, {}});
        return 0;
    case MSG_WORKER_ENDED:
        workerEnded();
        return 0;
    case MSG_DOWNLOAD_FINISHED:
    case MSG_DOWNLOAD_STARTED:
    case MSG_DOWNLOAD_PERCENT:
    case MSG_DOWNLOAD_PROGRESS:
        return OnDownloadMessage(message, wParam, lParam);
    case MSG_DOWNLOAD_RESULT:
        m_workerDownloadError = m_strDownloadError;
        m_strDownloadError.clear();
        return m_workerDownloadError.empty() ? 0 : 1;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------- network

void CKorvanaDlg::checkNotify(void* user, const DownloadEvent* e) {
    ZK_Window_postDownloadEvent(static_cast<CKorvanaDlg*>(user)->m_messages.get(), *e);
}

bool CKorvanaDlg::onlinePackageKnown() const {
    return m_version.packageOffered();
}

void CKorvanaDlg::GetVersionInfoUrl() {
    if (!devicePresent())
        return;
    char url[ZK_PATH_TEMP_CAPACITY];
    m_strInfoUrl = ::GetVersionInfoUrl(url, sizeof url) ? url : "";
}

void CKorvanaDlg::StartVersionCheck() {
    GetVersionInfoUrl();
    // One check at a time, and never while the worker has the downloader.
    if (m_strInfoUrl.empty() || m_bFetchingInfo || m_worker->running() || m_bShutDown)
        return;
    setStatusLine(QString::fromUtf8(ZK_VERSION_TEXT_SEARCHING));
    m_bFetchingInfo = true;
    if (!m_version.start(m_download, m_strInfoUrl, DownloadSink{checkNotify, this})) {
        // Nothing started, so no end message will clear the flag.
        m_bFetchingInfo = false;
        setStatusLine(QString::fromStdString(m_version.statusText()));
        m_pOpen->setEnabled(true);
        return;
    }
    m_pOpen->setEnabled(false);
}

void CKorvanaDlg::OnVersionInfoDownloaded(int endCode, long value) {
    m_bFetchingInfo = false;
    DownloadEvent finished;
    finished.kind = ZK_DOWNLOAD_EVENT_FINISHED;
    finished.code = endCode;
    finished.error = value;
    m_version.feed(finished);
    // Aborted for a chosen file, whose path the line now shows.
    if (m_version.state() == ZK_VERSION_CHECK_ABORTED)
        return;
    if (m_version.state() != ZK_VERSION_CHECK_PARSED)
        ZK_DLG_LOG("version check of %s: %s", ZK_Url_mask(m_strInfoUrl).c_str(),
                   m_version.cause().c_str());
    // Empty after a list: the search is over and nothing is offered.
    setStatusLine(QString::fromStdString(m_version.statusText()));
    if (m_version.state() == ZK_VERSION_CHECK_PARSED && devicePresent() && !m_worker->running())
        m_pUpdate->setEnabled(m_watch->status().view().updateEnabled || onlinePackageKnown());
}

bool CKorvanaDlg::IsNewestVersion() const {
    uint32_t device = link() ? ZK_Version_deviceValue(&link()->info.gpsDate) : 0;
    return m_version.newestOnDevice(device, !m_strLocalFile.isEmpty());
}

intptr_t CKorvanaDlg::OnDownloadMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (m_bDropCheckMessages) {
        if (message == MSG_DOWNLOAD_FINISHED)
            m_bDropCheckMessages = false;
        return 0;
    }
    switch (message) {
    case MSG_DOWNLOAD_FINISHED:
        if (m_bFetchingInfo) {
            m_download.Stop();
            m_pOpen->setEnabled(true);
            OnVersionInfoDownloaded((int)wParam, (long)lParam);
            return 0;
        }
        // The package's transfer ran on the worker's thread, which still
        // owns the downloader and the buttons.
        if (wParam == ZK_DOWNLOAD_OK) {
            OnDownloadProgress(0, (intptr_t)m_nDownloadTotal);
        } else if (wParam != ZK_DOWNLOAD_ABORTED) {
            m_strDownloadError = ZK_TEXT_DOWNLOAD_FAILED;
            m_pProgress->SetWindowText(ZK_TEXT_DOWNLOAD_FAILED);
        }
        return 0;
    case MSG_DOWNLOAD_STARTED:
        m_nDownloadTotal = wParam;
        m_pProgress->SetRange(0, (int)std::min<uint64_t>(wParam, INT32_MAX));
        m_pProgress->SetPos(0);
        return 0;
    case MSG_DOWNLOAD_PROGRESS:
        OnDownloadProgress(wParam, lParam);
        return 0;
    default: // MSG_DOWNLOAD_PERCENT: the progress messages carry what is shown
        return 0;
    }
}

void CKorvanaDlg::OnDownloadProgress(uintptr_t speed, intptr_t received) {
    if (m_bFetchingInfo)
        return;
    uint64_t bytes = received > 0 ? (uint64_t)received : 0;
    m_pProgress->SetPos((int)std::min<uint64_t>(bytes, INT32_MAX));
    // The message carries KB/s x 100000; the text wants bytes per second.
    double rate = (double)speed * 1024.0 / 100000.0;
    m_pProgress->SetWindowText(
        QString::fromStdString(ZK_Fetch_progressText(rate, bytes, m_nDownloadTotal)));
}

// ---------------------------------------------------------------- commands

void CKorvanaDlg::bringToFront() {
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
}

void CKorvanaDlg::runCommand(int command) {
    if (command == 10000)
        OnDumpInfo();
    else if (command == 10001)
        OnReadServer();
}

void CKorvanaDlg::OnAbout() {
    m_pSeam->about(this, "关于 Korvana", "Korvana，2.0 版", "确定");
}

// The device commands' common start: nothing while the worker owns the link,
// the no-device box, then the save dialog. The chosen path, or empty.
QString CKorvanaDlg::chooseOutput(const QString& filters) {
    if (m_worker->running())
        return {};
    if (!devicePresent()) {
        box(ZK_TEXT_NO_HARDWARE, QString(), UiSeam::Error);
        return {};
    }
    return m_pSeam->saveFileName(this, filters, "file");
}

void CKorvanaDlg::OnDumpInfo() {
    QString path = chooseOutput("txt File(*.txt);;All File(*.*)");
    if (path.isEmpty())
        return;
    std::string cause;
    if (ZK_DeviceFiles_dumpInfo(link(), path.toLocal8Bit().toStdString(), &cause) ==
        ZK_DEVICEFILE_OK)
        box(ZK_TEXT_WRITE_OK, QString(), UiSeam::Error);
    else
        box(ZK_TEXT_WRITE_ERROR, QString(), UiSeam::Error, false, Korvana_causeText(cause));
}

void CKorvanaDlg::OnReadServer() {
    QString path = chooseOutput("bin File(*.bin);;All File(*.*)");
    if (path.isEmpty())
        return;
    std::string cause;
    if (ZK_DeviceFiles_readServer(link(), path.toLocal8Bit().toStdString(), &cause) ==
        ZK_DEVICEFILE_OK)
        box(ZK_TEXT_WRITE_OK, "Tips", UiSeam::NoIcon);
    else
        box(ZK_TEXT_WRITE_ERROR, QString(), UiSeam::Error, false, Korvana_causeText(cause));
}

void CKorvanaDlg::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    fillMenu(&menu);
    menu.exec(event->globalPos());
}

void CKorvanaDlg::fillMenu(QMenu* menu) {
    QMenu& m = *menu;
    char label[64];
    ZK_Str_format(label, sizeof label, "%.4sVersion%d", CLIENT_TAG, TOOL_VERSION);
    m.addAction(QString::fromUtf8(label)); // tells the version; does nothing
    m.addAction("About Korvana...", this, [this] { OnAbout(); });
    m.addSeparator();
    QAction* keep = m.addAction("Keep the device's settings");
    keep->setCheckable(true);
    keep->setChecked(m_bKeepSettings);
    connect(keep, &QAction::toggled, this, [this](bool on) {
        m_bKeepSettings = on;
        windowSettings().setValue(kSettingsKeep, on);
    });
    m.addSeparator();
    QAction* dump = m.addAction("Save device information...", this, [this] { runCommand(10000); });
    QAction* server = m.addAction("Save server data...", this, [this] { runCommand(10001); });
    dump->setEnabled(!m_worker->running());
    server->setEnabled(!m_worker->running());
    m.addSeparator();
    const bool idle = !m_worker->running();
    m.addAction("Verify against the package", this, [this] {
         OnVerifyPackage();
     })->setEnabled(idle && !m_strLocalFile.isEmpty());
    m.addAction("Back up the device…", this, [this] { OnBackup(); })->setEnabled(idle);
    m.addAction("Restore a backup…", this, [this] { OnRestore(); })->setEnabled(idle);
    m.addAction("History…", this, [this] { OnHistory(); });
    if (m_pSim) {
        QMenu* simMenu = m.addMenu("Simulated device");
        bool plugged = ZK_Sim_isPlugged(m_pSim);
        simMenu->addAction("Unplug", this, [this] { simulateUnplug(); })->setEnabled(plugged);
        simMenu->addAction("Plug in", this, [this] { simulatePlug(); })->setEnabled(!plugged);
        simMenu->addAction("Switch to the disk form", this, [this] { simulateDiskForm(); })
            ->setEnabled(plugged);
    }
}

void CKorvanaDlg::simulateUnplug() {
    if (m_pSim)
        ZK_Sim_unplug(m_pSim);
}

void CKorvanaDlg::simulatePlug() {
    if (m_pSim)
        ZK_Sim_plug(m_pSim);
}

void CKorvanaDlg::simulateDiskForm() {
    // The disk form shows up as a new volume.
    ZK_SimDisk_show(m_pSimDisk);
}

// ---------------------------------------------------------------- closing

void CKorvanaDlg::closeEvent(QCloseEvent* event) {
    // A close during a write stops it between commands; never without asking.
    if (m_bUpdateJob && m_worker->running() && !m_bShutDown) {
        UiSeam::BoxRequest request{
            "The device is being written. Closing now stops after the current command and "
            "leaves the device needing a new update. Close anyway?",
            ZK_TEXT_CAPTION,
            UiSeam::Question,
            true,
            true,
            QString()};
        if (!m_pSeam->messageBox(this, request)) {
            event->ignore();
            return;
        }
    }
    shutDown();
    QDialog::closeEvent(event);
}

void CKorvanaDlg::reject() {
    // Escape closes the window the same way as its close button does.
    close();
}

void CKorvanaDlg::keyPressEvent(QKeyEvent* event) {
    // Enter is Update's, and only while it can run; it never ends the window.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (m_pUpdate->isEnabled() && (!focusWidget() || focusWidget() == m_pUpdate))
            m_pUpdate->click();
        else if (auto* button = qobject_cast<QPushButton*>(focusWidget());
                 button && button != m_pClose && button->isEnabled())
            button->click();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CKorvanaDlg::shutDown() {
    if (m_bShutDown)
        return;
    m_bShutDown = true;
    m_bClosing = true;
    // The worker's package goes away once its request is answered below.
    if (m_pProvinceDlg)
        m_pProvinceDlg->abandon();
    // A worker blocked in a sent message gets its answer now, and no command
    // after its current one reaches the device.
    m_messages->beginClosing();
    if (DeviceLink* device = link(); device && device->channel)
        device->channel->cancelled.store(1);
    // A package download on the worker ends now, and none starts after.
    m_download.Cancel();
    if (!m_worker->shutDown(5000)) {
        // It cannot be stopped safely and uses this window: end the process.
        ZK_DLG_LOG("the update worker did not end within 5000 ms");
        std::_Exit(1);
    }
    // A trust job stopped by the close still leaves its history entry.
    if (m_trust)
        trustEnded();
    m_download.Stop();
    m_version.cancel();
    // Timers, notifications, then the link.
    if (m_watch)
        m_watch->stop();
    m_watch.reset();
    ZK_SimDisk_destroy(m_pSimDisk);
    m_pSimDisk = nullptr;
    std::string why;
    if (!ZK_Sim_destroy(m_pSim, &why))
        ZK_DLG_LOG("%s", why.c_str());
    m_pSim = nullptr;
}
