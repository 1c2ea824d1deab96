// The window's trust items, driven as a user would over the simulator:
// verify against the chosen package, back up the device, restore a backup
// (asked first, refused for another device) and the history's table.
// The core headers come before Qt's, whose keywords (slots) they use as names.
#include "appcore/backup.h"
#include "appcore/history.h"
#include "package/sample.h"
#include "sim.h"

#include "app/korvanadlg.h"
#include "dialogs/historydialog.h"
#include "recordingseam.h"
#include "windowprobe.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QPushButton* button(CKorvanaDlg& w, const char* id) {
    return w.findChild<QPushButton*>(id);
}

QByteArray bytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

const char kVerify[] = "Verify against the package";
const char kBackup[] = "Back up the device…";
const char kRestore[] = "Restore a backup…";
const char kHistory[] = "History…";

} // namespace

class TestWindowTrust : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir dir;
    QString sample;
    int flashes = 0;

    KorvanaOptions device(QString* flash, std::vector<std::string> faults = {},
                          uint32_t flashSize = 0) {
        *flash = dir.filePath(QString("flash-%1.bin").arg(++flashes));
        KorvanaOptions o;
        o.session.simulate = true;
        o.session.simFlashFile = flash->toStdString();
        o.session.simFaults = std::move(faults);
        o.session.simFlashSize = flashSize;
        return o;
    }
    static bool idle(CKorvanaDlg& w) {
        return QTest::qWaitFor([&] { return !windowProbe(w).workerRunning(); }, 120000);
    }
    bool update(CKorvanaDlg& w, RecordingSeam& seam) {
        w.takePackage(sample);
        QMetaObject::invokeMethod(button(w, "1002"), "click");
        return idle(w) && !seam.boxes.isEmpty() && seam.boxes.last().text == "Update Successfully!";
    }
    static std::vector<HistoryEntry> history() {
        HistoryRead read;
        std::string why;
        return ZK_History_read(&read, &why) ? read.entries : std::vector<HistoryEntry>{};
    }

  private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        QStandardPaths::setTestModeEnabled(true);
        qputenv("XDG_RUNTIME_DIR", dir.path().toLocal8Bit());
        qputenv("XDG_STATE_HOME", dir.filePath("state").toLocal8Bit());
        ZK_App_initProcess(nullptr, nullptr);
        sample = dir.filePath("sample.dzk");
        QVERIFY(ZK_Sample_build(sample.toLocal8Bit().constData()));
    }

    // After a clean update every region reads back equal; on a device that
    // stores its writes with a byte flipped the box names where it differs.
    // Both leave a history entry with the package's digest.
    void verifyAgainstThePackage() {
        struct Case {
            std::vector<std::string> faults;
            QString text;
            QString row;
            bool success;
        };
        const Case cases[] = {
            {{}, "The device holds what the package writes.", ": equal", true},
            {{"corrupt-write:0xF3:1"}, // the GPS data, after the main setting
             "The device does not hold what the package writes.",
             "differs from 0x",
             false},
        };
        for (const Case& c : cases) {
            QString flash;
            RecordingSeam seam;
            CKorvanaDlg w(device(&flash, c.faults), &seam);
            QVERIFY(!windowProbe(w).menuEnabled(kVerify)); // no package chosen yet
            QVERIFY(update(w, seam));
            QVERIFY(windowProbe(w).menuEnabled(kVerify));
            seam.boxes.clear();
            QVERIFY(windowProbe(w).triggerMenu(kVerify));
            QVERIFY(windowProbe(w).workerRunning());
            QVERIFY(!button(w, "1002")->isEnabled()); // nothing else meanwhile
            QVERIFY(idle(w));
            QCOMPARE(seam.boxes.size(), 1);
            QCOMPARE(seam.boxes[0].text, c.text);
            QVERIFY2(seam.boxes[0].informative.contains(c.row),
                     qPrintable(seam.boxes[0].informative));
            QVERIFY(seam.boxes[0].informative.contains("gps"));
            QVERIFY(button(w, "1002")->isEnabled());
            std::vector<HistoryEntry> entries = history();
            QVERIFY(!entries.empty());
            const HistoryEntry& last = entries.back();
            QCOMPARE(QString::fromStdString(last.action), QString(ZK_HISTORY_VERIFY));
            QCOMPARE(QString::fromStdString(last.program), QString("korvana"));
            QCOMPARE(last.result.success, c.success);
            QCOMPARE(last.package.sha256.size(), size_t(64));
            QVERIFY(QString::fromStdString(last.device.path).startsWith("sim:"));
            // The window's update before it: the package as the run opened it.
            const HistoryEntry& update = entries[entries.size() - 2];
            QCOMPARE(QString::fromStdString(update.action), QString(ZK_HISTORY_UPDATE));
            QCOMPARE(update.package.sha256, last.package.sha256);
            QVERIFY(!update.package.title.empty());
            QVERIFY(update.result.success);
        }
    }

    // A backup, an update over it, then the backup restored: asked first
    // (No writes nothing), and afterwards the flash is the backup's image.
    void backupThenRestore() {
        QString flash;
        QString file = dir.filePath("device.kbak");
        QByteArray before;
        {
            RecordingSeam seam;
            CKorvanaDlg w(device(&flash), &seam);
            seam.saveAnswer = file;
            QVERIFY(windowProbe(w).triggerMenu(kBackup));
            QVERIFY(idle(w));
            QCOMPARE(seam.boxes.size(), 1);
            QCOMPARE(seam.boxes[0].text, QString("The backup was written."));
            QVERIFY(seam.boxes[0].informative.contains("SHA-256"));
            QVERIFY(update(w, seam));
            w.close();
        }
        BackupImage backup;
        std::string why;
        QVERIFY2(ZK_Backup_load(file.toStdString(), &backup, &why), why.c_str());
        QVERIFY(bytes(flash) !=
                QByteArray((const char*)backup.image.data(), (int)backup.image.size()));
        KorvanaOptions again;
        again.session.simulate = true;
        again.session.simFlashFile = flash.toStdString();
        RecordingSeam seam;
        {
            CKorvanaDlg w(again, &seam);
            seam.openAnswer = file;
            seam.answerYes = false;
            QVERIFY(windowProbe(w).triggerMenu(kRestore));
            QCOMPARE(seam.boxes.size(), 1);
            QCOMPARE(seam.boxes[0].icon, UiSeam::Question);
            QVERIFY(seam.boxes[0].defaultNo);
            QVERIFY(seam.boxes[0].text.startsWith("Restore device.kbak"));
            QVERIFY(seam.boxes[0].informative.contains("Expected time"));
            QVERIFY(!windowProbe(w).workerRunning());

            seam.answerYes = true;
            seam.boxes.clear();
            QVERIFY(windowProbe(w).triggerMenu(kRestore));
            QVERIFY(idle(w));
            QCOMPARE(seam.boxes.size(), 2);
            QCOMPARE(seam.boxes[1].text, QString("The backup was restored."));
            w.close();
        }
        QVERIFY(bytes(flash) ==
                QByteArray((const char*)backup.image.data(), (int)backup.image.size()));
        std::vector<HistoryEntry> entries = history();
        QVERIFY(entries.size() >= 3);
        QCOMPARE(QString::fromStdString(entries.back().action), QString(ZK_HISTORY_RESTORE));
        QVERIFY(entries.back().result.success);
    }

    // A backup of a device with another flash size is refused before any
    // write, naming both; a damaged file is refused before the device is asked.
    void restoreRefusals() {
        QString other;
        QString file = dir.filePath("other.kbak");
        {
            RecordingSeam seam;
            CKorvanaDlg w(device(&other, {}, 4u << 20), &seam);
            seam.saveAnswer = file;
            QVERIFY(windowProbe(w).triggerMenu(kBackup));
            QVERIFY(idle(w));
            QCOMPARE(seam.boxes.last().text, QString("The backup was written."));
        }
        QString damaged = dir.filePath("damaged.kbak");
        QByteArray image = bytes(file);
        image[4096] = char(image[4096] ^ 1);
        QFile out(damaged);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(image) == image.size());
        out.close();

        QString flash;
        RecordingSeam seam;
        CKorvanaDlg w(device(&flash), &seam);
        w.close(); // the flash file as the device starts
        QByteArray start = bytes(flash);
        CKorvanaDlg again(device(&flash), &seam);
        struct Case {
            QString file;
            QString text;
            QString informative;
        } cases[] = {
            {file, "This backup does not fit this device.", "4 MiB"},
            {damaged, "The backup cannot be used.", "SHA-256"},
        };
        for (const Case& c : cases) {
            seam.boxes.clear();
            seam.openAnswer = c.file;
            QVERIFY(windowProbe(again).triggerMenu(kRestore));
            QVERIFY(!windowProbe(again).workerRunning());
            QCOMPARE(seam.boxes.size(), 1);
            QCOMPARE(seam.boxes[0].text, c.text);
            QVERIFY2(seam.boxes[0].informative.contains(c.informative),
                     qPrintable(seam.boxes[0].informative));
            QVERIFY(seam.boxes[0].informative.endsWith("Nothing was written."));
        }
        again.close();
        QVERIFY(bytes(flash) == start);
    }

    // The table shows the newest first, with what the window and the
    // command line did alike; a damaged line is named, not fatal.
    void historyTable() {
        QString path = QString::fromStdString(ZK_History_path());
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        file.write("{\"schema\": 1, \"time\": \"2026-");
        file.close();
        QString flash;
        RecordingSeam seam;
        CKorvanaDlg w(device(&flash), &seam);
        QString note;
        int rows = -1;
        QStringList first;
        seam.drive = [&](QDialog* d) {
            auto* dialog = qobject_cast<CHistoryDialog*>(d);
            if (!dialog)
                return QDialog::Rejected;
            rows = dialog->table()->rowCount();
            for (int c = 0; c < dialog->table()->columnCount(); ++c)
                first << dialog->table()->item(0, c)->text();
            note = dialog->note()->text();
            return QDialog::Rejected;
        };
        QVERIFY(windowProbe(w).triggerMenu(kHistory));
        QCOMPARE(seam.dialogs, 1);
        QCOMPARE(rows, (int)history().size());
        QVERIFY(rows >= 5); // the updates, verifies, backups and restore above
        // The newest entry: the refused restore of the test before.
        QCOMPARE(first[1], QString("korvana"));
        QCOMPARE(first[2], QString(ZK_HISTORY_RESTORE));
        QCOMPARE(first[5], QString("This backup does not fit this device."));
        QVERIFY2(note.contains("is damaged"), qPrintable(note));
    }
};

QTEST_MAIN(TestWindowTrust)
#include "test_window_trust.moc"
