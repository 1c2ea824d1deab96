// What the window tells and forgives, driven as a user would over the
// simulator: a lost reply is read again, failures carry their cause, the
// status line says what to do, values are checked, nothing ends a write by
// accident, older data is a question, and the settings can be kept.
// The core headers come before Qt's, whose keywords (slots) they use as names.
#include "appcore/update.h"
#include "package/sample.h"
#include "sim.h"

#include "app/korvanadlg.h"
#include "dialogs/configdialog.h"
#include "dialogs/provincedialog.h"
#include "recordingseam.h"
#include "testpackages.h"
#include "widgets/textprogress.h"
#include "windowprobe.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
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

constexpr int kParamSector502 = 0x19000;

} // namespace

class TestWindowGuidance : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir dir;
    QString sample;
    int flashes = 0;

    // A simulated device keeping its flash in a file of its own.
    KorvanaOptions device(QString* flash, std::vector<std::string> faults = {}) {
        *flash = dir.filePath(QString("flash-%1.bin").arg(++flashes));
        KorvanaOptions o;
        o.session.simulate = true;
        o.session.simFlashFile = flash->toStdString();
        o.session.simFaults = std::move(faults);
        return o;
    }
    // The flash a clean update of the sample leaves.
    QByteArray cleanUpdate() {
        QString flash;
        RecordingSeam seam;
        CKorvanaDlg w(device(&flash), &seam);
        w.takePackage(sample);
        QMetaObject::invokeMethod(button(w, "1002"), "click");
        if (!QTest::qWaitFor([&] { return !windowProbe(w).workerRunning(); }, 60000) ||
            seam.boxes.isEmpty() || seam.boxes.last().text != "Update Successfully!")
            return {};
        w.close();
        return bytes(flash);
    }

  private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        QStandardPaths::setTestModeEnabled(true); // the window's remembered choices
        qputenv("XDG_RUNTIME_DIR", dir.path().toLocal8Bit());
        ZK_App_initProcess(nullptr, nullptr);
        sample = dir.filePath("sample.dzk");
        QVERIFY(ZK_Sample_build(sample.toLocal8Bit().constData()));
    }

    // The information read loses a reply: the title does not claim the
    // device, Update reads again and writes what a clean update writes.
    void lostReplyIsReadAgainByUpdate() {
        QByteArray clean = cleanUpdate();
        QVERIFY(!clean.isEmpty());
        QString flash;
        RecordingSeam seam;
        CKorvanaDlg w(device(&flash, {"no-reply:0:5"}), &seam);
        QCOMPARE(w.windowTitle(), QString("Update Tool   GPS Not Read Completely"));
        QVERIFY(w.findChild<QLabel*>("1032")->text().startsWith(
            "The device did not answer every read; Update and Setting read it again."));
        w.takePackage(sample);
        QVERIFY(button(w, "1002")->isEnabled());
        QMetaObject::invokeMethod(button(w, "1002"), "click");
        QTRY_VERIFY_WITH_TIMEOUT(!windowProbe(w).workerRunning(), 60000);
        QVERIFY(!seam.boxes.isEmpty());
        QCOMPARE(seam.boxes.last().text, QString("Update Successfully!"));
        QVERIFY(w.windowTitle().startsWith("Update Tool   GPS Connected   V:"));
        w.close();
        QVERIFY(bytes(flash) == clean);
    }

    // Setting reads again too, and a device whose settings an update reset
    // sets them up again once it starts: Setting works after a replug.
    void settingAfterLostReplyAndAfterAnUpdate() {
        QString flash;
        RecordingSeam seam;
        CKorvanaDlg w(device(&flash, {"no-reply:0:5"}), &seam);
        windowProbe(w).OnSetting(); // the dialog runs (the seam cancels it)
        QCOMPARE(seam.dialogs, 1);
        QVERIFY(seam.boxes.isEmpty());
        w.takePackage(sample);
        QMetaObject::invokeMethod(button(w, "1002"), "click");
        QTRY_VERIFY_WITH_TIMEOUT(!windowProbe(w).workerRunning(), 60000);
        QCOMPARE(seam.boxes.last().text, QString("Update Successfully!"));
        // The update erased the settings: the refusal says what to do.
        windowProbe(w).OnSetting();
        QVERIFY(seam.boxes.last().text.startsWith(
            "Please start the machine to initialization parameter!!!!! P["));
        QVERIFY(seam.boxes.last().informative.contains("Switch the device on once"));
        w.simulateUnplug();
        QTRY_COMPARE(windowProbe(w).statusView().state, (int)ZK_DEVICE_NONE);
        w.simulatePlug();
        QTRY_COMPARE(windowProbe(w).statusView().state, (int)ZK_DEVICE_CONNECTED);
        int boxes = seam.boxes.size();
        windowProbe(w).OnSetting();
        QCOMPARE(seam.dialogs, 2);
        QCOMPARE(seam.boxes.size(), boxes);
    }

    // A refused open names the node and the fix; another client's device
    // says so and is never offered for an update.
    void statusLineGuides() {
        RecordingSeam seam;
        QString flash;
        {
            CKorvanaDlg w(device(&flash, {"open-denied"}), &seam);
            QCOMPARE(w.windowTitle(), QString("Update Tool   No hardware connected!"));
            QString line = w.findChild<QLabel*>("1032")->text();
            QVERIFY2(line.startsWith("No permission to open sim:korvana0: install the udev rule"),
                     qPrintable(line));
        }
        KorvanaOptions other = device(&flash);
        other.session.simProfile = "refused-client";
        CKorvanaDlg w(other, &seam);
        QCOMPARE(w.findChild<QLabel*>("1032")->text(),
                 QString("This device belongs to another client (Kelvoran); this tool does not "
                         "update it."));
        w.takePackage(sample);
        QVERIFY(!button(w, "1002")->isEnabled());
        QVERIFY(!button(w, "1000")->isEnabled());
    }

    // Values outside their labels' ranges are refused, naming the field,
    // with the focus on it and nothing stored.
    void settingsRefusalsStoreNothing() {
        RecordingSeam seam;
        QString flash;
        CKorvanaDlg w(device(&flash), &seam);
        CConfigDialog* d = windowProbe(w).configDialog();
        struct Case {
            int id;
            const char* value;
            const char* says;
        } cases[] = {
            {1028, "12", "daytime screen start: 12 is outside 3 to 10"},
            {1030, "14", "nighttime screen start: 14 is outside 15 to 23"},
            {1028, "zz", "请输入一个整数。 (daytime screen start: enter a whole number)"},
        };
        QByteArray before = bytes(flash);
        for (const Case& c : cases) {
            QWidget* focused = nullptr;
            seam.drive = [&](QDialog*) {
                qobject_cast<QLineEdit*>(d->control(c.id))->setText(c.value);
                qobject_cast<QAbstractButton*>(d->control(1))->click();
                focused = d->focusWidget();
                return d->result();
            };
            windowProbe(w).OnSetting();
            QCOMPARE(seam.boxes.last().text, QString::fromUtf8(c.says));
            QCOMPARE(focused, d->control(c.id));
        }
        // The zone is a list that opens at the stored value.
        auto* zone = qobject_cast<QComboBox*>(d->control(1055));
        QVERIFY(!zone->isEditable());
        QCOMPARE(zone->currentText(), QString("8"));
        QVERIFY(bytes(flash) == before);
    }

    // Close during a write asks (default No); No goes on, Yes ends the run
    // between commands with nothing written.
    void closeDuringAnUpdateAsksFirst() {
        std::string provinces = testutil::provincePackage(dir.filePath("p.dzk").toStdString());
        for (bool yes : {false, true}) {
            QString flash;
            RecordingSeam seam;
            CKorvanaDlg w(device(&flash), &seam);
            QByteArray before = bytes(flash);
            seam.drive = [&](QDialog* dialog) {
                auto* d = qobject_cast<CDialogProvince*>(dialog);
                seam.answerYes = yes;
                w.close(); // while the worker waits for the provinces
                seam.answerYes = true;
                if (yes)
                    return (int)QDialog::Rejected;
                for (int i : {0, 27})
                    d->provinceBox(i)->click();
                d->okButton()->click();
                return d->result();
            };
            w.takePackage(QString::fromStdString(provinces));
            QMetaObject::invokeMethod(button(w, "1002"), "click");
            QTRY_VERIFY_WITH_TIMEOUT(!windowProbe(w).workerRunning(), 60000);
            QVERIFY(seam.boxes[1].text.startsWith("The device is being written."));
            QVERIFY(seam.boxes[1].defaultNo);
            if (yes) {
                QCOMPARE(seam.boxes.size(), 2); // the run ended without a box
                QVERIFY(bytes(flash) == before);
            } else {
                QCOMPARE(seam.boxes.last().text, QString("Update Successfully!"));
                QVERIFY(bytes(flash) != before);
            }
        }
    }

    // Older data than the device's is a question; No writes nothing and
    // the bar says so.
    void olderDataIsAQuestion() {
        QString flash;
        RecordingSeam seam;
        seam.answerYes = false;
        CKorvanaDlg w(device(&flash), &seam);
        QByteArray before = bytes(flash);
        w.takePackage(sample);
        QMetaObject::invokeMethod(button(w, "1002"), "click");
        QTRY_VERIFY_WITH_TIMEOUT(!windowProbe(w).workerRunning(), 60000);
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes[0].text, QString("The package's data is older than the device's."));
        QVERIFY(bytes(flash) == before);
        QCOMPARE(windowProbe(w).progressBar()->GetWindowText(),
                 QString("Nothing was written to the device."));
        QVERIFY(button(w, "1002")->isEnabled());
    }

    // Kept settings go back after the write, and the choice is remembered.
    void keepSettingsRestoresTheSector() {
        QString flash;
        RecordingSeam seam;
        QByteArray sector;
        {
            CKorvanaDlg w(device(&flash), &seam);
            sector = bytes(flash).mid(kParamSector502, 256);
            QVERIFY(windowProbe(w).triggerMenu("Keep the device's settings"));
            QVERIFY(windowProbe(w).menuChecked("Keep the device's settings"));
            w.takePackage(sample);
            QMetaObject::invokeMethod(button(w, "1002"), "click");
            QTRY_VERIFY_WITH_TIMEOUT(!windowProbe(w).workerRunning(), 60000);
            QCOMPARE(seam.boxes.last().text, QString("Update Successfully!"));
            QCOMPARE(seam.boxes.last().informative, QString("The device's settings were kept."));
        }
        QCOMPARE(bytes(flash).mid(kParamSector502, 256), sector);
        CKorvanaDlg again(device(&flash), &seam);
        QVERIFY(windowProbe(again).menuChecked("Keep the device's settings"));
        QVERIFY(windowProbe(again).triggerMenu("Keep the device's settings"));
        QVERIFY(!windowProbe(again).menuChecked("Keep the device's settings"));
    }

    // Cancelling the provinces leaves the bar empty, saying nothing was written.
    void provinceCancelResetsTheBar() {
        std::string provinces = testutil::provincePackage(dir.filePath("p2.dzk").toStdString());
        QString flash;
        RecordingSeam seam;
        CKorvanaDlg w(device(&flash), &seam);
        w.takePackage(QString::fromStdString(provinces));
        QMetaObject::invokeMethod(button(w, "1002"), "click");
        QTRY_VERIFY_WITH_TIMEOUT(!windowProbe(w).workerRunning(), 60000);
        QCOMPARE(seam.boxes.last().text, QString("Error!The gps data is too large!  1"));
        QCOMPARE(seam.boxes.last().informative, QString("No provinces were chosen."));
        QCOMPARE(windowProbe(w).progressBar()->GetPos(), 0);
        QCOMPARE(windowProbe(w).progressBar()->GetWindowText(),
                 QString("Nothing was written to the device."));
    }

    // Enter never ends the window; the focus starts on Open with nothing to write.
    void enterNeverCloses() {
        RecordingSeam seam;
        QString flash;
        CKorvanaDlg w(device(&flash), &seam);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.focusWidget(), button(w, "1006"));
        button(w, "1008")->setFocus();
        QTest::keyClick(&w, Qt::Key_Return);
        QVERIFY(w.isVisible());
        QTest::keyClick(&w, Qt::Key_Enter);
        QVERIFY(w.isVisible());
    }
};

QTEST_MAIN(TestWindowGuidance)
#include "test_window_guidance.moc"
