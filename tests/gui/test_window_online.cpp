// The window's online path over the simulator and lighttpd on 127.0.0.1:
// the version check on every refresh, the update from the server's package,
// the newest-version question, a local file that aborts the check, and an
// update pressed while a check still runs. A build without a version server
// never checks.
#include "app/korvanadlg.h"
#include "httpserver.h"
#include "recordingseam.h"
#include "support/str.h"
#include "widgets/textprogress.h"
#include "windowprobe.h"

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QPushButton* button(CKorvanaDlg& w, const char* id) {
    return w.findChild<QPushButton*>(id);
}

QString statusLine(CKorvanaDlg& w) {
    return w.findChild<QLabel*>("1032")->text();
}

bool buildHasServer() {
    char url[ZK_PATH_TEMP_CAPACITY];
    return GetVersionInfoUrl(url, sizeof url) == 1;
}

// A server that takes connections and never answers: a check against it
// stays in flight until it is aborted.
class SilentServer {
  public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, (sockaddr*)&a, sizeof a) == 0 && listen(fd_, 16) == 0 &&
            getsockname(fd_, (sockaddr*)&a, &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~SilentServer() { close(fd_); }
    int port = -1;

  private:
    int fd_ = -1;
};

const QString kSearching = QString::fromUtf8(ZK_VERSION_TEXT_SEARCHING);

// Files a version check left in the private temporary directory.
int checkFilesLeft() {
    char dir[ZK_PATH_TEMP_CAPACITY];
    if (!ZK_Path_temp(dir, nullptr))
        return -1;
    int left = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            left += QByteArray(e->d_name).startsWith("version-") ? 1 : 0;
        closedir(d);
    }
    return left;
}

} // namespace

class TestWindowOnline : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir dir;
    testutil::Lighttpd server;
    bool serverUp = false;
    QString sample;

    void usePort(int port) { qputenv("KORVANA_VERSION_PORT", QByteArray::number(port)); }
    KorvanaOptions simulated(const QString& flash) {
        KorvanaOptions o;
        o.session.simulate = true;
        o.session.simFlashFile = flash.toStdString();
        return o;
    }
    QString freshFlash(const QString& name) {
        QString path = dir.filePath(name);
        QFile::remove(path);
        if (!testutil::writeClientFlash(path.toStdString()))
            return {};
        return path;
    }
    void versionFile(const std::string& text) { server.putText("yt.txt", text); }

  private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        qputenv("XDG_RUNTIME_DIR", dir.path().toLocal8Bit());
        ZK_App_initProcess(nullptr, nullptr);
        sample = dir.filePath("sample.dzk");
        // A package of this build's client, as a user of this build would choose.
        QVERIFY(testutil::writeClientPackage(sample.toStdString(), 1700000000));
        serverUp = server.start();
        QVERIFY2(serverUp, "lighttpd (with mod_openssl) and openssl are needed");
        usePort(server.port);
        if (!buildHasServer())
            return;
        std::string pkg = dir.filePath("FW.dzk").toStdString();
        QVERIFY(testutil::writeClientPackage(pkg, 1700000000)); // 2023-11-14
        std::string zip = dir.filePath("FW.zip").toStdString();
        QVERIFY(testutil::writeZip(zip, {{"pkg/FW.dzk", testutil::readFile(pkg)}}));
        server.put("pkg/FW.zip", testutil::readFile(zip));
    }

    // The downloader's events reach the handlers as the window's messages,
    // numbers and payloads unchanged.
    void downloadEventsBecomeTheWindowsMessages() {
        QCOMPARE((uint32_t)MSG_DOWNLOAD_FINISHED, 0x8051u);
        QCOMPARE((uint32_t)MSG_DOWNLOAD_STARTED, 0x8052u);
        QCOMPARE((uint32_t)MSG_DOWNLOAD_PERCENT, 0x8053u);
        QCOMPARE((uint32_t)MSG_DOWNLOAD_PROGRESS, 0x8054u);
        auto event = [](int kind) {
            DownloadEvent e;
            e.kind = kind;
            return e;
        };
        DownloadEvent started = event(ZK_DOWNLOAD_EVENT_STARTED);
        started.total = 5000;
        started.offset = 100;
        DownloadEvent percent = event(ZK_DOWNLOAD_EVENT_PROGRESS);
        percent.percent = 42;
        percent.percentChanged = true;
        percent.rate = 2048.0; // an older measurement: no speed message
        DownloadEvent speed = event(ZK_DOWNLOAD_EVENT_PROGRESS);
        speed.rate = 100 * 1024.0; // 100 KB/s
        speed.received = 123456;
        speed.percent = 17;
        speed.rateMeasured = true;
        DownloadEvent both = speed;
        both.rate = 1.5 * 1024.0;
        both.received = 7000;
        both.percent = 7;
        both.percentChanged = true;
        DownloadEvent quiet = event(ZK_DOWNLOAD_EVENT_PROGRESS);
        DownloadEvent failed = event(ZK_DOWNLOAD_EVENT_FINISHED);
        failed.code = ZK_DOWNLOAD_FAIL_HTTP_STATUS;
        failed.error = 404;
        DownloadEvent done = event(ZK_DOWNLOAD_EVENT_FINISHED);
        struct Case {
            const char* what;
            DownloadEvent event;
            std::vector<WindowMessage> want;
        } cases[] = {
            {"started: length, offset", started, {{MSG_DOWNLOAD_STARTED, 5000, 100}}},
            {"new percent", percent, {{MSG_DOWNLOAD_PERCENT, 42, 0}}},
            {"speed: KB/s x 100000, received", speed, {{MSG_DOWNLOAD_PROGRESS, 10000000, 123456}}},
            {"both, percent first",
             both,
             {{MSG_DOWNLOAD_PERCENT, 7, 0}, {MSG_DOWNLOAD_PROGRESS, 150000, 7000}}},
            {"nothing new", quiet, {}},
            {"failed: stage, status", failed, {{MSG_DOWNLOAD_FINISHED, 5, 404}}},
            {"done", done, {{MSG_DOWNLOAD_FINISHED, 0, 0}}},
        };
        for (const Case& c : cases) {
            DownloadMessages got = ZK_Window_downloadMessages(c.event);
            QVERIFY2(got.count == (int)c.want.size(), c.what);
            for (int i = 0; i < got.count; ++i) {
                QVERIFY2(got.message[i].message == c.want[i].message, c.what);
                QVERIFY2(got.message[i].wParam == c.want[i].wParam, c.what);
                QVERIFY2(got.message[i].lParam == c.want[i].lParam, c.what);
            }
        }
    }

    void aBuildWithoutServerNeverChecks() {
        if (buildHasServer())
            QSKIP("this build's client has a version server");
        RecordingSeam seam;
        CKorvanaDlg w(simulated(dir.filePath("plain.bin")), &seam);
        QVERIFY(w.windowTitle().startsWith("Update Tool   GPS Connected"));
        QVERIFY(!windowProbe(w).fetchingInfo());
        QVERIFY(statusLine(w) != kSearching);
        QVERIFY(button(w, "1006")->isEnabled());
        QVERIFY(!button(w, "1002")->isEnabled());
    }

    void updatesFromTheServersPackage() {
        if (!buildHasServer())
            QSKIP("this build's client has no version server");
        usePort(server.port);
        versionFile("20990101\r\n" + server.url("pkg/FW.zip") + "\r\n");
        QString flash = freshFlash("online.bin");
        QVERIFY(!flash.isEmpty());
        RecordingSeam seam;
        CKorvanaDlg w(simulated(flash), &seam);
        // The start's refresh found the device and began the check.
        QCOMPARE(statusLine(w), kSearching);
        QVERIFY(!button(w, "1006")->isEnabled());
        QTRY_COMPARE(statusLine(w), QString("Internet vesion:20990101"));
        QVERIFY(button(w, "1006")->isEnabled());
        QVERIFY(button(w, "1002")->isEnabled());
        QVERIFY(w.windowTitle().endsWith("V:20240520"));

        QMetaObject::invokeMethod(button(w, "1002"), "click");
        QVERIFY(windowProbe(w).workerRunning());
        QTRY_VERIFY_WITH_TIMEOUT(!windowProbe(w).workerRunning(), 30000);
        // The server's package holds older data than the device: asked first.
        QCOMPARE(seam.boxes.size(), 2);
        QCOMPARE(seam.boxes[0].text, QString("The package's data is older than the device's."));
        QCOMPARE(seam.boxes[1].text, QString("Update Successfully!"));
        QCOMPARE(seam.boxes[1].caption, QString("Update Tool"));
        QTRY_VERIFY(w.windowTitle().endsWith("V:20231114"));
        char archive[ZK_PATH_TEMP_CAPACITY], unpacked[ZK_PATH_TEMP_CAPACITY];
        QVERIFY(ZK_Path_temp(archive, "FW/FW.zip"));
        QVERIFY(ZK_Path_temp(unpacked, "FW/tmp.dzk"));
        QVERIFY(access(archive, F_OK) != 0);
        QVERIFY(access(unpacked, F_OK) != 0);
        // The refresh after the run asks the server again.
        QTRY_COMPARE(statusLine(w), QString("Internet vesion:20990101"));
    }

    // A list names no package: the check ends, its file is gone, and the
    // update button stays off, as it does for the command line.
    void aListOffersNoPackage() {
        if (!buildHasServer())
            QSKIP("this build's client has no version server");
        usePort(server.port);
        versionFile("name,one,http://h/a.zip\nname,two,http://h/b.zip\n");
        QString flash = freshFlash("list.bin");
        QVERIFY(!flash.isEmpty());
        RecordingSeam seam;
        CKorvanaDlg w(simulated(flash), &seam);
        QCOMPARE(statusLine(w), kSearching);
        QTRY_VERIFY(!windowProbe(w).fetchingInfo());
        QCOMPARE(windowProbe(w).versionInfo().listMode, 1);
        QCOMPARE(windowProbe(w).versionInfo().entryCount, 2u);
        QCOMPARE(statusLine(w), QString()); // the search is over
        QVERIFY(button(w, "1006")->isEnabled());
        QVERIFY(!button(w, "1002")->isEnabled());
        QCOMPARE(checkFilesLeft(), 0);
        QVERIFY(seam.boxes.isEmpty());
    }

    void asksWhenTheDeviceHasTheNewestVersion() {
        if (!buildHasServer())
            QSKIP("this build's client has no version server");
        usePort(server.port);
        versionFile("20240520\n" + server.url("pkg/missing.zip") + "\n");
        QString flash = freshFlash("newest.bin");
        QVERIFY(!flash.isEmpty());
        RecordingSeam seam;
        seam.answerYes = false;
        CKorvanaDlg w(simulated(flash), &seam);
        QTRY_COMPARE(statusLine(w), QString("Internet vesion:20240520"));
        QMetaObject::invokeMethod(button(w, "1002"), "click");
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes[0].text, QString("Already the newest version,Updated or Not?"));
        QCOMPARE(seam.boxes[0].caption, QString("Update Tool"));
        QCOMPARE(seam.boxes[0].icon, UiSeam::Question);
        QVERIFY(!windowProbe(w).workerRunning()); // No leaves everything as it was

        // A device one day older is not asked; the package is missing on the
        // server, so the run ends with the download's failure.
        versionFile("20240521\n" + server.url("pkg/missing.zip") + "\n");
        w.simulateUnplug();
        QTRY_COMPARE(windowProbe(w).statusView().state, (int)ZK_DEVICE_NONE);
        w.simulatePlug();
        QTRY_COMPARE(statusLine(w), QString("Internet vesion:20240521"));
        seam.boxes.clear();
        QMetaObject::invokeMethod(button(w, "1002"), "click");
        QVERIFY(windowProbe(w).workerRunning());
        QTRY_VERIFY_WITH_TIMEOUT(!windowProbe(w).workerRunning(), 30000);
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes[0].text, QString("Error! Please update by local file!"));
        QCOMPARE(seam.boxes[0].icon, UiSeam::Error);
        QVERIFY(w.windowTitle().endsWith("V:20240520"));
    }

    void aLocalFileAbortsTheCheck() {
        if (!buildHasServer())
            QSKIP("this build's client has no version server");
        SilentServer silent;
        QVERIFY(silent.port > 0);
        usePort(silent.port);
        QString flash = freshFlash("abort.bin");
        QVERIFY(!flash.isEmpty());
        RecordingSeam seam;
        {
            CKorvanaDlg w(simulated(flash), &seam);
            QVERIFY(windowProbe(w).fetchingInfo());
            QCOMPARE(statusLine(w), kSearching);
            w.takePackage(sample);
            QTRY_VERIFY(!windowProbe(w).fetchingInfo());
            QCOMPARE(statusLine(w), sample);
            QCOMPARE(windowProbe(w).versionInfo().onlineVersion, 0); // an abort is no failure
            QVERIFY(button(w, "1002")->isEnabled());
        }
        // Closing while a check hangs returns (the downloader's stop).
        {
            CKorvanaDlg w(simulated(flash), &seam);
            QVERIFY(windowProbe(w).fetchingInfo());
        }
        QVERIFY(seam.boxes.isEmpty());
        // Neither the aborted check nor the one closed away left its file.
        QCOMPARE(checkFilesLeft(), 0);
    }

    void anUpdateTakesTheDownloaderFromARunningCheck() {
        if (!buildHasServer())
            QSKIP("this build's client has no version server");
        usePort(server.port);
        versionFile("20990101\n" + server.url("pkg/FW.zip") + "\n");
        QString flash = freshFlash("takeover.bin");
        QVERIFY(!flash.isEmpty());
        RecordingSeam seam;
        CKorvanaDlg w(simulated(flash), &seam);
        QTRY_COMPARE(statusLine(w), QString("Internet vesion:20990101"));
        // The next check hangs; the package stays known from the last one.
        SilentServer silent;
        usePort(silent.port);
        w.simulateUnplug();
        QTRY_COMPARE(windowProbe(w).statusView().state, (int)ZK_DEVICE_NONE);
        w.simulatePlug();
        QTRY_VERIFY(windowProbe(w).fetchingInfo());
        QVERIFY(button(w, "1002")->isEnabled());
        QMetaObject::invokeMethod(button(w, "1002"), "click");
        QVERIFY(windowProbe(w).workerRunning());
        QVERIFY(!windowProbe(w).fetchingInfo());
        QTRY_VERIFY_WITH_TIMEOUT(!windowProbe(w).workerRunning(), 30000);
        QCOMPARE(seam.boxes.size(), 2); // the older-data question, then the result
        QCOMPARE(seam.boxes[1].text, QString("Update Successfully!"));
        usePort(server.port);
    }

    void cleanupTestCase() { server.stop(); }
};

QTEST_MAIN(TestWindowOnline)
#include "test_window_online.moc"
