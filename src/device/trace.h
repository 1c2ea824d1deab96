// Recordings of the device's traffic ("traces"): a recorder that sits in the
// operation table of the device the tool opens, and a player that stands in
// for the device by answering from a recording.
//
// A trace is JSON lines. Line 1 is the header:
//   {"format":"korvana-trace","version":1,"tool":"korvana-cli","toolVersion":425,
//    "client":"TAVO","path":"/dev/hidraw3#vid_0416&pid_b500","vendorId":"0416",
//    "productId":"b500","start":"2025-06-01T10:20:30.123Z"}
// then one line per report moved, and one where the tool opened the device
// again or closed it, each with "t", the milliseconds since the start:
//   {"t":12,"op":"write","result":"ok","count":65,"data":"00f117..."}
//   {"t":12,"op":"read","timeout":1000,"result":"ok","count":65,"data":"00..."}
//   {"t":1013,"op":"read","timeout":1000,"result":"timeout"}
//   {"t":1500,"op":"write","result":"unplug","count":0,"data":"00f3..."}
//   {"t":1510,"op":"read","timeout":1000,"result":"error","code":-1}
//   {"t":1600,"op":"close"}   {"t":2400,"op":"open"}
// "data" is hex: for a write the report the tool sent, for a read the bytes
// that came (as many as "count"). "result" is ok, timeout, unplug or error
// (with the HID layer's "code"). Readers ignore keys they do not know. A name
// ending in ".gz" is written gzip-compressed; readers take either form.
//
// Nothing but the device's traffic is kept: no package, no file name, no
// user data beyond what the device itself sends and receives.
#pragma once

#include "platform/hid.h"

#include <cstddef>
#include <cstdint>

inline constexpr char ZK_TRACE_FORMAT[] = "korvana-trace";
constexpr int32_t ZK_TRACE_VERSION = 1;
constexpr size_t ZK_TRACE_TEXT_CAPACITY = 64;
constexpr size_t ZK_TRACE_WHY_CAPACITY = 512; // a reason or a difference, as one line
constexpr size_t ZK_TRACE_LINE_MAX = 8192;    // longest line a reader takes
inline constexpr char ZK_TRACE_PATH_PREFIX[] = "replay:";

struct TraceHeader {
    int32_t version;
    char tool[ZK_TRACE_TEXT_CAPACITY];   // the program that recorded ("korvana-cli", "korvana")
    uint32_t toolVersion;                // its TOOL_VERSION
    char client[ZK_TRACE_TEXT_CAPACITY]; // its CLIENT_TAG
    char path[ZK_HID_PATH_CAPACITY];     // the device's path as it was opened
    uint16_t vendorId;
    uint16_t productId;
    char start[ZK_TRACE_TEXT_CAPACITY]; // ISO 8601 UTC, e.g. "2025-06-01T10:20:30.123Z"
};

enum ZK_TraceOp : uint8_t {
    ZK_TRACE_WRITE = 0,
    ZK_TRACE_READ = 1,
    ZK_TRACE_OPEN = 2,  // the tool opened the device again (the first open is the header)
    ZK_TRACE_CLOSE = 3, // the tool closed it
};

struct TraceEvent {
    uint32_t ms;       // since the start
    uint32_t line;     // line of the file it was read from; 0 when built
    uint8_t op;        // ZK_TraceOp
    int32_t result;    // write, read: the transfer's ZK_HidResult
    uint8_t length;    // bytes in `data`: write: the report sent; read: the bytes that came
    uint8_t count;     // write: the bytes the device took, report id included
    int32_t timeoutMs; // read: the bound the tool asked for (negative: none)
    uint8_t data[ZK_HID_REPORT_SIZE];
};

// A whole recording in memory. Zero it before the first parse or load; free
// with ZK_Trace_free.
struct Trace {
    TraceHeader header;
    TraceEvent* events; // counted allocation, `count` used of `capacity`
    size_t count;
    size_t capacity;
    uint32_t lines;    // lines read, the header included
    int32_t truncated; // the file stopped inside a line or its compressed stream
};

// --- building and reading lines

// One line with its '\n'. Returns its length, or 0 (and out empty) when it
// does not fit `capacity` (ZK_TRACE_LINE_MAX always fits) or the record
// cannot be written (an event's length above 65).
[[nodiscard]] size_t ZK_Trace_formatHeader(const TraceHeader* header, char* out, size_t capacity);
[[nodiscard]] size_t ZK_Trace_formatEvent(const TraceEvent* event, char* out, size_t capacity);
// Reads one line (without its '\n'). 1, or 0 with *why (optional) saying
// what is wrong with it. A header of a newer version is refused.
[[nodiscard]] int ZK_Trace_parseHeader(const char* line, size_t length, TraceHeader* header,
                                       char* why, size_t whyCapacity);
[[nodiscard]] int ZK_Trace_parseEvent(const char* line, size_t length, TraceEvent* event, char* why,
                                      size_t whyCapacity);

// Reads a whole recording from memory (plain text) or from a file (plain or
// gzip). 1 with *trace filled (its old events freed), or 0 with *why
// starting "line N: " for a damaged header or line, and *trace emptied. A
// last line cut short (no '\n' and not readable) or a compressed stream
// that stops early is no damage: the trace ends before it, truncated set.
[[nodiscard]] int ZK_Trace_parse(const char* text, size_t size, Trace* trace, char* why,
                                 size_t whyCapacity);
[[nodiscard]] int ZK_Trace_load(const char* path, Trace* trace, char* why, size_t whyCapacity);
void ZK_Trace_free(Trace* trace);

// --- the recorder

struct TraceRecorder;

// Creates (or empties) `file` for a recording by the program `tool`;
// nothing is written until a device is opened. None with *why for a file
// that cannot be created or is no regular file.
[[nodiscard]] TraceRecorder* ZK_Trace_createRecorder(const char* file, const char* tool, char* why,
                                                     size_t whyCapacity);
// Records every device ZK_Hid_open opens from now on (none: stop). One
// device at a time: an open while a recorded device is open is not recorded.
void ZK_Trace_setRecorder(TraceRecorder* recorder);
// Wraps one open device: its table and handle are replaced by the
// recorder's, which passes every call on unchanged and writes it down (the
// header first, with `path`). Recording never fails a transfer: a line that
// cannot be written is dropped and the failure kept for ZK_Trace_closeRecorder.
// 0 (device untouched) when another recorded device is open or memory is out.
[[nodiscard]] int ZK_Trace_wrapDevice(TraceRecorder* recorder, const char* path,
                                      ZK_HidDevice* device);

enum ZK_TraceRecordResult {
    ZK_TRACE_RECORDED = 0,
    ZK_TRACE_NOTHING = 1, // no device was opened: the file was removed
    ZK_TRACE_FAILED = 2,  // lines were lost (disk full, ...): *why
};
// Stops recording (as ZK_Trace_setRecorder(none) when it is the current one),
// closes the file and frees the recorder; devices still open pass their
// calls on unrecorded. Returns ZK_TraceRecordResult. Safe on none (RECORDED).
int ZK_Trace_closeRecorder(TraceRecorder* recorder, char* why, size_t whyCapacity);

// --- the player

struct TracePlayer;

// Loads `file` (see ZK_Trace_load) as a device named after the file
// ("replay:NAME#vid_XXXX&pid_XXXX" with the recorded ids), not yet plugged.
[[nodiscard]] TracePlayer* ZK_Trace_createPlayer(const char* file, char* why, size_t whyCapacity);
// The same from a trace in memory, which the player takes over (*trace is
// left empty). `name` is the NAME of the path.
[[nodiscard]] TracePlayer* ZK_Trace_createPlayerFrom(Trace* trace, const char* name);
// Makes the device visible to ZK_Hid_enumerate and ZK_Hid_open (the "replay"
// backend is registered then) and fires the hotplug callback.
void ZK_Trace_plugPlayer(TracePlayer* player);
// Unplugs and frees; open handles then fail with ZK_HID_ERR_NO_DEVICE. Safe on none.
void ZK_Trace_closePlayer(TracePlayer* player);
// The device's path; `out` holds ZK_HID_PATH_CAPACITY bytes.
void ZK_Trace_playerPath(const TracePlayer* player, char* out);

// How the device answers: each report written must equal the next recorded
// write (length and bytes), each read takes the next recorded read, and
// both give the recorded result at once (a recorded timeout does not wait;
// the read's bound is not compared). A recorded unplug unplugs the device,
// and so does the end of a recording that stops inside a run; the device
// comes back when the recording opens it again. Anything else, including
// traffic where the recording closed the device, is a difference: that call
// and every later one fail with ZK_HID_ERR_REPLAY, and the difference is
// kept as text (report index, line, the command the report belongs to, the
// first differing byte, recorded and sent bytes in hex).
struct TracePlayerState {
    uint32_t played;   // events taken so far
    uint32_t total;    // events in the recording
    uint32_t nextLine; // line of the next event; 0 at the end
    int32_t plugged;
    int32_t differed; // a difference was met: `problem` says which
    char problem[ZK_TRACE_WHY_CAPACITY];
};
void ZK_Trace_playerState(const TracePlayer* player, TracePlayerState* out);
// The difference a replayed device met, for the cause of a failure: 1 with
// the text when `device` is (or records) a replayed device that differed,
// else 0 with out empty.
[[nodiscard]] int ZK_Trace_deviceProblem(const ZK_HidDevice* device, char* out, size_t capacity);
// The same for the device attached to `channel` (none attached: 0).
struct CommandChannel;
[[nodiscard]] int ZK_Trace_channelProblem(CommandChannel* channel, char* out, size_t capacity);

// Plug and unplug notifications of every player, as the simulator gives them.
typedef void (*ZK_TraceHotplugCallback)(void* user, const char* path, bool arrived);
void ZK_Trace_setHotplugCallback(ZK_TraceHotplugCallback callback, void* user);
