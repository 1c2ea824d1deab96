// The window on a recording: an update recorded from the simulator, then
// the same update in a window whose only device is that recording, and one
// with another package that leaves it.
#include "app/korvanaapp.h"
#include "app/korvanadlg.h"
#include "recordingseam.h"
#include "testutil.h"
#include "widgets/textprogress.h"
#include "windowprobe.h"

#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

class TestWindowTrace : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir dir;
    QString package, other, recording;

    QString build(const char* name, int gpsSeed) {
        std::vector<uint8_t> bytes =
            testutil::readFile(testutil::fixture("traces/small-package.json"));
        std::string manifest(bytes.begin(), bytes.end());
        std::string seed = "\"seed\": 10";
        manifest.replace(manifest.find(seed), seed.size(), "\"seed\": " + std::to_string(gpsSeed));
        std::string json = dir.filePath(QString(name) + ".json").toStdString();
        std::string out = dir.filePath(QString(name) + ".dzk").toStdString();
        testutil::writeText(json, manifest);
        if (testutil::runCli({"package", "build", json, out}).exitCode != 0)
            return {};
        return QString::fromStdString(out);
    }

    // Runs one update in a window of `options` and returns its result box.
    static QString update(const KorvanaOptions& options, const QString& file,
                          QString* lastProgress) {
        RecordingSeam seam;
        CKorvanaDlg w(options, &seam);
        if (!w.windowTitle().startsWith("Update Tool   GPS Connected   V:"))
            return "not connected: " + w.windowTitle();
        w.takePackage(file);
        QMetaObject::invokeMethod(w.findChild<QPushButton*>("1002"), "click");
        if (!QTest::qWaitFor([&] { return !windowProbe(w).workerRunning(); }, 30000))
            return "the update did not end";
        *lastProgress = windowProbe(w).progressBar()->GetWindowText();
        // The last box is the result (an older-data question may come first).
        return seam.boxes.isEmpty() ? QString("no box") : seam.boxes.last().text;
    }

  private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        qputenv("XDG_RUNTIME_DIR", dir.path().toLocal8Bit());
        ZK_App_initProcess(nullptr, nullptr);
        package = build("small", 10);
        other = build("other", 77);
        QVERIFY(!package.isEmpty() && !other.isEmpty());
        recording = dir.filePath("window.jsonl.gz");
    }

    void recordsAnUpdateAndReplaysIt() {
        KorvanaOptions live;
        live.session.simulate = true;
        live.session.recordFile = recording.toStdString();
        QString liveProgress, liveBox;
        {
            AppTrace trace;
            std::string why;
            QVERIFY2(ZK_Session_startTrace(live.session, "korvana", &trace, &why), why.c_str());
            liveBox = update(live, package, &liveProgress);
            TraceOutcome outcome = ZK_Session_stopTrace(&trace);
            QCOMPARE(outcome.recorded, (int)ZK_TRACE_RECORDED);
        }
        QCOMPARE(liveBox, QString("Update Successfully!"));

        KorvanaOptions replayed;
        replayed.session.replayFile = recording.toStdString();
        AppTrace trace;
        std::string why;
        QVERIFY2(ZK_Session_startTrace(replayed.session, "korvana", &trace, &why), why.c_str());
        QString progress;
        QCOMPARE(update(replayed, package, &progress), liveBox);
        QCOMPARE(progress.left(15), liveProgress.left(15)); // "Updated 100.00%"
        TraceOutcome outcome = ZK_Session_stopTrace(&trace);
        QVERIFY2(!outcome.replay.differed, outcome.replay.problem);
        QCOMPARE(outcome.replay.played, outcome.replay.total);
    }

    void anotherPackageFailsTheReplay() {
        KorvanaOptions replayed;
        replayed.session.replayFile = recording.toStdString();
        AppTrace trace;
        std::string why;
        QVERIFY2(ZK_Session_startTrace(replayed.session, "korvana", &trace, &why), why.c_str());
        QString progress;
        QString box = update(replayed, other, &progress);
        QVERIFY2(box.startsWith("Update Failed!  -"), qPrintable(box));
        TraceOutcome outcome = ZK_Session_stopTrace(&trace);
        QVERIFY(outcome.replay.differed);
        QVERIFY2(QString(outcome.replay.problem)
                     .startsWith("the device's traffic differs from the recording at report "),
                 outcome.replay.problem);
    }

    void theCommandLineTakesBothOptions() {
        KorvanaCommandLine cmd;
        QString error;
        QVERIFY(Korvana_parseCommandLine({"korvana", "--record", "a.jsonl", "--replay", "b.jsonl"},
                                         &cmd, &error));
        QCOMPARE(cmd.options.session.recordFile, std::string("a.jsonl"));
        QCOMPARE(cmd.options.session.replayFile, std::string("b.jsonl"));
        QVERIFY(!Korvana_parseCommandLine({"korvana", "--replay"}, &cmd, &error));
        QCOMPARE(error, QString("--replay needs a value"));
    }
};

QTEST_MAIN(TestWindowTrace)
#include "test_window_trace.moc"
