// The sample package's update against simulated devices that keep USB time
// (--sim-report-us): what an update costs in wall time and CPU, and how well
// the update's expected time and the progress's time left match the wire.
//
// - SampleUpdate/US: the update in this process (the core's workflow on one
//   timed device): wall time, CPU per report (the whole process: tool and
//   simulator), the question's expected time against the real time, and the
//   progress's time left at 10, 50 and 90 % against the time really left.
//   US 0: the tool's and the simulator's CPU alone.
// - CliUpdate/DEVICES/US: korvana-cli as a user runs it (`update` for one
//   device, `update --all` for 2, 4 and 8): wall time, wall time over one
//   device's, and CPU per report (the child's user and system time over the
//   reports all its simulated devices moved, so per report of each device).
// - MeasuredReportTime/US: the report time the question measures, over the
//   device's, across many measurements.
//
// Minutes, not seconds: an update moves about 72,500 reports (15 s at 200 us,
// 73 s at 1000 us). Not run by CI; run alone on an idle machine:
//
//   build/tests/korvana_bench --benchmark_filter='SampleUpdate|CliUpdate|MeasuredReportTime'
#include "appcore/session.h"
#include "appcore/update.h"
#include "package/package.h"
#include "package/sample.h"
#include "sim.h"
#include "support/log.h"
#include "testutil.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double processCpuS() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// The sample package, written once per run.
const std::string& samplePath() {
    static testutil::TempDir dir;
    static std::string path = [] {
        std::string p = dir.file("sample.dzk");
        return ZK_Sample_build(p.c_str()) ? p : std::string();
    }();
    return path;
}

// The workflow's host as a terminal without one: yes to everything, no
// provinces (the sample's national data fits), and the progress's time left
// taken as the bar computes it (bytes left over the rate so far).
class BenchHost : public UpdateHost {
  public:
    static constexpr uint32_t kMarks[3] = {1000, 5000, 9000}; // 10, 50, 90 %

    std::string file;
    DeviceLink* deviceLink = nullptr;
    bool success = false;
    bool taken[3] = {};
    double leftS[3] = {};    // the time left shown at each mark
    Clock::time_point at[3]; // when it was shown

    std::string localFile() override { return file; }
    DeviceLink* link() override { return deviceLink; }
    void setButtonsEnabled(bool) override {}
    void setProgressText(const char*) override {}
    void setProgressRange(uint32_t) override {}
    void setProgressPosition(uint32_t) override {}
    void progressEvent(const ProgressEvent& e) override {
        uint32_t elapsedMs = e.nowTick - e.startTick;
        if (e.kind != ZK_PROGRESS_VALUE || !e.bytesTotal || !e.bytesDone || elapsedMs < 500)
            return;
        double rate = (double)e.bytesDone * 1000.0 / elapsedMs;
        for (int i = 0; i < 3; ++i) {
            if (taken[i] || e.value < kMarks[i])
                continue;
            taken[i] = true;
            leftS[i] = (double)(e.bytesTotal - std::min(e.bytesDone, e.bytesTotal)) / rate;
            at[i] = Clock::now();
        }
    }
    int selectProvinces(UpdatePackage*, uint32_t, int32_t*, int*) override { return 1; }
    void showResult(bool ok, const std::string&) override { success = ok; }
};

void BM_SampleUpdate(benchmark::State& state) {
    ZK_Log_setSink(nullptr, nullptr);
    const uint32_t reportUs = (uint32_t)state.range(0);
    if (samplePath().empty()) {
        state.SkipWithError("cannot write the sample package");
        return;
    }
    double wallS = 0, cpuS = 0, expectedS = 0, reports = 0;
    double leftError[3] = {};
    for (auto _ : state) {
        BenchHost host;
        SessionOptions options;
        options.simulate = true;
        options.simReportUs = reportUs;
        options.progress = ZK_Update_onWriteProgress;
        options.progressUser = static_cast<UpdateHost*>(&host);
        AppSession session;
        if (ZK_Session_open(options, &session) != ZK_SESSION_OK) {
            state.SkipWithError("cannot open the simulated device");
            return;
        }
        // The question's figure, as the terminal computes it before asking.
        UpdatePackage* package = ZK_Package_open(samplePath().c_str());
        UpdatePlan plan;
        PlanRequest request;
        request.measure = true;
        bool planned = package && ZK_Update_plan(session.link, package, request, &plan);
        ZK_Package_close(package);
        if (!planned || plan.expectedMs == 0) {
            state.SkipWithError("no plan or no report rate");
            return;
        }
        expectedS += (double)plan.expectedMs / 1000.0;

        host.file = samplePath();
        host.deviceLink = session.link;
        uint64_t reportsBefore = ZK_Sim_reportCount(session.sim);
        double cpuBefore = processCpuS();
        auto start = Clock::now();
        (void)ZK_Update_run(host);
        auto end = Clock::now();
        cpuS += processCpuS() - cpuBefore;
        wallS += std::chrono::duration<double>(end - start).count();
        reports += (double)(ZK_Sim_reportCount(session.sim) - reportsBefore);
        if (!host.success) {
            state.SkipWithError("the update failed");
            return;
        }
        for (int i = 0; i < 3; ++i) {
            double really = std::chrono::duration<double>(end - host.at[i]).count();
            leftError[i] += host.taken[i] && really > 0 ? (host.leftS[i] - really) / really : 0;
        }
    }
    const double n = (double)state.iterations();
    state.counters["wall_s"] = wallS / n;
    state.counters["reports"] = reports / n;
    state.counters["wall_us_per_report"] = wallS * 1e6 / reports;
    state.counters["cpu_us_per_report"] = cpuS * 1e6 / reports;
    if (reportUs == 0)
        return; // no time to estimate: the run is the tool's and the simulator's CPU alone
    state.counters["expected_s"] = expectedS / n;
    state.counters["expected_error_pct"] = (expectedS - wallS) * 100.0 / wallS;
    state.counters["left_error_pct_at_10"] = leftError[0] * 100.0 / n;
    state.counters["left_error_pct_at_50"] = leftError[1] * 100.0 / n;
    state.counters["left_error_pct_at_90"] = leftError[2] * 100.0 / n;
}
BENCHMARK(BM_SampleUpdate)
    ->ArgName("us")
    ->Arg(0)
    ->Arg(200)
    ->Arg(1000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

struct ChildRun {
    int exitCode = -1;
    double wallS = 0, cpuS = 0;
    uint64_t reports = 0; // over every simulated device, from the simulator's log lines
    std::string err;
};

// Runs korvana-cli with `args` (stdin and stdout /dev/null, stderr to a file)
// and takes its wall time and its user and system time.
ChildRun runCli(const std::vector<std::string>& args, const std::string& errPath) {
    ChildRun run;
    std::vector<char*> argv;
    std::string cli = KORVANA_CLI_PATH;
    argv.push_back(cli.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    auto start = Clock::now();
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, cli.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.wallS = secondsSince(start);
    run.cpuS = (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
               (double)usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::vector<uint8_t> bytes = testutil::readFile(errPath);
    run.err.assign(bytes.begin(), bytes.end());
    // The simulator's line at each device's end: "simulated device NAME: N reports".
    const std::string said = "simulated device ";
    for (size_t at = run.err.find(said); at != std::string::npos;
         at = run.err.find(said, at + said.size())) {
        size_t colon = run.err.find(": ", at);
        if (colon != std::string::npos)
            run.reports += std::strtoull(run.err.c_str() + colon + 2, nullptr, 10);
    }
    return run;
}

// The command line that writes the sample to `devices` simulated devices,
// each keeping its flash under `dir`. One device: `update`; several:
// `update --all`.
std::vector<std::string> updateArgs(int devices, uint32_t reportUs, const std::string& dir) {
    std::vector<std::string> args = {"-v", "--simulate=" + dir + "/flash.bin", "--sim-report-us",
                                     std::to_string(reportUs)};
    if (devices == 1) {
        args.insert(args.end(), {"update", "--yes", samplePath()});
    } else {
        args.insert(args.end(), {"--sim-count", std::to_string(devices), "update", "--all", "--yes",
                                 samplePath()});
    }
    return args;
}

void BM_CliUpdate(benchmark::State& state) {
    const int devices = (int)state.range(0);
    const uint32_t reportUs = (uint32_t)state.range(1);
    // Wall time of one device at each report time, for the ratio.
    static std::map<uint32_t, double> oneDeviceS;
    if (samplePath().empty()) {
        state.SkipWithError("cannot write the sample package");
        return;
    }
    double wallS = 0, cpuS = 0, reports = 0;
    for (auto _ : state) {
        testutil::TempDir dir; // fresh devices every run: the same writes each time
        ChildRun run = runCli(updateArgs(devices, reportUs, dir.path()), dir.file("stderr.txt"));
        if (run.exitCode != 0 || run.reports == 0) {
            std::fprintf(stderr, "%s", run.err.c_str());
            state.SkipWithError("korvana-cli update failed");
            return;
        }
        wallS += run.wallS;
        cpuS += run.cpuS;
        reports += (double)run.reports;
    }
    const double n = (double)state.iterations();
    if (devices == 1)
        oneDeviceS[reportUs] = wallS / n;
    state.counters["wall_s"] = wallS / n;
    if (oneDeviceS.count(reportUs))
        state.counters["wall_over_one_device"] = wallS / n / oneDeviceS[reportUs];
    state.counters["reports_per_device"] = reports / n / devices;
    state.counters["cpu_us_per_report"] = cpuS * 1e6 / reports;
}
BENCHMARK(BM_CliUpdate)
    ->ArgNames({"devices", "us"})
    ->Args({1, 200})
    ->Args({2, 200})
    ->Args({4, 200})
    ->Args({8, 200})
    ->Args({1, 1000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The report time the question measures (a few get-version exchanges)
// against the device's, over many measurements: how far the scheduler can
// push the estimate.
void BM_MeasuredReportTime(benchmark::State& state) {
    ZK_Log_setSink(nullptr, nullptr);
    const uint32_t reportUs = (uint32_t)state.range(0);
    SessionOptions options;
    options.simulate = true;
    options.simReportUs = reportUs;
    AppSession session;
    if (ZK_Session_open(options, &session) != ZK_SESSION_OK) {
        state.SkipWithError("cannot open the simulated device");
        return;
    }
    std::vector<double> ratios;
    for (auto _ : state) {
        double ms = ZK_Update_measureReportMs(session.link);
        if (ms <= 0) {
            state.SkipWithError("the measurement failed");
            return;
        }
        ratios.push_back(ms * 1000.0 / reportUs);
        usleep(10000); // as before the question: the wire idle
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio_min"] = ratios.front();
    state.counters["ratio_p50"] = ratios[ratios.size() / 2];
    state.counters["ratio_p90"] = ratios[ratios.size() * 9 / 10];
    state.counters["ratio_max"] = ratios.back();
}
BENCHMARK(BM_MeasuredReportTime)->ArgName("us")->Arg(200)->Arg(1000)->Iterations(200);

} // namespace
