// The network path's costs, side by side with the standard tools in the same
// run: a 200 MiB download from lighttpd on 127.0.0.1 against `curl -o`, and
// the extraction of a 64 MiB package member against `unzip -p`, with the
// extraction's peak memory for a 16 MiB and a 64 MiB member.
//
//   build/tests/korvana_bench --benchmark_filter='Download|Extract'
//
// Counters: MiB_s (wall-clock throughput), cpu_s (CPU time of the transfer:
// this process for ours, the child for the tool's), peak_KiB (resident
// memory the extraction added at its peak).
#include "appcore/fetch.h"
#include "httpserver.h"
#include "net/http.h"
#include "package/zip.h"
#include "support/stream.h"
#include "testutil.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kDownloadBytes = 200 * kMiB;

double seconds(const timeval& t) {
    return (double)t.tv_sec + (double)t.tv_usec / 1e6;
}

double selfCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

long statusKiB(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0)
            kib = std::strtol(line + n, nullptr, 10);
    std::fclose(f);
    return kib;
}

// Starts the peak over from the current resident set.
void resetPeak() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// Runs a program with stdout to `out` (none: /dev/null); its CPU seconds,
// or -1 when it failed.
double runTool(std::vector<std::string> args, const std::string& out = "/dev/null") {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    rusage u{};
    if (wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Writes `bytes` of a mildly compressible pattern in 1 MiB pieces.
bool writePattern(const std::string& path, size_t bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::vector<uint8_t> piece(kMiB);
    bool ok = true;
    for (size_t done = 0; ok && done < bytes; done += piece.size()) {
        uint32_t x = (uint32_t)(done / kMiB) * 2654435761u + 1;
        for (size_t i = 0; i < piece.size(); ++i) {
            x = x * 1103515245u + 12345u;
            piece[i] = (uint8_t)((x >> 24) & 0x3F); // 6 bits of noise: deflate gets ~25 %
        }
        ok = std::fwrite(piece.data(), 1, piece.size(), f) == piece.size();
    }
    return std::fclose(f) == 0 && ok;
}

// The server and the files, made once for the whole run.
struct Fixture {
    testutil::Lighttpd server;
    testutil::TempDir dir;
    bool ready = false;
    std::string zip16, zip64;

    Fixture() {
        if (!server.start())
            return;
        ready = writePattern(server.root() + "/big.bin", kDownloadBytes) && makeZip(16, &zip16) &&
                makeZip(64, &zip64);
    }
    bool makeZip(size_t mib, std::string* out) {
        std::string member = dir.file("member" + std::to_string(mib));
        *out = dir.file("pkg" + std::to_string(mib) + ".zip");
        if (!writePattern(member, mib * kMiB))
            return false;
        const std::string script = "import sys, zipfile\n"
                                   "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) "
                                   "as z: z.write(sys.argv[2], 'FW.dzk')\n";
        bool ok = testutil::spawnWait({"python3", "-c", script, *out, member}) == 0;
        std::remove(member.c_str());
        return ok;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Where the outputs go: memory, so that the disk's writeback (which throttles
// whoever writes when it falls behind) does not decide the comparison.
std::string outputPath(const std::string& name) {
    std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : fixture().dir.path();
    return dir + "/korvana-bench-" + std::to_string(getpid()) + "-" + name;
}

// Totals over the iterations: throughput of all bytes over all time, CPU per run.
struct Totals {
    double wall = 0, cpu = 0, bytes = 0;
    int runs = 0;
    void add(benchmark::State& state, size_t n, double w, double c) {
        state.SetIterationTime(w);
        wall += w;
        cpu += c;
        bytes += (double)n;
        ++runs;
    }
    void report(benchmark::State& state) const {
        if (runs == 0)
            return;
        state.counters["MiB_s"] = benchmark::Counter(bytes / kMiB / wall);
        state.counters["cpu_s"] = benchmark::Counter(cpu / runs);
    }
};

void BM_Download_Korvana(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError("lighttpd or the files are missing");
        return;
    }
    std::string out = outputPath("ours.bin");
    Totals totals;
    for (auto _ : state) {
        CHttpDownload download;
        int end = -1;
        DownloadRequest request;
        request.url = f.server.url("big.bin");
        request.localFile = out;
        request.proxyMode = ZK_PROXY_DIRECT;
        download.SetParameters(DownloadSink{[](void* user, const DownloadEvent* e) {
                                                if (e->kind == ZK_DOWNLOAD_EVENT_FINISHED)
                                                    *static_cast<int*>(user) = e->code;
                                            },
                                            &end},
                               request);
        double cpu0 = selfCpu();
        auto t0 = std::chrono::steady_clock::now();
        std::string started = download.Start(true);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = selfCpu() - cpu0;
        if (!started.empty() || end != 0) {
            state.SkipWithError("the download failed");
            return;
        }
        totals.add(state, kDownloadBytes, wall, cpu);
        std::remove(out.c_str());
    }
    totals.report(state);
}
BENCHMARK(BM_Download_Korvana)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Download_Curl(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError("lighttpd or the files are missing");
        return;
    }
    std::string out = outputPath("curl.bin");
    Totals totals;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        double cpu = runTool({"curl", "-s", "--noproxy", "*", "-o", out, f.server.url("big.bin")});
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (cpu < 0) {
            state.SkipWithError("curl failed");
            return;
        }
        totals.add(state, kDownloadBytes, wall, cpu);
        std::remove(out.c_str());
    }
    totals.report(state);
}
BENCHMARK(BM_Download_Curl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Extract_Korvana(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError("the archives are missing");
        return;
    }
    size_t mib = (size_t)state.range(0);
    const std::string& zip = mib == 16 ? f.zip16 : f.zip64;
    std::string out = outputPath("ours.dzk");
    Totals totals;
    long peak = 0;
    for (auto _ : state) {
        ByteStream* stream = ZK_Stream_create(out.c_str(), ZK_STREAM_WRITE);
        resetPeak();
        long base = statusKiB("VmRSS:");
        double cpu0 = selfCpu();
        auto t0 = std::chrono::steady_clock::now();
        int ok = ZK_Zip_extractPackage(zip.c_str(), nullptr, nullptr, stream);
        ZK_Stream_release(stream);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = selfCpu() - cpu0;
        long added = statusKiB("VmHWM:") - base;
        if (!ok) {
            state.SkipWithError("the extraction failed");
            return;
        }
        peak = added > peak ? added : peak;
        totals.add(state, mib * kMiB, wall, cpu);
    }
    totals.report(state);
    state.counters["peak_KiB"] = benchmark::Counter((double)peak);
    std::remove(out.c_str());
}
BENCHMARK(BM_Extract_Korvana)
    ->Arg(16)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_Extract_Unzip(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError("the archives are missing");
        return;
    }
    std::string out = outputPath("unzip.dzk");
    Totals totals;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        double cpu = runTool({"unzip", "-p", f.zip64, "FW.dzk"}, out);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (cpu < 0) {
            state.SkipWithError("unzip failed");
            return;
        }
        totals.add(state, 64 * kMiB, wall, cpu);
    }
    totals.report(state);
    std::remove(out.c_str());
}
BENCHMARK(BM_Extract_Unzip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
