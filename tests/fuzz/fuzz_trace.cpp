// libFuzzer target for the trace reader: any bytes are refused with a line
// number or read into a trace that, written out again, reads back the same;
// the player then plays the trace to itself.
//
// Seeds: tests/fuzz/corpus/trace (small recordings). Run with a scratch
// corpus first so that new inputs do not land in the repository:
//   build-fuzz/tests/fuzz_trace -max_total_time=600 /tmp/trace-corpus tests/fuzz/corpus/trace
#include "device/trace.h"
#include "support/log.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool sameEvent(const TraceEvent& a, const TraceEvent& b) {
    return a.op == b.op && a.ms == b.ms && a.line == b.line && a.result == b.result &&
           a.length == b.length && a.count == b.count && a.timeoutMs == b.timeoutMs &&
           std::memcmp(a.data, b.data, a.length) == 0;
}

// Does what each event says, on the player's device.
void playToItself(Trace* trace) {
    TracePlayer* player = ZK_Trace_createPlayerFrom(trace, "fuzz");
    if (!player)
        return;
    ZK_Trace_plugPlayer(player);
    char path[ZK_HID_PATH_CAPACITY];
    ZK_Trace_playerPath(player, path);
    ZK_HidDevice device{};
    TracePlayerState state;
    ZK_Trace_playerState(player, &state);
    if (ZK_Hid_open(path, &device) == ZK_HID_OK) {
        uint8_t report[ZK_HID_REPORT_SIZE] = {};
        size_t count = 0;
        for (uint32_t step = 0; step < state.total + 2; ++step) {
            // Alternate writes of a fixed report and reads: differences,
            // unplugs and the end all come up.
            if (step % 3 == 1)
                (void)ZK_Hid_write(&device, report, sizeof report, &count);
            else
                (void)ZK_Hid_read(&device, report, sizeof report, 1000, &count);
        }
        ZK_Hid_close(&device);
    }
    char problem[ZK_TRACE_WHY_CAPACITY];
    (void)ZK_Trace_deviceProblem(&device, problem, sizeof problem);
    ZK_Trace_playerState(player, &state);
    if (strnlen(state.problem, sizeof state.problem) == sizeof state.problem)
        std::abort();
    ZK_Trace_closePlayer(player);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (ZK_Log_setSink(nullptr, nullptr), true);
    (void)quiet;
    // An exact-size heap copy, so that a read one past the end is caught.
    char* copy = static_cast<char*>(std::malloc(size ? size : 1));
    if (!copy)
        return 0;
    if (size)
        std::memcpy(copy, data, size);
    Trace trace{};
    char why[ZK_TRACE_WHY_CAPACITY] = "";
    int ok = ZK_Trace_parse(copy, size, &trace, why, sizeof why);
    std::free(copy);
    if (!ok) {
        if (std::strncmp(why, "line ", 5) != 0 && std::strcmp(why, "out of memory") != 0)
            std::abort();
        return 0;
    }

    // Written out again, it reads back the same (line numbers too, as long
    // as the input had no cut-off last line).
    char line[ZK_TRACE_LINE_MAX];
    std::string text;
    if (!ZK_Trace_formatHeader(&trace.header, line, sizeof line))
        std::abort();
    text += line;
    for (size_t i = 0; i < trace.count; ++i) {
        if (!ZK_Trace_formatEvent(&trace.events[i], line, sizeof line))
            std::abort();
        text += line;
    }
    Trace again{};
    if (!ZK_Trace_parse(text.data(), text.size(), &again, why, sizeof why))
        std::abort();
    if (std::memcmp(&trace.header, &again.header, sizeof trace.header) != 0 ||
        again.count != trace.count)
        std::abort();
    for (size_t i = 0; i < trace.count; ++i) {
        TraceEvent expected = trace.events[i];
        expected.line = (uint32_t)(i + 2);
        if (!sameEvent(expected, again.events[i]))
            std::abort();
    }
    ZK_Trace_free(&again);
    playToItself(&trace);
    ZK_Trace_free(&trace);
    return 0;
}
