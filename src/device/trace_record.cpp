// The recorder: an operation table that wraps an open device, passes every
// call on and writes each one down as a trace line.
#include "device/trace.h"

#include "device/trace_internal.h"

#include "support/clock.h"
#include "support/identity.h"
#include "support/log.h"
#include "support/mem.h"
#include "support/str.h"

#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

struct TraceRecorder {
    std::mutex lock; // guards everything below and the file
    int fd = -1;
    gzFile gz = nullptr; // set for a ".gz" file; then fd belongs to it
    char file[ZK_HID_PATH_CAPACITY * 2] = {};
    char tool[ZK_TRACE_TEXT_CAPACITY] = {};
    uint32_t startTick = 0;
    bool headerWritten = false;
    bool deviceOpen = false; // one recorded device at a time
    bool stopped = false;
    char failure[ZK_TRACE_WHY_CAPACITY] = {}; // the first line that could not be written
    std::atomic<int32_t> refs{1};             // the creator's and one per wrapped device
};

namespace {

struct RecordHandle {
    ZK_HidDevice inner;
    TraceRecorder* recorder;
    std::atomic<int32_t> refs; // the open's and one per running call
};

void releaseRecorder(TraceRecorder* recorder) {
    if (recorder->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    recorder->~TraceRecorder();
    ZK_Mem_free(recorder);
}

void releaseHandle(RecordHandle* handle) {
    if (handle->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    TraceRecorder* recorder = handle->recorder;
    ZK_Mem_free(handle);
    releaseRecorder(recorder);
}

// Writes one line whole. Called with the lock held. Each line goes to the
// file at once (gzip: flushed to a byte boundary), so that a crash keeps
// every line before it.
void putLine(TraceRecorder* r, const char* line, size_t length) {
    if (r->stopped || r->failure[0] || length == 0)
        return;
    bool ok;
    if (r->gz) {
        ok = gzwrite(r->gz, line, (unsigned)length) == (int)length &&
             gzflush(r->gz, Z_SYNC_FLUSH) == Z_OK;
        if (!ok) {
            int code = 0;
            const char* message = gzerror(r->gz, &code);
            ZK_Str_format(r->failure, sizeof r->failure, "%s: %s", r->file,
                          code == Z_ERRNO ? std::strerror(errno) : message);
        }
    } else {
        size_t done = 0;
        ok = true;
        while (done < length) {
            ssize_t n = write(r->fd, line + done, length - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ZK_Str_format(r->failure, sizeof r->failure, "%s: %s", r->file,
                              n < 0 ? std::strerror(errno) : "nothing written");
                ok = false;
                break;
            }
            done += (size_t)n;
        }
    }
    if (!ok)
        ZK_LOG("the recording lost a line: %s", r->failure);
}

void putEvent(TraceRecorder* r, uint8_t op, int result, const uint8_t* data, size_t length,
              size_t count, int timeoutMs) {
    TraceEvent event;
    std::memset(&event, 0, sizeof event);
    event.op = op;
    event.result = result;
    event.timeoutMs = timeoutMs;
    if (length > ZK_HID_REPORT_SIZE)
        length = ZK_HID_REPORT_SIZE;
    if (data && length)
        std::memcpy(event.data, data, length);
    event.length = (uint8_t)length;
    event.count = (uint8_t)(count > 255 ? 255 : count);
    char line[ZK_TRACE_LINE_MAX];
    std::lock_guard<std::mutex> guard(r->lock);
    event.ms = ZK_Clock_tickMs() - r->startTick;
    putLine(r, line, ZK_Trace_formatEvent(&event, line, sizeof line));
}

int recordWrite(void* handle, const uint8_t* report, size_t length, size_t* count) {
    auto* h = static_cast<RecordHandle*>(handle);
    h->refs.fetch_add(1, std::memory_order_relaxed);
    int rc = h->inner.backend->write(h->inner.handle, report, length, count);
    putEvent(h->recorder, ZK_TRACE_WRITE, rc, report, length, *count, 0);
    releaseHandle(h);
    return rc;
}

int recordRead(void* handle, uint8_t* report, size_t capacity, int timeoutMs, size_t* count) {
    auto* h = static_cast<RecordHandle*>(handle);
    h->refs.fetch_add(1, std::memory_order_relaxed);
    int rc = h->inner.backend->read(h->inner.handle, report, capacity, timeoutMs, count);
    size_t moved = rc == ZK_HID_OK ? (*count < capacity ? *count : capacity) : 0;
    putEvent(h->recorder, ZK_TRACE_READ, rc, report, moved, moved, timeoutMs);
    releaseHandle(h);
    return rc;
}

void recordClose(void* handle) {
    auto* h = static_cast<RecordHandle*>(handle);
    // The inner device is closed first: a call still running on it returns.
    if (h->inner.backend->close)
        h->inner.backend->close(h->inner.handle);
    putEvent(h->recorder, ZK_TRACE_CLOSE, 0, nullptr, 0, 0, 0);
    {
        std::lock_guard<std::mutex> guard(h->recorder->lock);
        h->recorder->deviceOpen = false;
    }
    releaseHandle(h);
}

const ZK_HidBackend g_recordBackend = {
    .name = "record",
    .enumerate = nullptr,
    .ownsPath = nullptr,
    .open = nullptr,
    .write = recordWrite,
    .read = recordRead,
    .close = recordClose,
};

void isoNow(char* out, size_t capacity) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm utc;
    time_t seconds = now.tv_sec;
    gmtime_r(&seconds, &utc);
    ZK_Str_format(out, capacity, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  (int)(now.tv_usec / 1000));
}

bool endsWith(const char* text, const char* suffix) {
    size_t n = std::strlen(text), m = std::strlen(suffix);
    return n >= m && std::strcmp(text + n - m, suffix) == 0;
}

void recordHook(void* user, const char* path, ZK_HidDevice* device) {
    if (!ZK_Trace_wrapDevice(static_cast<TraceRecorder*>(user), path, device))
        ZK_LOG("not recorded: %s (another recorded device is open)", path ? path : "");
}

std::mutex g_currentLock;
TraceRecorder* g_current = nullptr; // the recorder ZK_Hid_open feeds

} // namespace

TraceRecorder* ZK_Trace_createRecorder(const char* file, const char* tool, char* why,
                                       size_t whyCapacity) {
    auto fail = [&](const char* text) -> TraceRecorder* {
        if (why && whyCapacity)
            ZK_Str_copy(whyCapacity, text, why, 0);
        return nullptr;
    };
    if (!file || !*file)
        return fail("no file named");
    struct stat st;
    if (stat(file, &st) == 0 && !S_ISREG(st.st_mode))
        return fail("not a regular file");
    if (std::strlen(file) >= sizeof(TraceRecorder::file))
        return fail("the file name is too long");
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail(std::strerror(errno));
    void* block = ZK_Mem_calloc(1, sizeof(TraceRecorder));
    if (!block) {
        close(fd);
        return fail("out of memory");
    }
    auto* r = new (block) TraceRecorder;
    ZK_Str_copy(sizeof r->file, file, r->file, 0);
    ZK_Str_copy(sizeof r->tool, tool ? tool : "", r->tool, 0);
    r->fd = fd;
    if (endsWith(file, ".gz")) {
        r->gz = gzdopen(fd, "wb");
        if (!r->gz) {
            close(fd);
            r->~TraceRecorder();
            ZK_Mem_free(block);
            return fail("out of memory");
        }
    }
    return r;
}

void ZK_Trace_setRecorder(TraceRecorder* recorder) {
    std::lock_guard<std::mutex> guard(g_currentLock);
    g_current = recorder;
    ZK_Hid_setOpenHook(recorder ? recordHook : nullptr, recorder);
}

int ZK_Trace_wrapDevice(TraceRecorder* recorder, const char* path, ZK_HidDevice* device) {
    if (!recorder || !device || !device->backend || !device->handle)
        return 0;
    auto* h = static_cast<RecordHandle*>(ZK_Mem_calloc(1, sizeof(RecordHandle)));
    if (!h)
        return 0;
    {
        std::lock_guard<std::mutex> guard(recorder->lock);
        if (recorder->deviceOpen || recorder->stopped) {
            ZK_Mem_free(h);
            return 0;
        }
        recorder->deviceOpen = true;
        char line[ZK_TRACE_LINE_MAX];
        if (!recorder->headerWritten) {
            recorder->headerWritten = true;
            recorder->startTick = ZK_Clock_tickMs();
            TraceHeader header;
            std::memset(&header, 0, sizeof header);
            header.version = ZK_TRACE_VERSION;
            ZK_Str_copy(sizeof header.tool, recorder->tool, header.tool, 0);
            header.toolVersion = (uint32_t)TOOL_VERSION;
            ZK_Str_copy(sizeof header.client, CLIENT_TAG, header.client, 0);
            ZK_Str_copy(sizeof header.path, path ? path : "", header.path, 0);
            if (!ZK_Hid_pathIds(path, &header.vendorId, &header.productId))
                header.vendorId = header.productId = 0;
            isoNow(header.start, sizeof header.start);
            putLine(recorder, line, ZK_Trace_formatHeader(&header, line, sizeof line));
        } else {
            TraceEvent event;
            std::memset(&event, 0, sizeof event);
            event.op = ZK_TRACE_OPEN;
            event.ms = ZK_Clock_tickMs() - recorder->startTick;
            putLine(recorder, line, ZK_Trace_formatEvent(&event, line, sizeof line));
        }
    }
    recorder->refs.fetch_add(1, std::memory_order_relaxed);
    h->inner = *device;
    h->recorder = recorder;
    h->refs.store(1, std::memory_order_relaxed);
    device->backend = &g_recordBackend;
    device->handle = h;
    return 1;
}

int ZK_Trace_closeRecorder(TraceRecorder* recorder, char* why, size_t whyCapacity) {
    if (why && whyCapacity)
        why[0] = '\0';
    if (!recorder)
        return ZK_TRACE_RECORDED;
    {
        std::lock_guard<std::mutex> guard(g_currentLock);
        if (g_current == recorder) {
            g_current = nullptr;
            ZK_Hid_setOpenHook(nullptr, nullptr);
        }
    }
    int result = ZK_TRACE_RECORDED;
    {
        std::lock_guard<std::mutex> guard(recorder->lock);
        recorder->stopped = true;
        int closed = 0;
        if (recorder->gz) {
            closed = gzclose(recorder->gz);
            closed = closed == Z_OK ? 0 : -1;
        } else if (recorder->fd >= 0) {
            closed = close(recorder->fd);
        }
        if (closed != 0 && !recorder->failure[0])
            ZK_Str_format(recorder->failure, sizeof recorder->failure, "%s: %s", recorder->file,
                          std::strerror(errno));
        recorder->gz = nullptr;
        recorder->fd = -1;
        if (!recorder->headerWritten) {
            unlink(recorder->file);
            result = ZK_TRACE_NOTHING;
        } else if (recorder->failure[0]) {
            if (why && whyCapacity)
                ZK_Str_copy(whyCapacity, recorder->failure, why, 0);
            result = ZK_TRACE_FAILED;
        }
    }
    releaseRecorder(recorder);
    return result;
}

const ZK_HidDevice* ZK_TraceInternal_recordedDevice(const ZK_HidDevice* device) {
    if (!device || device->backend != &g_recordBackend || !device->handle)
        return nullptr;
    return &static_cast<const RecordHandle*>(device->handle)->inner;
}
