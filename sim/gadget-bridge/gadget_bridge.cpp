// korvana-gadget-bridge: puts the device simulator behind a USB HID gadget's
// /dev/hidgN (f_hid), so that the same kernel's usbhid enumerates a real USB
// device 0416:B500 with idVendor and idProduct in sysfs, and the tool reaches
// it through usbhid and hidraw as it would reach the hardware.
//
// The gadget's descriptor has no report ids: each read of /dev/hidgN is one
// 64-byte output report of the host, and each write is one 64-byte input
// report for it.
//
// Flow control: usbhid writes an output report synchronously, so the host
// side waits for the bridge and nothing is dropped there. f_hid keeps one
// input report in flight (a write waits until the previous one was taken),
// but hidraw keeps only 64 input reports per reader and drops the rest. So
// while a reply has more reports to come the bridge runs SCHED_IDLE, and the
// tool reading them runs first.
//
// An unbound gadget (the cable pulled) removes the node; the bridge then says
// so and ends with status 3, keeping the flash file. It also ends on
// SIGINT/SIGTERM or after --lifetime seconds.
#include "sim.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kPayload = 64; // report_length of the gadget
constexpr int kExitUnplugged = 3;

volatile sig_atomic_t g_stop = 0;

void onSignal(int) {
    g_stop = 1;
}

struct Options {
    std::string device = "/dev/hidg0";
    std::string profile = "new-502";
    std::string flashFile;
    double lifetimeS = 0;
};

// SCHED_IDLE while a reply has more reports to come, the normal policy when
// it waits for the host.
struct Scheduling {
    bool idle = false;
    void waiting() {
        if (!idle)
            return;
        struct sched_param p = {.sched_priority = 0};
        idle = sched_setscheduler(0, SCHED_OTHER, &p) != 0;
    }
    void sending() {
        if (idle)
            return;
        struct sched_param p = {.sched_priority = 0};
        idle = sched_setscheduler(0, SCHED_IDLE, &p) == 0;
    }
};

double nowS() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s [--device /dev/hidgN] [--profile NAME] [--flash FILE]\n"
                 "          [--lifetime SECONDS]\n",
                 argv0);
}

// The gadget's node while it is bound. Unbinding (the cable pulled) removes
// it; an open descriptor does not always fail then, so the node is watched.
struct Gadget {
    std::string path;
    int fd = -1;
    dev_t rdev = 0;

    bool open() {
        fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0)
            return false;
        rdev = st.st_rdev;
        return true;
    }
    bool unplugged() const {
        struct stat st;
        return stat(path.c_str(), &st) != 0 || st.st_rdev != rdev;
    }
    // Writes one whole input report, waiting while the previous one is still
    // in flight; false with errno set when the gadget is gone or a signal
    // asked to stop.
    bool write(const uint8_t* data, size_t size) const {
        for (;;) {
            ssize_t n = ::write(fd, data, size);
            if (n == (ssize_t)size)
                return true;
            if (n >= 0) {
                errno = EIO; // f_hid takes a report whole or not at all
                return false;
            }
            if (errno != EAGAIN && errno != EINTR)
                return false;
            if (g_stop) {
                errno = EINTR;
                return false;
            }
            if (unplugged()) {
                errno = ENODEV;
                return false;
            }
            struct pollfd p = {fd, POLLOUT, 0};
            (void)poll(&p, 1, 20);
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc && argv[i]; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--device" && v)
            o.device = argv[++i];
        else if (a == "--profile" && v)
            o.profile = argv[++i];
        else if (a == "--flash" && v)
            o.flashFile = argv[++i];
        else if (a == "--lifetime" && v)
            o.lifetimeS = std::atof(argv[++i]);
        else {
            usage(argv[0]);
            return 2;
        }
    }

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal; // no SA_RESTART: poll returns EINTR
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    Gadget gadget{o.device};
    if (!gadget.open()) {
        std::fprintf(stderr, "gadget-bridge: cannot open %s: %s\n", o.device.c_str(),
                     std::strerror(errno));
        if (gadget.fd >= 0)
            close(gadget.fd);
        return 1;
    }

    SimConfig config;
    config.name = "korvana-gadget";
    config.profile = o.profile.c_str();
    config.flashFile = o.flashFile.empty() ? nullptr : o.flashFile.c_str();
    std::string why;
    SimDevice* sim = ZK_Sim_create(config, &why);
    if (!sim) {
        std::fprintf(stderr, "gadget-bridge: cannot create the simulated device (profile %s): %s\n",
                     o.profile.c_str(), why.c_str());
        close(gadget.fd);
        return 2;
    }
    ZK_Sim_setRawCaptureLimit(sim, 0);
    std::fprintf(stderr, "gadget-bridge: serving %s (profile %s%s%s)\n", o.device.c_str(),
                 o.profile.c_str(), o.flashFile.empty() ? "" : ", flash ", o.flashFile.c_str());

    const double start = nowS();
    unsigned long outputs = 0, inputs = 0;
    int rc = 0;
    Scheduling sched;
    std::vector<uint8_t> report, next;
    uint8_t buffer[kPayload + 1];
    while (!g_stop) {
        if (o.lifetimeS > 0 && nowS() - start >= o.lifetimeS)
            break;
        // A short poll: delayed replies (fault injection) and the stop flag
        // are picked up between reports.
        if (gadget.unplugged()) {
            std::fprintf(stderr, "gadget-bridge: %s was unplugged\n", o.device.c_str());
            rc = kExitUnplugged;
            break;
        }
        struct pollfd p = {gadget.fd, POLLIN, 0};
        int ready = poll(&p, 1, 20);
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "gadget-bridge: poll on %s failed: %s\n", o.device.c_str(),
                         std::strerror(errno));
            rc = 1;
            break;
        }
        if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            std::fprintf(stderr, "gadget-bridge: %s was unplugged\n", o.device.c_str());
            rc = kExitUnplugged;
            break;
        }
        if (ready > 0 && (p.revents & POLLIN)) {
            ssize_t n = read(gadget.fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) {
                std::fprintf(stderr, "gadget-bridge: reading %s failed (%s): unplugged\n",
                             o.device.c_str(), n < 0 ? std::strerror(errno) : "end of file");
                rc = kExitUnplugged;
                break;
            }
            ++outputs;
            // Whatever the host sent, the engine sees exactly one 64-byte payload.
            uint8_t payload[kPayload] = {};
            std::memcpy(payload, buffer, (size_t)n < kPayload ? (size_t)n : kPayload);
            ZK_Sim_receiveReport(sim, payload, kPayload);
        }
        bool have = ZK_Sim_takeReport(sim, &report);
        while (have && !g_stop) {
            have = ZK_Sim_takeReport(sim, &next);
            if (have)
                sched.sending();
            else
                sched.waiting();
            // The engine's reports carry the report id first; the gadget's have none.
            uint8_t payload[kPayload] = {};
            if (!report.empty())
                std::memcpy(payload, report.data() + 1,
                            report.size() - 1 < kPayload ? report.size() - 1 : kPayload);
            // A short-report fault sends fewer bytes, as the device would.
            size_t size = report.empty() ? 0 : report.size() - 1;
            if (size > kPayload)
                size = kPayload;
            if (size > 0 && !gadget.write(payload, size)) {
                if (!g_stop) {
                    std::fprintf(stderr, "gadget-bridge: writing to %s failed (%s): unplugged\n",
                                 o.device.c_str(), std::strerror(errno));
                    rc = kExitUnplugged;
                }
                g_stop = 1;
                break;
            }
            ++inputs;
            report.swap(next);
        }
        sched.waiting();
    }

    close(gadget.fd);
    std::string saveWhy;
    if (ZK_Sim_destroy(sim, &saveWhy) == 0) { // saves the flash file
        std::fprintf(stderr, "gadget-bridge: saving the flash file failed: %s\n", saveWhy.c_str());
        if (rc == 0)
            rc = 1;
    }
    std::fprintf(stderr, "gadget-bridge: ended after %lu output and %lu input reports\n", outputs,
                 inputs);
    return rc;
}
