// The window's trust items: verify against the chosen package, back up and
// restore the whole flash, and the history. The decisions are the core's
// (appcore/verify.h, backup.h, restore.h, history.h); here they are asked
// for, run on the worker and shown.
#include "app/korvanadlg.h"

#include "app/trustjob.h"
#include "app/windowhosts.h"
#include "app/worker.h"
#include "appcore/texts.h"
#include "appcore/watch.h"
#include "dialogs/historydialog.h"
#include "package/package.h"
#include "support/log.h"
#include "widgets/textprogress.h"

#include <QDateTime>
#include <QFileInfo>
#include <QPushButton>

#include <memory>

#define ZK_TRUST_LOG(...) ZK_Log_print("KorvanaDlg", __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr char kBackupFilters[] = "Korvana backup(*.kbak);;All File(*.*)";

QString sizeText(uint64_t bytes) {
    if (bytes >= 1024 * 1024)
        return QString("%1 MiB").arg(bytes / (1024.0 * 1024.0), 0, 'g', 3);
    if (bytes >= 1024)
        return QString("%1 KiB").arg(bytes / 1024.0, 0, 'g', 3);
    return QString("%1 B").arg(bytes);
}

QString expectedText(uint64_t ms) {
    if (ms == 0)
        return "unknown";
    uint64_t s = (ms + 999) / 1000;
    return s < 60 ? QString("about %1 s").arg(s)
                  : QString("about %1 min %2 s").arg(s / 60).arg(s % 60);
}

// One line per region read back: equal, or where it first differs and how much.
QString verifyRows(const VerifyReport& report) {
    QStringList lines;
    for (const VerifyRow& row : report.rows) {
        QString head = QString("%1 at 0x%2 (%3): ")
                           .arg(row.region)
                           .arg(row.address, 6, 16, QChar('0'))
                           .arg(sizeText(row.length));
        lines << head + (row.equal ? QString("equal")
                                   : QString("differs from 0x%1, %2 bytes")
                                         .arg(row.firstDifference, 6, 16, QChar('0'))
                                         .arg(row.differingBytes));
    }
    return lines.join('\n');
}

void finishRecord(TrustJob& job, bool success, const QString& text, int code,
                  const std::string& cause, int64_t durationMs = -1) {
    std::string why;
    if (!job.record.finish({success, text.toStdString(), code, cause}, durationMs, &why))
        ZK_TRUST_LOG("the history was not written: %s", why.c_str());
}

} // namespace

bool CKorvanaDlg::deviceReadyForTrust() {
    if (m_worker->running())
        return false;
    if (!devicePresent()) {
        box(ZK_TEXT_NO_HARDWARE, QString(), UiSeam::Error);
        return false;
    }
    // A read that lost a reply is tried once more; nothing is decided on it.
    (void)m_watch->status().readAgain();
    if (!ZK_Link_infoComplete(link())) {
        char why[160];
        ZK_Link_infoFailureText(link(), why, sizeof why);
        box("The device was not read completely.", QString(), UiSeam::Error, false,
            Korvana_causeText(why));
        return false;
    }
    return true;
}

void CKorvanaDlg::startTrustJob(std::unique_ptr<TrustJob> job) {
    if (!m_watch->status().beginWork())
        return;
    m_pUpdate->setEnabled(false);
    m_pSetting->setEnabled(false);
    m_pOpen->setEnabled(false);
    m_pProgress->SetPos(0);
    job->record.device(link(), std::string());
    m_trust = std::move(job);
    // Closing during a restore asks, as during an update.
    m_bUpdateJob = m_trust->kind == TRUST_RESTORE;
    m_updateHost->progressWord = m_trust->kind == TRUST_RESTORE ? "Restored" : "Read";
    DeviceLink* device = link();
    TrustJob* t = m_trust.get();
    (void)m_worker->start([device, t] {
        switch (t->kind) {
        case TRUST_VERIFY: {
            UpdatePackage* package = ZK_Package_open(t->path.c_str());
            t->record.package(t->path, package);
            if (!package) {
                t->verify.result = ZK_VERIFY_NOT_WRITTEN;
                t->verify.cause = t->path + " is not an update package, or it is damaged";
            } else {
                VerifyRequest request;
                request.provinces = t->withProvinces ? &t->provinces : nullptr;
                (void)ZK_Verify_package(device, package, request, &t->verify);
            }
            ZK_Package_close(package);
            t->result = t->verify.result;
            break;
        }
        case TRUST_BACKUP:
            t->result = ZK_Backup_take(device, t->path, &t->backup);
            break;
        case TRUST_RESTORE:
            t->result = ZK_Restore_run(device, t->image, &t->restore);
            break;
        }
    });
}

void CKorvanaDlg::trustEnded() {
    std::unique_ptr<TrustJob> job = std::move(m_trust);
    m_bUpdateJob = false;
    m_updateHost->progressWord = "Updated";
    m_pOpen->setEnabled(true);
    const bool show = !m_bClosing;
    switch (job->kind) {
    case TRUST_VERIFY: {
        const VerifyReport& r = job->verify;
        bool equal = r.result == ZK_VERIFY_EQUAL;
        QString text = equal ? "The device holds what the package writes."
                       : r.result == ZK_VERIFY_DIFFERS
                           ? "The device does not hold what the package writes."
                           : "The device could not be compared with the package.";
        finishRecord(*job, equal, text, r.result, r.cause, (int64_t)r.durationMs);
        QString rows = verifyRows(r);
        if (!equal && r.result != ZK_VERIFY_DIFFERS)
            rows = Korvana_causeText(r.cause) + (rows.isEmpty() ? "" : "\n" + rows);
        m_pProgress->SetWindowText(equal ? "Verified" : "Not verified");
        if (show)
            box(text, ZK_TEXT_CAPTION, equal ? UiSeam::Information : UiSeam::Error, false, rows);
        break;
    }
    case TRUST_BACKUP: {
        const BackupOutcome& b = job->backup;
        bool ok = b.result == ZK_BACKUP_OK;
        QString text = ok ? "The backup was written." : "The backup could not be taken.";
        finishRecord(*job, ok, text, b.result, b.cause, (int64_t)b.durationMs);
        m_pProgress->SetWindowText(ok ? "Backed up" : "No backup was written");
        if (show)
            box(text, ZK_TEXT_CAPTION, ok ? UiSeam::Information : UiSeam::Error, false,
                ok ? QString("The whole flash (%1) is in %2.\nSHA-256 of the image: %3")
                         .arg(sizeText(b.header.flashSize),
                              QString::fromLocal8Bit(job->path.c_str()),
                              QString::fromStdString(
                                  ZK_Digest_hex(b.header.sha256, ZK_SHA256_BYTES)))
                   : Korvana_causeText(b.cause) + "\nNo file was written.");
        break;
    }
    case TRUST_RESTORE: {
        const RestoreOutcome& r = job->restore;
        bool ok = r.result == ZK_RESTORE_OK;
        QString text = ok        ? "The backup was restored."
                       : r.wrote ? "The backup was not restored."
                                 : "Nothing was written to the device.";
        finishRecord(*job, ok, text, r.result, r.cause);
        QString informative =
            ok ? "The flash reads back as the backup's image." : Korvana_causeText(r.cause);
        if (!ok && r.wrote)
            informative += "\nThe device's flash is not as the backup: restore it again (or "
                           "update the device) before using it.";
        if (!ok && !r.wrote) {
            m_pProgress->SetPos(0);
            m_pProgress->SetWindowText("Nothing was written to the device.");
        }
        if (show)
            box(text, ZK_TEXT_CAPTION, ok ? UiSeam::Information : UiSeam::Error, false,
                informative);
        break;
    }
    }
}

void CKorvanaDlg::OnVerifyPackage() {
    if (m_strLocalFile.isEmpty() || !deviceReadyForTrust())
        return;
    auto job = std::make_unique<TrustJob>(TRUST_VERIFY, ZK_HISTORY_VERIFY);
    job->path = m_strLocalFile.toLocal8Bit().toStdString();
    // When the GPS data did not fit, the device holds the provinces last chosen.
    if (m_bProvincesChosen) {
        for (int i = 0; i < ZK_PROVINCE_COUNT; ++i)
            if (m_aProvinceFlags[i])
                job->provinces.push_back(i);
        job->withProvinces = !job->provinces.empty();
    }
    m_pProgress->SetWindowText("Reading back...");
    startTrustJob(std::move(job));
}

void CKorvanaDlg::OnBackup() {
    if (!deviceReadyForTrust())
        return;
    QString path = m_pSeam->saveFileName(this, kBackupFilters, "kbak");
    if (path.isEmpty() || !deviceReadyForTrust())
        return;
    auto job = std::make_unique<TrustJob>(TRUST_BACKUP, ZK_HISTORY_BACKUP);
    job->path = path.toLocal8Bit().toStdString();
    job->record.file(job->path);
    // The time it will take, before it starts: the bar's text until the read begins.
    double rate = ZK_Update_measureReportMs(link());
    m_pProgress->SetWindowText(
        QString("Backing up %1: %2")
            .arg(sizeText(link()->info.flashSize),
                 expectedText(ZK_Backup_expectedMs(link()->info.flashSize, rate))));
    startTrustJob(std::move(job));
}

void CKorvanaDlg::OnRestore() {
    if (!deviceReadyForTrust())
        return;
    QString path = m_pSeam->openFileName(this, kBackupFilters);
    if (path.isEmpty())
        return;
    auto job = std::make_unique<TrustJob>(TRUST_RESTORE, ZK_HISTORY_RESTORE);
    job->path = path.toLocal8Bit().toStdString();
    job->record.file(job->path);
    // The file is read whole and checked before the device is asked anything.
    std::string why;
    if (!ZK_Backup_load(job->path, &job->image, &why)) {
        box("The backup cannot be used.", QString(), UiSeam::Error, false,
            Korvana_causeText(why) + "\nNothing was written.");
        return;
    }
    if (!deviceReadyForTrust())
        return;
    const BackupHeader& h = job->image.header;
    if (ZK_Restore_check(link()->info, h, &why) != ZK_RESTORE_OK) {
        job->record.device(link(), std::string());
        finishRecord(*job, false, "This backup does not fit this device.", ZK_RESTORE_OTHER_DEVICE,
                     why);
        box("This backup does not fit this device.", QString(), UiSeam::Error, false,
            Korvana_causeText(why) + "\nNothing was written.");
        return;
    }
    double rate = ZK_Update_measureReportMs(link());
    QString taken = QDateTime::fromSecsSinceEpoch(h.time).toString("yyyy-MM-dd HH:mm:ss");
    QString details =
        QString("Taken %1 from a device of %2.\nThe whole flash is written back (the boot "
                "loader last) and read back; what the device holds now is lost, its settings "
                "included.\nExpected time: %3. Do not unplug the device while it is written.")
            .arg(taken,
                 QString::fromStdString(ZK_Restore_deviceText(h.board, h.flashSize, h.layout502)),
                 expectedText(ZK_Restore_expectedMs(h.flashSize, h.layout502, rate)));
    UiSeam::BoxRequest question{"Restore " + QFileInfo(path).fileName() + " onto the device?",
                                ZK_TEXT_CAPTION,
                                UiSeam::Question,
                                true,
                                true,
                                details};
    if (!m_pSeam->messageBox(this, question) || !deviceReadyForTrust())
        return;
    m_pProgress->SetWindowText("Restoring...");
    startTrustJob(std::move(job));
}

void CKorvanaDlg::OnHistory() {
    HistoryRead history;
    std::string why;
    QString error;
    if (!ZK_History_read(&history, &why))
        error = "The history cannot be read: " + QString::fromStdString(why);
    CHistoryDialog dialog(this);
    dialog.setHistory(history, error);
    (void)m_pSeam->execDialog(&dialog);
}
