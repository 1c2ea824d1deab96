// What --record costs: CPU per report of a 256 KiB ZK_Flash_write with the
// device not recorded, recorded to a plain file and to a gzip file, and what
// the same write costs when a recording plays the device.
//
// Two devices: the simulator (the whole path a run takes with --simulate)
// and a do-nothing backend that takes every report and answers every command
// (the tool's own cost, where the recorder's share shows most). CPU is the
// calling thread's, user and system: the recorder writes each line from
// that thread.
#include "device/cmd.h"
#include "device/trace.h"
#include "sim.h"
#include "testutil.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr uint32_t WRITE_BYTES = 256u << 10;
constexpr uint64_t REPORTS_PER_WRITE = WRITE_BYTES / 64 + 3; // data, command, reply, late check

double threadCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// Takes every report; a read with a bound answers with a valid reply, one
// without (the late-reply check) with nothing.
uint8_t g_reply[65];
int nullEnumerate(uint16_t, uint16_t, ZK_HidDeviceInfo*, int) {
    return 0;
}
bool nullOwns(const char* path) {
    return std::strncmp(path, "null:", 5) == 0;
}
int nullOpen(const char*, void** handle) {
    static int device;
    *handle = &device;
    std::memset(g_reply, 0xCC, sizeof g_reply);
    uint8_t* block = g_reply + 1;
    std::memset(block, 0, 27);
    block[1] = 0x17;
    std::memcpy(block + 19, "HIDC", 4);
    uint32_t sum = 0;
    for (int i = 0; i < 23; ++i)
        sum += block[i];
    std::memcpy(block + 23, &sum, 4);
    g_reply[0] = 0;
    return ZK_HID_OK;
}
int nullWrite(void*, const uint8_t*, size_t length, size_t* count) {
    *count = length;
    return ZK_HID_OK;
}
int nullRead(void*, uint8_t* report, size_t capacity, int timeoutMs, size_t* count) {
    if (timeoutMs == 0)
        return ZK_HID_ERR_TIMEOUT;
    std::memcpy(report, g_reply, capacity < 65 ? capacity : 65);
    *count = capacity < 65 ? capacity : 65;
    return ZK_HID_OK;
}
void nullClose(void*) {}

const ZK_HidBackend NULL_BACKEND = {
    .name = "null",
    .enumerate = nullEnumerate,
    .ownsPath = nullOwns,
    .open = nullOpen,
    .write = nullWrite,
    .read = nullRead,
    .close = nullClose,
};

enum Recording { NONE, PLAIN, GZIP };

// One write per iteration on a device opened at `path`, recorded as asked;
// the recorder and the port are set up and closed outside the timing.
void timeWrites(benchmark::State& state, const std::string& path, Recording recording) {
    testutil::TempDir dir;
    std::string file = dir.file(recording == GZIP ? "bench.jsonl.gz" : "bench.jsonl");
    std::vector<uint8_t> data(WRITE_BYTES, 0x3C);
    double cpu = 0;
    uint64_t reports = 0;
    size_t bytesRecorded = 0;
    for (auto _ : state) {
        TraceRecorder* recorder = nullptr;
        if (recording != NONE) {
            char why[ZK_TRACE_WHY_CAPACITY];
            recorder = ZK_Trace_createRecorder(file.c_str(), "bench", why, sizeof why);
            ZK_Trace_setRecorder(recorder);
        }
        CommandChannel* channel = ZK_Channel_create();
        ZK_Channel_attachPort(channel, ZK_Port_open(path.c_str()));
        channel->deviceVersion = 1046;
        double t0 = threadCpuNs();
        int ok = ZK_Flash_write(channel, 0x100000, data.data(), WRITE_BYTES, 0, 0);
        cpu += threadCpuNs() - t0;
        reports += REPORTS_PER_WRITE;
        ZK_Channel_destroy(channel);
        if (recorder) {
            char why[ZK_TRACE_WHY_CAPACITY];
            if (ZK_Trace_closeRecorder(recorder, why, sizeof why) != ZK_TRACE_RECORDED)
                state.SkipWithError(why);
            bytesRecorded = testutil::readFile(file).size();
        }
        if (!ok)
            state.SkipWithError("the write failed");
    }
    state.counters["cpu_us_per_report"] = cpu / 1000.0 / (double)reports;
    if (bytesRecorded)
        state.counters["file_bytes_per_report"] = (double)bytesRecorded / REPORTS_PER_WRITE;
}

void onSim(benchmark::State& state, Recording recording) {
    SimConfig config;
    config.name = "bench-trace";
    config.profile = "blank";
    SimDevice* sim = ZK_Sim_create(config);
    ZK_Sim_setRawCaptureLimit(sim, 0);
    ZK_Sim_plug(sim);
    timeWrites(state, ZK_Sim_path(sim), recording);
    ZK_Sim_destroy(sim);
}

void onNull(benchmark::State& state, Recording recording) {
    ZK_Hid_registerBackend(&NULL_BACKEND);
    timeWrites(state, "null:0#vid_0416&pid_b500", recording);
    ZK_Hid_unregisterBackend(&NULL_BACKEND);
}

// The same write answered by a recording of it.
void BM_Replay_FlashWrite256K(benchmark::State& state) {
    testutil::TempDir dir;
    std::string file = dir.file("write.jsonl");
    ZK_Hid_registerBackend(&NULL_BACKEND);
    char why[ZK_TRACE_WHY_CAPACITY];
    TraceRecorder* recorder = ZK_Trace_createRecorder(file.c_str(), "bench", why, sizeof why);
    ZK_Trace_setRecorder(recorder);
    std::vector<uint8_t> data(WRITE_BYTES, 0x3C);
    CommandChannel* channel = ZK_Channel_create();
    ZK_Channel_attachPort(channel, ZK_Port_open("null:0#vid_0416&pid_b500"));
    channel->deviceVersion = 1046;
    int recorded = ZK_Flash_write(channel, 0x100000, data.data(), WRITE_BYTES, 0, 0);
    ZK_Channel_destroy(channel);
    (void)ZK_Trace_closeRecorder(recorder, why, sizeof why);
    ZK_Hid_unregisterBackend(&NULL_BACKEND);
    if (!recorded)
        state.SkipWithError("the recorded write failed");

    double cpu = 0;
    uint64_t reports = 0;
    for (auto _ : state) {
        TracePlayer* player = ZK_Trace_createPlayer(file.c_str(), why, sizeof why);
        ZK_Trace_plugPlayer(player);
        char path[ZK_HID_PATH_CAPACITY];
        ZK_Trace_playerPath(player, path);
        channel = ZK_Channel_create();
        ZK_Channel_attachPort(channel, ZK_Port_open(path));
        channel->deviceVersion = 1046;
        double t0 = threadCpuNs();
        int ok = ZK_Flash_write(channel, 0x100000, data.data(), WRITE_BYTES, 0, 0);
        cpu += threadCpuNs() - t0;
        reports += REPORTS_PER_WRITE;
        ZK_Channel_destroy(channel);
        ZK_Trace_closePlayer(player);
        if (!ok)
            state.SkipWithError("the replayed write failed");
    }
    state.counters["cpu_us_per_report"] = cpu / 1000.0 / (double)reports;
}

// One data report's line alone, both ways: the recorder's share that is not
// the file's.
TraceEvent dataReport() {
    TraceEvent e;
    std::memset(&e, 0, sizeof e);
    e.op = ZK_TRACE_WRITE;
    e.ms = 123456;
    e.length = e.count = 65;
    for (int i = 1; i < 65; ++i)
        e.data[i] = (uint8_t)(i * 37);
    return e;
}

void BM_Trace_FormatLine(benchmark::State& state) {
    TraceEvent e = dataReport();
    char line[ZK_TRACE_LINE_MAX];
    for (auto _ : state)
        benchmark::DoNotOptimize(ZK_Trace_formatEvent(&e, line, sizeof line));
}

void BM_Trace_ParseLine(benchmark::State& state) {
    TraceEvent e = dataReport();
    char line[ZK_TRACE_LINE_MAX];
    size_t length = ZK_Trace_formatEvent(&e, line, sizeof line);
    for (auto _ : state)
        benchmark::DoNotOptimize(ZK_Trace_parseEvent(line, length - 1, &e, nullptr, 0));
}

void BM_Trace_SimWrite256K_NotRecorded(benchmark::State& s) {
    onSim(s, NONE);
}
void BM_Trace_SimWrite256K_Recorded(benchmark::State& s) {
    onSim(s, PLAIN);
}
void BM_Trace_SimWrite256K_RecordedGzip(benchmark::State& s) {
    onSim(s, GZIP);
}
void BM_Trace_ToolWrite256K_NotRecorded(benchmark::State& s) {
    onNull(s, NONE);
}
void BM_Trace_ToolWrite256K_Recorded(benchmark::State& s) {
    onNull(s, PLAIN);
}
void BM_Trace_ToolWrite256K_RecordedGzip(benchmark::State& s) {
    onNull(s, GZIP);
}

BENCHMARK(BM_Trace_SimWrite256K_NotRecorded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trace_SimWrite256K_Recorded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trace_SimWrite256K_RecordedGzip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trace_ToolWrite256K_NotRecorded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trace_ToolWrite256K_Recorded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trace_ToolWrite256K_RecordedGzip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Replay_FlashWrite256K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trace_FormatLine);
BENCHMARK(BM_Trace_ParseLine);

} // namespace
