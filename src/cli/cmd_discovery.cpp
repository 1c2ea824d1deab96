// Discovery commands: devices (what is attached now) and watch (follow
// arrivals and removals as the main window does, one status line per change).
#include "cli.h"
#include "format.h"
#include "session.h"

#include "appcore/watch.h"
#include "device/detect.h"
#include "device/link.h"
#include "platform/hid.h"
#include "platform/storage.h"
#include "sim.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/timer.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace {

// Under a test root nothing is ejected: the request is told on stderr instead.
int ejectDryRun(void*, const ZK_BlockDisk* disk, const ZK_MountEntry* mount) {
    std::fprintf(stderr, "eject requested: %s (mounted %s at %s); not done under --sys-root\n",
                 disk->devnode, mount ? mount->devnode : "-", mount ? mount->mountPoint : "-");
    return ZK_STORAGE_OK;
}

const ZK_StorageOps* storageOpsFor(const std::string& root) {
    static ZK_StorageOps dryRun;
    if (root.empty() || root == "/")
        return ZK_Storage_systemOps();
    dryRun = *ZK_Storage_systemOps();
    dryRun.eject = ejectDryRun;
    return &dryRun;
}

// ---------------------------------------------------------------- devices

struct DevicesArgs {
    bool json = false;
    std::string sysRoot = "/";
};

int runDevices(const CliContext& ctx, const DevicesArgs& args) {
    ZK_Log_setSink(ctx.verbose ? KorvanaCli_stderrSink : nullptr, nullptr);
    std::vector<SimDevice*> sims;
    if (ctx.simulate && !KorvanaCli_startSimulators(ctx, &sims))
        return CLI_EXIT_USAGE;

    int n = 0;
    std::vector<ZK_HidDeviceInfo> hid =
        ZK_Hid_enumerateAll(ZK_DEVICE_VENDOR_ID, ZK_DEVICE_PRODUCT_ID, &n);
    bool listed = true;
    if (n < 0) {
        std::fprintf(stderr, "HID interfaces cannot be listed: %s\n", ZK_Hid_describe(n));
        listed = false;
    }
    std::erase_if(hid, [](const ZK_HidDeviceInfo& d) { return !ZK_Detect_matchHidPath(d.path); });

    std::vector<ZK_DiskForm> disks(ZK_STORAGE_MAX_DISKS);
    int d = ZK_Detect_listDiskForms(args.sysRoot.c_str(), storageOpsFor(args.sysRoot), disks.data(),
                                    ZK_STORAGE_MAX_DISKS);
    if (d < 0) {
        std::fprintf(stderr, "Disks cannot be listed: %s\n", ZK_Storage_describe(d));
        d = 0;
        listed = false;
    }
    disks.resize((size_t)d);
    KorvanaCli_stopSimulators(ctx, &sims);

    if (args.json) {
        nlohmann::json doc = {
            {"schema", 1}, {"hid", nlohmann::json::array()}, {"disks", nlohmann::json::array()}};
        for (const auto& h : hid)
            doc["hid"].push_back(
                {{"path", h.path},
                 {"backend", h.backend},
                 {"serial", h.serial[0] ? nlohmann::json(h.serial) : nlohmann::json(nullptr)}});
        for (const auto& f : disks) {
            char vendor[ZK_STORAGE_TEXT_CAPACITY];
            ZK_Detect_normalizeVendor(f.disk.vendor, vendor, sizeof vendor);
            nlohmann::json disk = {{"name", f.disk.name},
                                   {"devnode", f.disk.devnode},
                                   {"vendor", vendor},
                                   {"mounted", f.mounted != 0}};
            if (f.mounted) {
                disk["mountPoint"] = f.mount.mountPoint;
                disk["mountDevice"] = f.mount.devnode;
            }
            doc["disks"].push_back(disk);
        }
        KorvanaCli_printJson(doc, 2);
    } else {
        for (const auto& h : hid) {
            if (h.serial[0])
                std::printf("hid   %-7s %s  serial %s\n", h.backend, h.path, h.serial);
            else
                std::printf("hid   %-7s %s\n", h.backend, h.path);
        }
        for (const auto& f : disks)
            std::printf("disk  %-7s %s\n", f.disk.devnode,
                        f.mounted ? f.mount.mountPoint : "(not mounted)");
        if (hid.empty() && disks.empty())
            std::fprintf(stderr, "%s\n", ZK_TEXT_NO_HARDWARE);
    }
    // A script asks --json what is there: an empty list is an answer too.
    if (args.json)
        return listed ? CLI_EXIT_OK : CLI_EXIT_FAILED;
    return hid.empty() && disks.empty() ? CLI_EXIT_FAILED : CLI_EXIT_OK;
}

// ---------------------------------------------------------------- watch

struct WatchArgs {
    std::string sysRoot = "/";
    int exitAfter = 0;   // status lines; 0: until interrupted
    double timeoutS = 0; // 0: no bound
    uint32_t simReplugMs = 0;
    bool simDiskForm = false; // the simulated device starts in its disk form
};

// The window's message queue: other threads post, the watch loop takes.
struct WatchQueue {
    std::mutex lock;
    std::deque<WatchEvent> items;
    int wakeFd = -1;

    void post(const WatchEvent& item) {
        {
            std::lock_guard<std::mutex> guard(lock);
            items.push_back(item);
        }
        uint64_t one = 1;
        while (write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    std::deque<WatchEvent> takeAll() {
        uint64_t count;
        while (read(wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> guard(lock);
        std::deque<WatchEvent> out;
        out.swap(items);
        return out;
    }
};

// Testing aid: unplugs and plugs the simulated device on the timer service.
struct Replugger {
    std::mutex lock;
    bool stopping = false;
    SimDevice* sim = nullptr;
    uint32_t periodMs = 0;
};

void replugTick(void* user) {
    auto* r = static_cast<Replugger*>(user);
    std::lock_guard<std::mutex> guard(r->lock);
    if (r->stopping)
        return;
    if (ZK_Sim_isPlugged(r->sim))
        ZK_Sim_unplug(r->sim);
    else
        ZK_Sim_plug(r->sim);
    if (!ZK_Timer_after(replugTick, r->periodMs, r))
        ZK_LOG("cannot schedule the next replug");
}

// The watch loop as the window: the application core's device watch, its
// title printed as a line for every refresh.
class Watcher : public DeviceWatchHost {
  public:
    Watcher(const WatchArgs& args, WatchQueue& queue) : args_(args), queue_(queue) {}

    void post(const WatchEvent& event) override { queue_.post(event); }
    void statusChanged(const StatusView& view) override {
        std::printf("%s\n", view.title.c_str());
        std::fflush(stdout);
        ++lines_;
    }
    void attachProblem(int attachResult, int hidResult) override {
        if (attachResult == ZK_ATTACH_OPEN_FAILED)
            std::fprintf(stderr, "The device cannot be opened: %s\n", ZK_Hid_describe(hidResult));
        else if (attachResult == ZK_ATTACH_REFUSED)
            std::fprintf(stderr, "The device belongs to another client; it was refused.\n");
    }
    void diskFormFound(const ZK_DiskProbe& probe) override {
        std::fprintf(stderr, "Disk form found on %s (%s): marker %s, eject %s\n",
                     probe.disk.devnode, probe.mount.mountPoint,
                     ZK_Storage_describe(probe.markerResult),
                     ZK_Storage_describe(probe.ejectResult));
    }

    bool done() const { return args_.exitAfter > 0 && lines_ >= args_.exitAfter; }

  private:
    const WatchArgs& args_;
    WatchQueue& queue_;
    int lines_ = 0;
};

// Runs the loop until Ctrl-C, the time-out or enough lines. CLI_EXIT_OK or
// CLI_EXIT_FAILED when the loop itself failed.
int loop(const WatchArgs& args, DeviceWatch& watch, Watcher& watcher, WatchQueue& queue,
         int signalFd) {
    const uint32_t start = ZK_Clock_tickMs();
    const uint64_t limitMs = args.timeoutS > 0 ? (uint64_t)(args.timeoutS * 1000) : 0;
    while (!watcher.done()) {
        int waitMs = -1;
        if (limitMs) {
            uint32_t spent = ZK_Clock_tickMs() - start;
            if (spent >= limitMs)
                break;
            waitMs = (int)std::min<uint64_t>(limitMs - spent, 60000);
        }
        struct pollfd fds[2] = {{.fd = signalFd, .events = POLLIN, .revents = 0},
                                {.fd = queue.wakeFd, .events = POLLIN, .revents = 0}};
        int ready = poll(fds, 2, waitMs);
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "watch: poll failed: %s\n", std::strerror(errno));
            return CLI_EXIT_FAILED;
        }
        if (ready > 0 && fds[0].revents) {
            // Taken here, so that it is not delivered once the mask is restored.
            struct signalfd_siginfo info;
            while (read(signalFd, &info, sizeof info) < 0 && errno == EINTR) {
            }
            break; // SIGINT or SIGTERM: the clean shutdown below
        }
        if (ready > 0 && fds[1].revents) {
            for (const WatchEvent& event : queue.takeAll()) {
                watch.handle(event);
                if (watcher.done())
                    break;
            }
        }
    }
    return CLI_EXIT_OK;
}

int runWatch(const CliContext& ctx, const WatchArgs& args) {
    ZK_Log_setSink(ctx.verbose ? KorvanaCli_stderrSink : nullptr, nullptr);
    if ((args.simReplugMs || args.simDiskForm) && !ctx.simulate) {
        std::fprintf(stderr, "%s needs --simulate\n",
                     args.simReplugMs ? "--sim-replug" : "--sim-disk-form");
        return CLI_EXIT_USAGE;
    }
    // Signals are taken by the loop, so every thread started from here on
    // must have them blocked.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &signals, &previousMask);
    int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    WatchQueue queue;
    queue.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signalFd < 0 || queue.wakeFd < 0) {
        std::fprintf(stderr, "watch: cannot set up its event loop: %s\n", std::strerror(errno));
        if (signalFd >= 0)
            close(signalFd);
        if (queue.wakeFd >= 0)
            close(queue.wakeFd);
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        return CLI_EXIT_FAILED;
    }

    int rc = CLI_EXIT_OK;
    SimDevice* sim = nullptr;
    SimDisk* disk = nullptr;
    Replugger replugger;
    if (ctx.simulate) {
        sim = KorvanaCli_startSimulator(ctx);
        if (!sim)
            rc = CLI_EXIT_USAGE;
        else
            disk = ZK_SimDisk_create(sim);
    }
    if (rc == CLI_EXIT_OK) {
        // The simulated device brings its own disk form unless a test tree is given.
        DeviceWatchOptions options;
        options.root = args.sysRoot;
        options.storage =
            disk && args.sysRoot == "/" ? ZK_SimDisk_storageOps(disk) : storageOpsFor(args.sysRoot);
        Watcher watcher(args, queue);
        DeviceWatch watch(watcher, options);
        if (args.simDiskForm)
            ZK_SimDisk_show(disk); // the watch starts with the disk form present
        std::string why;
        switch (watch.start(&why)) {
        case ZK_WATCH_NO_LINK:
            std::fprintf(stderr, "Error\n");
            rc = CLI_EXIT_FAILED;
            break;
        case ZK_WATCH_SIMULATED_ONLY:
            std::fprintf(stderr, "Device changes cannot be followed (%s)%s\n", why.c_str(),
                         ctx.simulate ? "; following the simulated device only" : "");
            if (!ctx.simulate)
                rc = CLI_EXIT_FAILED;
            break;
        default:
            break;
        }
        if (rc == CLI_EXIT_OK && sim && args.simReplugMs) {
            replugger.sim = sim;
            replugger.periodMs = args.simReplugMs;
            if (!ZK_Timer_after(replugTick, args.simReplugMs, &replugger))
                std::fprintf(stderr, "watch: cannot schedule the replug\n");
        }
        if (rc == CLI_EXIT_OK)
            rc = loop(args, watch, watcher, queue, signalFd);
        // As the window's destruction: no more events, timers, then the link.
        {
            std::lock_guard<std::mutex> guard(replugger.lock);
            replugger.stopping = true;
        }
        watch.stop();
    }
    ZK_SimDisk_destroy(disk);
    KorvanaCli_stopSimulator(ctx, sim);
    close(signalFd);
    close(queue.wakeFd);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    return rc;
}

} // namespace

void KorvanaCli_addDiscoveryCommands(CLI::App& app, CliContext& ctx) {
    auto devices = std::make_shared<DevicesArgs>();
    auto* devicesCmd = app.add_subcommand(
        "devices", "List the device's HID interfaces and removable disks in its disk form");
    devicesCmd->add_flag("--json", devices->json, "Print JSON instead of text");
    devicesCmd
        ->add_option("--sys-root", devices->sysRoot,
                     "Read sysfs and the mount table under this folder (testing)")
        ->group("Testing");
    devicesCmd->callback([&ctx, devices] { ctx.exitCode = runDevices(ctx, *devices); });

    auto watch = std::make_shared<WatchArgs>();
    auto* watchCmd = app.add_subcommand(
        "watch", "Follow the device's arrivals and removals, printing the window's status line "
                 "for each change (until Ctrl-C)");
    watchCmd->add_option("--exit-after", watch->exitAfter, "End after this many status lines")
        ->check(CLI::NonNegativeNumber);
    watchCmd->add_option("--timeout", watch->timeoutS, "End after this many seconds")
        ->check(CLI::NonNegativeNumber);
    watchCmd
        ->add_option("--sys-root", watch->sysRoot,
                     "Read sysfs and the mount table under this folder; ejects are only told "
                     "(testing)")
        ->group("Testing");
    watchCmd
        ->add_option("--sim-replug", watch->simReplugMs,
                     "With --simulate: unplug and plug the simulated device every MS "
                     "milliseconds (testing)")
        ->check(CLI::Range(1u, 3600000u))
        ->group("Testing");
    watchCmd
        ->add_flag("--sim-disk-form", watch->simDiskForm,
                   "With --simulate: the simulated device starts in its disk form, which the "
                   "watch marks and ejects (testing)")
        ->group("Testing");
    watchCmd->callback([&ctx, watch] { ctx.exitCode = runWatch(ctx, *watch); });
}
