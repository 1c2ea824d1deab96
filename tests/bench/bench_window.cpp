// The window's costs (run by hand, not by CI):
//   bench_window latency PACKAGE   event-loop latency of the window's thread
//                                  during a full simulated update (max, p99)
//   bench_window cpu PACKAGE       CPU time of the update through the window
//   bench_window paint             time from the start of main to the first
//                                  paint of the window (one start; repeat it)
//   bench_window provinces PACKAGE time from the province request to the
//                                  dialog's first paint (map decode and the
//                                  34 labels), 20 opens: min, median, max
// Use QT_QPA_PLATFORM=offscreen for latency and cpu, a real X server (xvfb-run)
// for paint.
// The package headers come before Qt's, whose keywords (slots) they use as names.
#include "package/package.h"

#include "app/korvanadlg.h"
#include "dialogs/provincedialog.h"
#include "widgets/textprogress.h"
#include "windowprobe.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

namespace {

class QuietSeam : public UiSeam {
  public:
    using UiSeam::messageBox;
    bool messageBox(QWidget*, const BoxRequest&) override { return true; }
};

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class PaintProbe : public QObject {
  public:
    QElapsedTimer* clock;
    bool quiet = false;
    QEventLoop* loop = nullptr; // quit instead of the application
    double elapsedMs = 0;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            elapsedMs = clock->nsecsElapsed() / 1e6;
            if (!quiet)
                std::printf("first paint after %.1f ms\n", elapsedMs);
            if (loop)
                QMetaObject::invokeMethod(loop, "quit", Qt::QueuedConnection);
            else
                QMetaObject::invokeMethod(qApp, "quit", Qt::QueuedConnection);
            o->removeEventFilter(this);
        }
        return false;
    }
};

} // namespace

int main(int argc, char** argv) {
    QElapsedTimer sinceStart;
    sinceStart.start();
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    std::string mode = argv[1];
    ZK_App_initProcess(nullptr, nullptr);
    QuietSeam seam;
    KorvanaOptions options;
    options.session.simulate = true;

    if (mode == "paint") {
        CKorvanaDlg window(options, &seam);
        PaintProbe probe;
        probe.clock = &sinceStart;
        window.installEventFilter(&probe);
        window.show();
        return app.exec();
    }
    if (argc < 3)
        return 2;
    if (mode == "provinces") {
        UpdatePackage* pkg = ZK_Package_open(argv[2]);
        if (!pkg)
            return 1;
        CKorvanaDlg window(options, &seam);
        CDialogProvince* dialog = windowProbe(window).provinceDialog();
        std::vector<double> ms;
        for (int run = 0; run < 20; ++run) {
            QElapsedTimer clock;
            PaintProbe probe;
            probe.clock = &clock;
            probe.quiet = true;
            dialog->installEventFilter(&probe);
            clock.start();
            // What the province request does before the dialog runs.
            dialog->package = pkg;
            dialog->capacity = 4 << 20;
            dialog->start();
            dialog->show();
            QEventLoop wait;
            probe.loop = &wait;
            wait.exec();
            ms.push_back(probe.elapsedMs);
            dialog->hide();
        }
        std::sort(ms.begin(), ms.end());
        std::printf("province dialog to first paint over %zu opens: min %.1f ms, median %.1f ms, "
                    "max %.1f ms\n",
                    ms.size(), ms.front(), ms[ms.size() / 2], ms.back());
        dialog->abandon();
        ZK_Package_close(pkg);
        return 0;
    }
    CKorvanaDlg window(options, &seam);
    window.takePackage(argv[2]);
    std::vector<double> late;
    QElapsedTimer tick;
    QTimer probe;
    if (mode == "latency") {
        // A 5 ms timer: how much later than due it fires is how long the
        // window's thread was busy.
        probe.setTimerType(Qt::PreciseTimer);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            late.push_back(std::max(0.0, tick.nsecsElapsed() / 1e6 - 5.0));
            tick.restart();
        });
        tick.start();
        probe.start(5);
    }
    double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QMetaObject::invokeMethod(window.findChild<QPushButton*>("1002"), "click");
    // Wait in the event loop (a busy loop here would count as the window's CPU).
    QEventLoop loop;
    QTimer done;
    QObject::connect(&done, &QTimer::timeout, [&] {
        if (!windowProbe(window).workerRunning())
            loop.quit();
    });
    done.start(10);
    loop.exec();
    double cpu = cpuSeconds() - cpu0;
    std::printf("update: wall %.3f s, CPU %.3f s, bar text \"%s\"\n", wall.nsecsElapsed() / 1e9,
                cpu, windowProbe(window).progressBar()->GetWindowText().toUtf8().constData());
    if (mode == "latency" && !late.empty()) {
        std::sort(late.begin(), late.end());
        std::printf("event-loop lateness over %zu probes: max %.2f ms, p99 %.2f ms\n", late.size(),
                    late.back(), late[late.size() * 99 / 100]);
    }
    return 0;
}
