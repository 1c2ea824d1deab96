// The settings and province dialogs, alone and behind the window's settings
// button and province request, over the simulator. The seam records the
// boxes and drives each modal dialog as a user would, then presses its buttons.
// The package headers come before Qt's, whose keywords (slots) they use as names.
#include "appcore/update.h"
#include "package/merge.h"
#include "package/package.h"

#include "app/korvanaapp.h"
#include "app/korvanadlg.h"
#include "windowprobe.h"

#include "dialogs/configdialog.h"
#include "dialogs/provincedialog.h"
#include "recordingseam.h"
#include "testpackages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

namespace {

// Copies a text with its terminating zero into a sector or record field.
template <typename T> void putText(T* at, const char* text) {
    std::memcpy(reinterpret_cast<char*>(at), text, std::strlen(text) + 1);
}

using PackagePtr = std::unique_ptr<UpdatePackage, void (*)(UpdatePackage*)>;
PackagePtr open(const std::string& path) {
    return PackagePtr(ZK_Package_open(path.c_str()), ZK_Package_close);
}

void click(QAbstractButton* b) {
    QVERIFY(b);
    b->click();
}

} // namespace

class TestDialogs : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir dir;
    KorvanaOptions simulated(const char* profile) {
        KorvanaOptions o;
        o.session.simulate = true;
        o.session.simProfile = profile;
        return o;
    }

  private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        qputenv("XDG_RUNTIME_DIR", dir.path().toLocal8Bit());
        ZK_App_initProcess(nullptr, nullptr);
    }

    void provinceDialogCapacityClearAndOk() {
        // 北京 10240 bytes, 上海 16, 澳门 1024, 台湾 2048; the rest absent.
        std::vector<uint32_t> counts(ZK_PROVINCE_COUNT, 0);
        counts[0] = 640;
        counts[1] = 1;
        counts[32] = 64;
        counts[33] = 128;
        PackagePtr pkg =
            open(testutil::provincePackage(dir.filePath("small.dzk").toStdString(), counts));
        QVERIFY(pkg);
        RecordingSeam seam;
        CDialogProvince d(&seam);
        d.package = pkg.get();
        d.capacity = 10240;
        d.start();
        QVERIFY(d.hasMap());
        QCOMPARE(d.windowTitle(), QString("省份选择"));
        QCOMPARE(d.provinceBox(0)->text(), QString("北京10K"));
        QCOMPARE(d.provinceBox(33)->text(), QString("台湾2K"));
        QCOMPARE(d.provinceBox(32)->text(), QString("澳门1K"));
        QCOMPARE(d.provinceBox(2)->text(), QString("天津0K"));
        QVERIFY(d.nationalBox()->isHidden());
        QCOMPARE(
            d.statusLabel()->text(),
            QString(
                "分省数据包，最多可储存（10K)数据，超过无法升级，请在地图上勾选。已勾选(0K)。"));

        // Exactly the capacity is accepted; 16 bytes more are not, and only
        // the last box is unticked.
        click(d.provinceBox(0));
        QVERIFY(d.provinceBox(0)->isChecked());
        QVERIFY(d.statusLabel()->text().endsWith("已勾选(10K)。"));
        click(d.provinceBox(1));
        QVERIFY(!d.provinceBox(1)->isChecked());
        QVERIFY(d.provinceBox(0)->isChecked());
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes[0].text, QString("选择的省份数据已超过设备可保存大小。"));
        QCOMPARE(seam.boxes[0].caption, QString("省份选择"));

        // Clear, then OK with nothing ticked keeps the dialog open.
        d.show();
        click(d.clearButton());
        QVERIFY(!d.provinceBox(0)->isChecked());
        QVERIFY(d.statusLabel()->text().endsWith("已勾选(0K)。"));
        click(d.okButton());
        QCOMPARE(seam.boxes.last().text, QString("至少需选择一个省数据！"));
        QVERIFY(d.isVisible());
        QVERIFY(d.result() != QDialog::Accepted);

        // The 台湾 box selects index 33.
        click(d.provinceBox(33));
        click(d.okButton());
        QCOMPARE(d.result(), (int)QDialog::Accepted);
        QCOMPARE(d.confirmed, 1);
        for (int i = 0; i < ZK_PROVINCE_COUNT; ++i)
            QCOMPARE(d.selected[i], i == 33 ? 1 : 0);

        // A new run starts unticked; Escape cancels it.
        d.start();
        QVERIFY(!d.provinceBox(33)->isChecked());
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        QTest::keyClick(&d, Qt::Key_Escape);
        QCOMPARE(d.result(), (int)QDialog::Rejected);
        QVERIFY(!d.isVisible());
    }

    void windowProvincePathWritesTheMergedData() {
        std::string path = testutil::provincePackage(dir.filePath("provinces.dzk").toStdString());
        RecordingSeam seam;
        seam.drive = [](QDialog* dialog) {
            auto* d = qobject_cast<CDialogProvince*>(dialog);
            if (!d)
                return (int)QDialog::Rejected;
            for (int i : {0, 27, 33})
                d->provinceBox(i)->click();
            d->okButton()->click();
            return d->result();
        };
        CKorvanaDlg w(simulated("new-502"), &seam);
        w.takePackage(QString::fromStdString(path));
        QMetaObject::invokeMethod(w.findChild<QPushButton*>("1002"), "click");
        QTRY_VERIFY_WITH_TIMEOUT(!windowProbe(w).workerRunning(), 60000);
        QCOMPARE(seam.dialogs, 1);
        // The package's voice data is older than the device's: asked, and Yes.
        QCOMPARE(seam.boxes.size(), 2);
        QCOMPARE(seam.boxes[0].text, QString("The package's data is older than the device's."));
        QCOMPARE(seam.boxes[1].text, QString("Update Successfully!"));

        PackagePtr pkg = open(path);
        int32_t flags[ZK_PROVINCE_COUNT] = {};
        flags[0] = flags[27] = flags[33] = 1;
        QCOMPARE(ZK_Package_mergeProvinces(pkg.get(), flags), 1);
        const MainSetting& ms = windowProbe(w).link()->info.mainSetting;
        std::vector<uint8_t> onFlash =
            ZK_Sim_readFlash(windowProbe(w).simulator(), ms.gpsAddr, pkg->provinceMerged.size);
        QVERIFY(onFlash ==
                std::vector<uint8_t>(pkg->provinceMerged.data,
                                     pkg->provinceMerged.data + pkg->provinceMerged.size));

        // Cancelled: the worker hears 1 and the GPS data is too large.
        seam.boxes.clear();
        seam.drive = nullptr;
        QMetaObject::invokeMethod(w.findChild<QPushButton*>("1002"), "click");
        QTRY_VERIFY_WITH_TIMEOUT(!windowProbe(w).workerRunning(), 60000);
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes[0].text, QString("Error!The gps data is too large!  1"));
    }

    void settingsButtonRefusals() {
        struct Case {
            const char* profile;
            QString text;
        } cases[] = {
            {"tool-426", "Please upgrade the current update tool!"},
            {"uninitialised", "Please start the machine to initialization parameter!!!!! P[GHW7]"},
        };
        for (const Case& c : cases) {
            RecordingSeam seam;
            CKorvanaDlg w(simulated(c.profile), &seam);
            windowProbe(w).OnSetting();
            QCOMPARE(seam.boxes.size(), 1);
            QCOMPARE(seam.boxes[0].text, c.text);
            QCOMPARE(seam.boxes[0].icon, UiSeam::Error);
            QCOMPARE(seam.dialogs, 0);
        }
        // The radar type question: No stops before the dialog.
        RecordingSeam seam;
        seam.answerYes = false;
        CKorvanaDlg w(simulated("radar-unknown"), &seam);
        windowProbe(w).OnSetting();
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes[0].caption, QString("Update Tool"));
        QCOMPARE(seam.boxes[0].icon, UiSeam::Question);
        QVERIFY(seam.boxes[0].text.startsWith("Can not identify the radar type"));
        QCOMPARE(seam.dialogs, 0);
        // No device.
        w.simulateUnplug();
        QTRY_VERIFY(!ZK_Link_isAttached(windowProbe(w).link()));
        seam.boxes.clear();
        windowProbe(w).OnSetting();
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes[0].text, QString("   No hardware connected!"));
    }

    void settingsRoundTripThroughTheWindow() {
        RecordingSeam seam;
        seam.drive = [](QDialog* dialog) {
            auto* d = qobject_cast<CConfigDialog*>(dialog);
            if (!d)
                return (int)QDialog::Rejected;
            d->bandBoxes()[0]->setChecked(false);
            qobject_cast<QComboBox*>(d->control(1055))->setCurrentText("-3");
            qobject_cast<QAbstractButton*>(d->control(1))->click();
            return d->result();
        };
        CKorvanaDlg w(simulated("param-type3"), &seam);
        auto before = ZK_Sim_readFlash(windowProbe(w).simulator(), 0x19000, 256);
        QMetaObject::invokeMethod(w.findChild<QPushButton*>("1000"), "click");
        QTRY_VERIFY_WITH_TIMEOUT(!windowProbe(w).workerRunning() && !seam.boxes.isEmpty(), 30000);
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes[0].text, QString("Configuration success!"));
        QCOMPARE(seam.boxes[0].caption, QString("Update Tool"));
        auto after = ZK_Sim_readFlash(windowProbe(w).simulator(), 0x19000, 256);
        QCOMPARE(after[24], (uint8_t)0);
        QCOMPARE(after[18], (uint8_t)0xFD);
        // Only the two settings and the sum word changed.
        for (size_t i = 4; i < 256; ++i)
            if (i != 18 && i != 24)
                QCOMPARE(after[i], before[i]);
        QCOMPARE(windowProbe(w).link()->info.paramType, 3); // re-read with a valid sum
        QVERIFY(w.findChild<QPushButton*>("1000")->isEnabled());

        // Cancel writes nothing.
        seam.boxes.clear();
        seam.drive = nullptr;
        windowProbe(w).OnSetting();
        QVERIFY(!windowProbe(w).workerRunning());
        QVERIFY(seam.boxes.isEmpty());
        QVERIFY(ZK_Sim_readFlash(windowProbe(w).simulator(), 0x19000, 256) == after);
    }

    void settingsDialogLayoutAndChecks() {
        RecordingSeam seam;
        CConfigDialog d(&seam);
        // Type 2: twelve boxes, the second column from box 6, 15 px apart.
        SettingsSnapshot snap{};
        snap.paramType = 2;
        snap.bootVersion = 1046;
        std::memcpy(snap.mainSetting.board, "TQMB", 4);
        snap.mainSetting.programVersion = 1107;
        for (int i = 11; i <= 22; ++i)
            snap.sector[i] = 1;
        snap.sector[10] = 8;
        snap.sector[24] = 6;
        snap.sector[25] = 18;
        SettingsSnapshot original = snap;
        QStringList problems; // checked inside the modal run, reported after it
        auto expect = [&](bool ok, const QString& what) {
            if (!ok)
                problems << what;
        };
        seam.drive = [&](QDialog*) {
            const auto& boxes = d.bandBoxes();
            expect(boxes.size() == 12, "twelve band boxes");
            if (boxes.size() != 12)
                return (int)QDialog::Rejected;
            for (size_t i = 0; i < 12; ++i) {
                QRect r = boxes[i]->geometry();
                QString n = QString::number(i);
                expect(boxes[i]->isChecked(), "box ticked " + n);
                expect(boxes[i]->objectName() == QString::number(100 + (int)i), "id of " + n);
                expect(r.left() == boxes[i < 6 ? 0 : 6]->geometry().left(), "column of " + n);
                if (i != 0 && i != 6)
                    expect(r.top() == boxes[i - 1]->geometry().bottom() + 1 + 15, "step " + n);
                expect(r.bottom() < d.height(), "inside the dialog " + n);
            }
            expect(boxes[6]->geometry().left() > boxes[0]->geometry().right(), "two columns");
            expect(d.control(1046)->isHidden(), "no carrier group for this brand");
            expect(d.control(1033)->isHidden(), "12-hour box hidden");
            expect(!d.control(1034)->isHidden(), "frequency box shown");
            expect(d.control(1035)->isHidden(), "miles box hidden");
            boxes[3]->setChecked(false);
            qobject_cast<QAbstractButton*>(d.control(1))->click();
            return d.result();
        };
        QCOMPARE(d.run(&snap), (int)QDialog::Accepted);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join("; ")));
        QCOMPARE(d.windowTitle(),
                 QString("Setting              TQMB    Boot:1046     Program Version:1107"));
        for (int i = 0; i < 256; ++i)
            QCOMPARE(snap.sector[i], i == 14 ? (uint8_t)0 : original.sector[i]);

        // Not an integer: the prompt, the dialog stays open, nothing changes.
        snap = original;
        seam.drive = [&](QDialog*) {
            qobject_cast<QLineEdit*>(d.control(1028))->setText("seven");
            d.bandBoxes()[0]->setChecked(false);
            qobject_cast<QAbstractButton*>(d.control(1))->click();
            return d.result();
        };
        QCOMPARE(d.run(&snap), (int)QDialog::Rejected);
        QVERIFY2(seam.boxes.last().text.startsWith("请输入一个整数。"),
                 qPrintable(seam.boxes.last().text));
        QVERIFY(seam.boxes.last().text.contains("daytime screen start"));
        QVERIFY(std::memcmp(snap.sector, original.sector, 256) == 0);
    }

    void vexaroCarrierGroup() {
        RecordingSeam seam;
        CConfigDialog d(&seam, nullptr, "Vexaro");
        SettingsSnapshot snap{};
        snap.paramType = 3;
        uint8_t* s = snap.sector;
        s[19] = 1; // one X band
        s[24] = 1;
        s[16] = 0xC0;
        s[52] = 1;
        s[50] = 7;
        s[51] = 19;
        putText(s + 53, "telefonica.es");
        putText(s + 81, "gps.example");
        putText(s + 101, "8800");
        SettingsSnapshot original = snap;
        QStringList problems;
        auto expect = [&](bool ok, const QString& what) {
            if (!ok)
                problems << what;
        };
        seam.drive = [&](QDialog*) {
            auto* company = qobject_cast<QComboBox*>(d.control(1043));
            expect(company && company->count() == 30 && !d.control(1046)->isHidden(),
                   "the carrier group with 30 rows");
            if (!company || company->count() != 30)
                return (int)QDialog::Rejected;
            expect(company->currentText() == "Movistar", "the sector's APN picks Movistar");
            // RACC Tel fixes the credentials.
            company->setCurrentIndex(16);
            emit company->activated(16);
            expect(qobject_cast<QLineEdit*>(d.control(1054))->text() == "internet.racc.net",
                   "RACC Tel's APN");
            expect(!d.control(1054)->isEnabled() && !d.control(1052)->isEnabled(),
                   "RACC Tel locks the credentials");
            expect(!d.control(1044)->isHidden() && d.control(1044)->isEnabled(),
                   "a type 3 server is editable");
            company->setCurrentIndex(29);
            emit company->activated(29);
            expect(d.control(1054)->isEnabled(), "Others unlocks them");
            // 28 characters: refused, the bands still stored.
            qobject_cast<QLineEdit*>(d.control(1054))->setText(QString(28, 'a'));
            d.bandBoxes()[0]->setChecked(false);
            qobject_cast<QAbstractButton*>(d.control(1))->click();
            return d.result();
        };
        QCOMPARE(d.run(&snap), (int)QDialog::Accepted);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join("; ")));
        QCOMPARE(seam.boxes.last().text, QString("APN设置出错！"));
        QCOMPARE(snap.sector[24], (uint8_t)0);
        QVERIFY(std::memcmp(snap.sector + 53, original.sector + 53, 164 - 53) == 0);
    }
};

QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"
