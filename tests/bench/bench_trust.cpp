// Verify and backup against the simulator, through the HID layer and the
// real protocol code: reports per second (wall clock) and CPU per report on
// the calling thread, which also runs the simulator's engine (see
// bench_device for the engine alone); the digest and the comparison they
// add, alone; and, as counters, the expected time of each at 1 ms per
// report, the rate of a USB full-speed HID endpoint.
#include "appcore/backup.h"
#include "appcore/restore.h"
#include "appcore/update.h"
#include "appcore/verify.h"
#include "package/sample.h"
#include "sim.h"
#include "support/log.h"
#include "testutil.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kFlash = 8u << 20;

double threadCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

class QuietHost : public UpdateHost {
  public:
    std::string file;
    DeviceLink* deviceLink = nullptr;
    std::string localFile() override { return file; }
    DeviceLink* link() override { return deviceLink; }
    void setButtonsEnabled(bool) override {}
    void setProgressText(const char*) override {}
    void setProgressRange(uint32_t) override {}
    void setProgressPosition(uint32_t) override {}
    int selectProvinces(UpdatePackage*, uint32_t, int32_t*, int*) override { return 1; }
    void showResult(bool, const std::string&) override {}
};

// A simulated 8 MiB device on a link, optionally updated with the sample.
struct Device {
    explicit Device(const char* name) {
        ZK_Log_setSink(nullptr, nullptr);
        SimConfig config;
        config.name = name;
        sim = ZK_Sim_create(config);
        ZK_Sim_setRawCaptureLimit(sim, 0);
        ZK_Sim_plug(sim);
        host.deviceLink = ZK_Link_create(nullptr, nullptr, nullptr, nullptr);
        attached =
            ZK_Link_attach(host.deviceLink, ZK_Sim_path(sim).c_str(), nullptr) == ZK_ATTACH_OK;
    }
    ~Device() {
        ZK_Package_close(package);
        ZK_Link_release(host.deviceLink);
        ZK_Sim_destroy(sim);
    }
    bool updateWithSample() {
        host.file = dir.file("sample.dzk");
        if (!ZK_Sample_build(host.file.c_str()) || !ZK_Update_run(host).success)
            return false;
        PackageCheck checked;
        if (ZK_Update_checkPackage(host.file, &checked) != ZK_PACKAGE_USABLE)
            return false;
        package = checked.package;
        return true;
    }
    testutil::TempDir dir;
    SimDevice* sim = nullptr;
    QuietHost host;
    UpdatePackage* package = nullptr;
    bool attached = false;
};

void countReports(benchmark::State& state, double cpuNs, uint64_t reportsPerRun,
                  uint64_t expectedMsAt1) {
    double reports = (double)reportsPerRun * (double)state.iterations();
    state.counters["reports_per_s"] = benchmark::Counter(reports, benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_report"] = cpuNs / 1000.0 / reports;
    state.counters["reports"] = (double)reportsPerRun;
    state.counters["s_at_1ms_per_report"] = (double)expectedMsAt1 / 1000.0;
}

// The whole flash under one read command, then its SHA-256.
void BM_Backup8MiB(benchmark::State& state) {
    Device d("bench-backup");
    if (!d.attached) {
        state.SkipWithError("no device");
        return;
    }
    std::vector<uint8_t> image;
    BackupHeader header;
    std::string why;
    double cpu = 0;
    for (auto _ : state) {
        double t0 = threadCpuNs();
        int r = ZK_Backup_readFlash(d.host.deviceLink, &image, &header, &why);
        cpu += threadCpuNs() - t0;
        if (r != ZK_BACKUP_OK)
            state.SkipWithError(why.c_str());
        ZK_Sim_clearTraffic(d.sim);
    }
    countReports(state, cpu, kFlash / 64 + 2, ZK_Backup_expectedMs(kFlash, 1.0));
    state.counters["restore_s_at_1ms_per_report"] =
        (double)ZK_Restore_expectedMs(kFlash, 1, 1.0) / 1000.0;
}

// Every region the sample writes, read back and compared.
void BM_VerifySample(benchmark::State& state) {
    Device d("bench-verify");
    if (!d.attached || !d.updateWithSample()) {
        state.SkipWithError("the sample could not be written");
        return;
    }
    VerifyReport report;
    double cpu = 0;
    for (auto _ : state) {
        double t0 = threadCpuNs();
        int r = ZK_Verify_package(d.host.deviceLink, d.package, {}, &report);
        cpu += threadCpuNs() - t0;
        if (r != ZK_VERIFY_EQUAL)
            state.SkipWithError(report.cause.c_str());
        ZK_Sim_clearTraffic(d.sim);
    }
    uint32_t commands = (uint32_t)report.rows.size();
    countReports(state, cpu, report.bytes / 64 + 2ull * commands,
                 ZK_Verify_expectedMs(report.bytes, commands, 1.0));
    state.counters["bytes"] = (double)report.bytes;
}

// What the two add to the transfer, per 64-byte report.
void BM_Sha256Of8MiB(benchmark::State& state) {
    std::vector<uint8_t> image(kFlash, 0x5A);
    uint8_t digest[ZK_SHA256_BYTES];
    for (auto _ : state)
        benchmark::DoNotOptimize(ZK_Digest_sha256(image.data(), image.size(), digest));
    state.counters["ns_per_report"] =
        benchmark::Counter((double)kFlash / 64.0 * (double)state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CompareOf8MiB(benchmark::State& state) {
    std::vector<uint8_t> read(kFlash, 0x5A), expected(kFlash - 100, 0x5A);
    read.back() = 0xFF; // the padding
    for (auto _ : state)
        benchmark::DoNotOptimize(
            ZK_Verify_compare("gps", 0, read.data(), kFlash, expected.data(), kFlash - 100));
    state.counters["ns_per_report"] =
        benchmark::Counter((double)kFlash / 64.0 * (double)state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Backup8MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifySample)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256Of8MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompareOf8MiB)->Unit(benchmark::kMillisecond);

} // namespace
