// Takes a screenshot of each state of the main window from the X server's
// screen (run under xvfb-run): no device, connecting, connected, updating at
// about 40 %, the success box, and the settings button disabled while no
// device is there; the settings dialog of a TAVO type 5 device and of a
// Vexaro type 3 one; the province dialog over its map.
// Usage: korvana_screenshots OUTDIR
// The package headers come before Qt's, whose keywords (slots) they use as names.
#include "package/package.h"
#include "package/sample.h"

#include "app/korvanadlg.h"
#include "dialogs/configdialog.h"
#include "dialogs/provincedialog.h"
#include "testpackages.h"
#include "widgets/textprogress.h"
#include "windowprobe.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

// Boxes are shown without blocking, so that they can be photographed.
class ShownSeam : public UiSeam {
  public:
    using UiSeam::messageBox;
    bool messageBox(QWidget* parent, const BoxRequest& request) override {
        auto* box = new QMessageBox(parent);
        box->setText(request.text);
        box->setInformativeText(request.informative);
        box->setWindowTitle(request.caption.isEmpty() ? "Update" : request.caption);
        box->setIcon(request.icon == Information ? QMessageBox::Information
                     : request.icon == Error     ? QMessageBox::Critical
                     : request.icon == Question  ? QMessageBox::Question
                                                 : QMessageBox::NoIcon);
        if (request.yesNo) {
            box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            box->setDefaultButton(request.defaultNo ? QMessageBox::No : QMessageBox::Yes);
        }
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
        last = box;
        return answer;
    }
    void about(QWidget* parent, const QString& caption, const QString& text,
               const QString& ok) override {
        auto* box =
            new QMessageBox(QMessageBox::Information, caption, text, QMessageBox::Ok, parent);
        box->button(QMessageBox::Ok)->setText(ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
        aboutBox = box;
    }
    // Our dialogs are shown without blocking too, unless a state needs one open.
    int execDialog(QDialog* dialog) override {
        if (drive)
            return drive(dialog);
        dialog->show();
        return QDialog::Rejected;
    }
    bool answer = true; // the answer of every box
    std::function<int(QDialog*)> drive;
    QMessageBox* last = nullptr;
    QMessageBox* aboutBox = nullptr;
    bool showAbout = false;
};

void settle(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool waitFor(const std::function<bool()>& condition, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!condition() && t.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

bool shoot(const QString& dir, const char* name, QWidget* window) {
    settle(300);
    QScreen* screen = QGuiApplication::primaryScreen();
    QRect area = window->frameGeometry().adjusted(-8, -8, 8, 8);
    QPixmap grabbed = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    // Xvfb runs no window manager: draw the title bar, since the title is
    // where the window shows the device's state.
    const int bar = 26;
    QPixmap shot(grabbed.width(), grabbed.height() + bar);
    shot.fill(QColor(48, 52, 58));
    QPainter p(&shot);
    p.drawPixmap(0, bar, grabbed);
    p.setPen(Qt::white);
    QFont font = window->font();
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRect(10, 0, shot.width() - 20, bar), Qt::AlignVCenter | Qt::AlignLeft,
               window->windowTitle());
    p.end();
    QString path = dir + "/" + name + ".png";
    bool ok = !grabbed.isNull() && shot.save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toLocal8Bit().constData());
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: korvana_screenshots OUTDIR\n");
        return 2;
    }
    QString dir = argv[1];
    QDir().mkpath(dir);
    QTemporaryDir work;
    // The history the pictures show is this run's own.
    qputenv("XDG_STATE_HOME", work.filePath("state").toLocal8Bit());
    QString package = work.filePath("sample.dzk");
    if (!ZK_Sample_build(package.toLocal8Bit().constData()))
        return 1;
    ZK_App_initProcess(nullptr, nullptr);
    bool ok = true;
    ShownSeam seam;

    KorvanaOptions options;
    options.session.simulate = true;
    CKorvanaDlg window(options, &seam);
    window.move(40, 40);
    window.show();
    ok &= waitFor([&] { return windowProbe(window).statusView().state == ZK_DEVICE_CONNECTED; });

    window.simulateUnplug();
    ok &= waitFor([&] { return windowProbe(window).statusView().state == ZK_DEVICE_NONE; });
    ok &= shoot(dir, "no-device", &window);
    ok &= shoot(dir, "settings-disabled", window.findChild<QPushButton*>("1000")->window());

    window.simulatePlug();
    ok &= waitFor([&] { return windowProbe(window).statusView().state == ZK_DEVICE_CONNECTED; });
    window.simulateDiskForm();
    ok &= waitFor([&] { return windowProbe(window).statusView().state == ZK_DEVICE_CONNECTING; });
    ok &= shoot(dir, "connecting", &window);
    ok &= waitFor([&] { return windowProbe(window).statusView().state == ZK_DEVICE_CONNECTED; });

    window.takePackage(package);
    ok &= shoot(dir, "main", &window);

    // The worker's view at about 40 %, as its progress messages set it.
    windowProbe(window).updateHost().setButtonsEnabled(false);
    windowProbe(window).updateHost().setProgressRange(10000);
    windowProbe(window).updateHost().setProgressPosition(4012);
    windowProbe(window).updateHost().setProgressText("Updated 40.12%   Time 1 Second");
    ok &= shoot(dir, "updating", &window);

    // The About box carries the Chinese texts: they must render, not as boxes.
    seam.showAbout = true;
    QMetaObject::invokeMethod(
        &window, [&] { window.runAbout(); }, Qt::QueuedConnection);
    ok &= waitFor([&] { return seam.aboutBox != nullptr; });
    ok &= shoot(dir, "about", seam.aboutBox);
    seam.aboutBox->close();

    // The settings dialog of the connected device (TAVO build, type 5).
    {
        SettingsSnapshot snap;
        ok &= ZK_Settings_precheck(windowProbe(window).link(), &snap, nullptr) == ZK_SETTINGS_READY;
        CConfigDialog dialog(&seam, &window);
        dialog.run(&snap);
        dialog.move(60, 60);
        ok &= shoot(dir, "settings-tavo-type5", &dialog);
        dialog.close();
    }
    // A type 3 device as a Vexaro build shows it, with its mobile data.
    {
        SimConfig config;
        config.name = "screenshot-type3";
        config.profile = "param-type3";
        SimDevice* sim = ZK_Sim_create(config);
        DeviceLink* link = ZK_Link_create(nullptr, nullptr, nullptr, nullptr);
        int hid = 0;
        SettingsSnapshot snap;
        ok &= sim != nullptr;
        if (sim) {
            ZK_Sim_plug(sim);
            ok &= ZK_Link_attach(link, ZK_Sim_path(sim).c_str(), &hid) == ZK_ATTACH_OK &&
                  ZK_Settings_precheck(link, &snap, nullptr) == ZK_SETTINGS_READY;
            CConfigDialog dialog(&seam, &window, "Vexaro");
            dialog.run(&snap);
            dialog.move(60, 60);
            ok &= shoot(dir, "settings-vexaro-type3", &dialog);
            dialog.close();
        }
        ZK_Link_release(link);
        (void)ZK_Sim_destroy(sim);
    }
    // The province dialog over the sample's provinces, three of them ticked.
    {
        UpdatePackage* pkg = ZK_Package_open(package.toLocal8Bit().constData());
        ok &= pkg != nullptr;
        CDialogProvince dialog(&seam, &window);
        dialog.package = pkg;
        dialog.capacity = 4 * 1024 * 1024;
        dialog.start();
        for (int i : {0, 11, 27})
            dialog.provinceBox(i)->click();
        dialog.move(10, 10);
        dialog.show();
        ok &= shoot(dir, "provinces", &dialog);
        dialog.abandon();
        dialog.close();
        ZK_Package_close(pkg);
    }

    windowProbe(window).updateHost().setProgressPosition(10000);
    windowProbe(window).updateHost().setProgressText("Updated 100.00%   Time 2 Second");
    windowProbe(window).updateHost().showResult(true, "Update Successfully!");
    ok &= shoot(dir, "success", &window);
    if (seam.last)
        seam.last->close();

    // A failure's box: the tool's text, its cause and what the device needs now.
    {
        UpdateOutcome failed;
        failed.text = "Update Failed!  -7";
        failed.cause = "the device was unplugged during the gps write";
        failed.wrote = true;
        windowProbe(window).updateHost().showOutcome(failed);
        ok &= seam.last != nullptr && shoot(dir, "failure-cause", seam.last);
        if (seam.last)
            seam.last->close();
    }
    // Older data than the device's is a question.
    {
        UpdatePlan plan;
        RegionDate device{}, packaged{};
        device.year = 2024, device.month = 5, device.day = 20;
        packaged.year = 2023, packaged.month = 11, packaged.day = 14;
        plan.rows.push_back({"gps", 0x4F9000, 3145728, device, packaged, true});
        (void)windowProbe(window).updateHost().confirmOlder(plan);
        ok &= seam.last != nullptr && shoot(dir, "older-question", seam.last);
        if (seam.last)
            seam.last->close();
    }
    // Close during a write asks first: taken while the worker waits for the
    // provinces of a package whose GPS data does not fit.
    {
        std::string provinces =
            testutil::provincePackage(work.filePath("provinces.dzk").toStdString());
        windowProbe(window).updateHost().setButtonsEnabled(true);
        window.takePackage(QString::fromStdString(provinces));
        seam.drive = [&](QDialog* dialog) {
            seam.answer = false; // the question stays open for its picture
            window.close();
            ok &= seam.last != nullptr && shoot(dir, "close-question", seam.last);
            if (seam.last)
                seam.last->close();
            seam.answer = true;
            dialog->reject();
            return (int)QDialog::Rejected;
        };
        QMetaObject::invokeMethod(window.findChild<QPushButton*>("1002"), "click");
        ok &= waitFor([&] { return !windowProbe(window).workerRunning(); }, 30000);
        seam.drive = nullptr;
        if (seam.last)
            seam.last->close();
    }
    // The read-back against the package, then the history of this run.
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(w))
                w->close();
        window.takePackage(package);
        QMetaObject::invokeMethod(window.findChild<QPushButton*>("1002"), "click");
        ok &= waitFor([&] { return !windowProbe(window).workerRunning(); }, 60000);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(w))
                w->close();
        ok &= windowProbe(window).triggerMenu("Verify against the package");
        ok &= waitFor([&] { return !windowProbe(window).workerRunning(); }, 60000);
        ok &= seam.last != nullptr && shoot(dir, "verify-result", seam.last);
        if (seam.last)
            seam.last->close();
        seam.drive = [&](QDialog* dialog) {
            dialog->show();
            ok &= shoot(dir, "history", dialog);
            dialog->close();
            return (int)QDialog::Rejected;
        };
        ok &= windowProbe(window).triggerMenu("History…");
        seam.drive = nullptr;
    }
    // A device whose node the user may not open: the status line names it and the fix.
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(w))
                w->close();
        SimFault denied;
        denied.kind = SIM_FAULT_OPEN_DENIED;
        ZK_Sim_injectFault(windowProbe(window).simulator(), denied);
        window.simulateUnplug();
        window.simulatePlug();
        ok &= waitFor(
            [&] { return window.findChild<QLabel*>("1032")->text().startsWith("No permission"); });
        ok &= shoot(dir, "permission-hint", &window);
    }
    return ok ? 0 : 1;
}
