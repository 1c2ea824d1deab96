// Trace lines: the builder and the reader of the recording format.
#include "device/trace.h"

#include "support/mem.h"
#include "support/str.h"

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr size_t kReadChunk = 64 * 1024;

const char* opName(uint8_t op) {
    switch (op) {
    case ZK_TRACE_WRITE:
        return "write";
    case ZK_TRACE_READ:
        return "read";
    case ZK_TRACE_OPEN:
        return "open";
    case ZK_TRACE_CLOSE:
        return "close";
    default:
        return nullptr;
    }
}

const char* resultName(int result) {
    switch (result) {
    case ZK_HID_OK:
        return "ok";
    case ZK_HID_ERR_TIMEOUT:
        return "timeout";
    case ZK_HID_ERR_NO_DEVICE:
        return "unplug";
    default:
        return "error";
    }
}

__attribute__((format(printf, 3, 4))) void setWhy(char* why, size_t capacity, const char* format,
                                                  ...) {
    if (!why || capacity == 0)
        return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, capacity, format, args);
    va_end(args);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Hex text into `out` (at most `capacity` bytes). 1 with *length, or 0.
int decodeHex(const std::string& text, uint8_t* out, size_t capacity, size_t* length) {
    if (text.size() % 2 != 0 || text.size() / 2 > capacity)
        return 0;
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return 0;
        out[i / 2] = (uint8_t)(hi * 16 + lo);
    }
    *length = text.size() / 2;
    return 1;
}

using Json = nlohmann::json;

// The member `key` when it is there; none otherwise.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A string member that fits `capacity` with its terminator. 1, 0 (absent
// and optional: out emptied) or -1 (wrong).
int textMember(const Json& object, const char* key, char* out, size_t capacity, bool required,
               char* why, size_t whyCapacity) {
    out[0] = '\0';
    const Json* value = member(object, key);
    if (!value) {
        if (!required)
            return 0;
        setWhy(why, whyCapacity, "\"%s\" is missing", key);
        return -1;
    }
    if (!value->is_string()) {
        setWhy(why, whyCapacity, "\"%s\" is not a text", key);
        return -1;
    }
    const std::string& text = value->get_ref<const std::string&>();
    if (text.size() >= capacity || std::memchr(text.data(), '\0', text.size())) {
        setWhy(why, whyCapacity, "\"%s\" is too long or holds a zero byte", key);
        return -1;
    }
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return 1;
}

// A non-negative integer member no larger than `maximum`.
int unsignedMember(const Json& object, const char* key, uint64_t maximum, uint64_t* out,
                   bool required, char* why, size_t whyCapacity) {
    const Json* value = member(object, key);
    if (!value) {
        if (!required)
            return 0;
        setWhy(why, whyCapacity, "\"%s\" is missing", key);
        return -1;
    }
    if (!value->is_number_unsigned() || value->get<uint64_t>() > maximum) {
        setWhy(why, whyCapacity, "\"%s\" is not a whole number from 0 to %llu", key,
               (unsigned long long)maximum);
        return -1;
    }
    *out = value->get<uint64_t>();
    return 1;
}

// "0416" or "b500": four hex digits.
int idMember(const Json& object, const char* key, uint16_t* out, char* why, size_t whyCapacity) {
    char text[8];
    if (textMember(object, key, text, sizeof text, true, why, whyCapacity) < 0)
        return 0;
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        int d = hexDigit(text[i]);
        if (d < 0) {
            setWhy(why, whyCapacity, "\"%s\" is not four hex digits", key);
            return 0;
        }
        value = value * 16 + d;
    }
    if (text[4] != '\0') {
        setWhy(why, whyCapacity, "\"%s\" is not four hex digits", key);
        return 0;
    }
    *out = (uint16_t)value;
    return 1;
}

Json parseObject(const char* line, size_t length) {
    Json j = Json::parse(line, line + length, nullptr, false);
    return j;
}

// Grows the event array by one slot. 0 when memory is out.
TraceEvent* appendEvent(Trace* trace) {
    if (trace->count == trace->capacity) {
        size_t capacity = trace->capacity ? trace->capacity * 2 : 1024;
        if (capacity > SIZE_MAX / sizeof(TraceEvent))
            return nullptr;
        auto* grown = static_cast<TraceEvent*>(ZK_Mem_alloc(capacity * sizeof(TraceEvent)));
        if (!grown)
            return nullptr;
        if (trace->count)
            std::memcpy(grown, trace->events, trace->count * sizeof(TraceEvent));
        ZK_Mem_free(trace->events);
        trace->events = grown;
        trace->capacity = capacity;
    }
    return &trace->events[trace->count++];
}

// Splits text into lines and reads them into a trace; the header first.
class LineReader {
  public:
    LineReader(Trace* trace, char* why, size_t whyCapacity)
        : trace_(trace), why_(why), whyCapacity_(whyCapacity) {}
    ~LineReader() { ZK_Mem_free(pending_); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // 1 to go on, 0 on a damaged line (why set).
    int feed(const char* data, size_t size) {
        while (size > 0) {
            const char* newline = static_cast<const char*>(std::memchr(data, '\n', size));
            size_t take = newline ? (size_t)(newline - data) : size;
            if (!append(data, take))
                return 0;
            if (!newline)
                return 1;
            if (!complete(pendingLength_ == 0 ? "" : pending_, pendingLength_))
                return 0;
            pendingLength_ = 0;
            data = newline + 1;
            size -= take + 1;
        }
        return 1;
    }

    // The end of the text; `cut` when the text itself stopped early. 1 / 0.
    int finish(bool cut) {
        if (pendingLength_ > 0) {
            // A last line without its '\n' is one the writer did not finish,
            // unless it reads well.
            TraceEvent event;
            if (trace_->lines >= 1 &&
                !ZK_Trace_parseEvent(pending_, trimmed(), &event, nullptr, 0)) {
                trace_->truncated = 1;
            } else if (!complete(pending_, pendingLength_)) {
                return 0;
            }
            pendingLength_ = 0;
        }
        if (trace_->lines == 0) {
            setWhy(why_, whyCapacity_, "line 1: the file is empty");
            return 0;
        }
        if (cut)
            trace_->truncated = 1;
        return 1;
    }

  private:
    int append(const char* data, size_t size) {
        if (size == 0)
            return 1;
        if (pendingLength_ + size > ZK_TRACE_LINE_MAX) {
            setWhy(why_, whyCapacity_, "line %u: longer than %zu bytes", trace_->lines + 1,
                   ZK_TRACE_LINE_MAX);
            return 0;
        }
        if (!pending_) {
            pending_ = static_cast<char*>(ZK_Mem_alloc(ZK_TRACE_LINE_MAX + 1));
            if (!pending_) {
                setWhy(why_, whyCapacity_, "out of memory");
                return 0;
            }
        }
        std::memcpy(pending_ + pendingLength_, data, size);
        pendingLength_ += size;
        return 1;
    }

    size_t trimmed() const {
        size_t length = pendingLength_;
        if (length > 0 && pending_[length - 1] == '\r')
            --length;
        return length;
    }

    int complete(const char* line, size_t length) {
        if (length > 0 && line[length - 1] == '\r')
            --length;
        uint32_t number = ++trace_->lines;
        char why[ZK_TRACE_WHY_CAPACITY];
        why[0] = '\0';
        if (number == 1) {
            if (ZK_Trace_parseHeader(line, length, &trace_->header, why, sizeof why))
                return 1;
        } else if (length == 0) {
            ZK_Str_copy(sizeof why, "an empty line", why, 0);
        } else {
            TraceEvent* event = appendEvent(trace_);
            if (!event) {
                ZK_Str_copy(sizeof why, "out of memory", why, 0);
            } else if (ZK_Trace_parseEvent(line, length, event, why, sizeof why)) {
                event->line = number;
                return 1;
            } else {
                --trace_->count;
            }
        }
        setWhy(why_, whyCapacity_, "line %u: %s", number, why);
        return 0;
    }

    Trace* trace_;
    char* why_;
    size_t whyCapacity_;
    char* pending_ = nullptr;
    size_t pendingLength_ = 0;
};

void resetTrace(Trace* trace) {
    ZK_Trace_free(trace);
}

} // namespace

size_t ZK_Trace_formatHeader(const TraceHeader* header, char* out, size_t capacity) {
    if (!out || capacity == 0)
        return 0;
    out[0] = '\0';
    if (!header)
        return 0;
    char vendor[8], product[8];
    std::snprintf(vendor, sizeof vendor, "%04x", (unsigned)header->vendorId);
    std::snprintf(product, sizeof product, "%04x", (unsigned)header->productId);
    nlohmann::ordered_json j = {{"format", ZK_TRACE_FORMAT}, {"version", header->version},
                                {"tool", header->tool},      {"toolVersion", header->toolVersion},
                                {"client", header->client},  {"path", header->path},
                                {"vendorId", vendor},        {"productId", product},
                                {"start", header->start}};
    // Texts that are no UTF-8 are written with replacement characters
    // rather than making a line no reader takes.
    std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() + 2 > capacity)
        return 0;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\n';
    out[text.size() + 1] = '\0';
    return text.size() + 1;
}

size_t ZK_Trace_formatEvent(const TraceEvent* event, char* out, size_t capacity) {
    if (!out || capacity == 0)
        return 0;
    out[0] = '\0';
    const char* op = event ? opName(event->op) : nullptr;
    if (!op || event->length > ZK_HID_REPORT_SIZE)
        return 0;
    char line[ZK_TRACE_LINE_MAX];
    int n = std::snprintf(line, sizeof line, "{\"t\":%u,\"op\":\"%s\"", event->ms, op);
    bool transfer = event->op == ZK_TRACE_WRITE || event->op == ZK_TRACE_READ;
    if (event->op == ZK_TRACE_READ)
        n += std::snprintf(line + n, sizeof line - (size_t)n, ",\"timeout\":%d", event->timeoutMs);
    if (transfer) {
        n += std::snprintf(line + n, sizeof line - (size_t)n, ",\"result\":\"%s\"",
                           resultName(event->result));
        if (std::strcmp(resultName(event->result), "error") == 0)
            n += std::snprintf(line + n, sizeof line - (size_t)n, ",\"code\":%d", event->result);
    }
    bool withData =
        event->op == ZK_TRACE_WRITE || (event->op == ZK_TRACE_READ && event->result == ZK_HID_OK);
    if (withData) {
        unsigned count = event->op == ZK_TRACE_WRITE ? event->count : event->length;
        n += std::snprintf(line + n, sizeof line - (size_t)n, ",\"count\":%u,\"data\":\"", count);
        for (size_t i = 0; i < event->length; ++i) {
            line[n++] = kHex[event->data[i] >> 4];
            line[n++] = kHex[event->data[i] & 15];
        }
        line[n++] = '"';
    }
    line[n++] = '}';
    line[n++] = '\n';
    if ((size_t)n + 1 > capacity)
        return 0;
    std::memcpy(out, line, (size_t)n);
    out[n] = '\0';
    return (size_t)n;
}

int ZK_Trace_parseHeader(const char* line, size_t length, TraceHeader* header, char* why,
                         size_t whyCapacity) {
    if (!line || !header)
        return 0;
    std::memset(header, 0, sizeof *header);
    Json j = parseObject(line, length);
    if (j.is_discarded() || !j.is_object()) {
        setWhy(why, whyCapacity, "the header is no JSON object");
        return 0;
    }
    char format[32];
    if (textMember(j, "format", format, sizeof format, true, why, whyCapacity) < 0 ||
        std::strcmp(format, ZK_TRACE_FORMAT) != 0) {
        setWhy(why, whyCapacity,
               "not a recording of this tool (the header's \"format\" is not "
               "\"korvana-trace\")");
        return 0;
    }
    const Json* version = member(j, "version");
    if (!version || !version->is_number_integer()) {
        setWhy(why, whyCapacity, "the header has no whole \"version\"");
        return 0;
    }
    if (version->get<int64_t>() > ZK_TRACE_VERSION) {
        setWhy(why, whyCapacity, "the recording's version %lld is newer than this tool reads (%d)",
               (long long)version->get<int64_t>(), ZK_TRACE_VERSION);
        return 0;
    }
    if (version->get<int64_t>() < 1) {
        setWhy(why, whyCapacity, "the header's \"version\" is not 1 or above");
        return 0;
    }
    header->version = (int32_t)version->get<int64_t>();
    uint64_t toolVersion = 0;
    if (textMember(j, "tool", header->tool, sizeof header->tool, false, why, whyCapacity) < 0 ||
        unsignedMember(j, "toolVersion", UINT32_MAX, &toolVersion, false, why, whyCapacity) < 0 ||
        textMember(j, "client", header->client, sizeof header->client, false, why, whyCapacity) <
            0 ||
        textMember(j, "path", header->path, sizeof header->path, true, why, whyCapacity) < 0 ||
        textMember(j, "start", header->start, sizeof header->start, false, why, whyCapacity) < 0 ||
        !idMember(j, "vendorId", &header->vendorId, why, whyCapacity) ||
        !idMember(j, "productId", &header->productId, why, whyCapacity))
        return 0;
    header->toolVersion = (uint32_t)toolVersion;
    if (!header->path[0]) {
        setWhy(why, whyCapacity, "the header's \"path\" is empty");
        return 0;
    }
    return 1;
}

int ZK_Trace_parseEvent(const char* line, size_t length, TraceEvent* event, char* why,
                        size_t whyCapacity) {
    if (!line || !event)
        return 0;
    std::memset(event, 0, sizeof *event);
    Json j = parseObject(line, length);
    if (j.is_discarded() || !j.is_object()) {
        setWhy(why, whyCapacity, "not a JSON object");
        return 0;
    }
    uint64_t ms = 0;
    if (unsignedMember(j, "t", UINT32_MAX, &ms, true, why, whyCapacity) < 0)
        return 0;
    event->ms = (uint32_t)ms;
    char op[16];
    if (textMember(j, "op", op, sizeof op, true, why, whyCapacity) < 0)
        return 0;
    static const uint8_t ops[] = {ZK_TRACE_WRITE, ZK_TRACE_READ, ZK_TRACE_OPEN, ZK_TRACE_CLOSE};
    bool known = false;
    for (uint8_t o : ops) {
        if (std::strcmp(op, opName(o)) == 0) {
            event->op = o;
            known = true;
        }
    }
    if (!known) {
        setWhy(why, whyCapacity, "\"op\" is not write, read, open or close");
        return 0;
    }
    if (event->op == ZK_TRACE_OPEN || event->op == ZK_TRACE_CLOSE)
        return 1;

    event->timeoutMs = -1;
    if (event->op == ZK_TRACE_READ) {
        if (const Json* timeout = member(j, "timeout")) {
            if (!timeout->is_number_integer() || timeout->get<int64_t>() < -1 ||
                timeout->get<int64_t>() > INT32_MAX) {
                setWhy(why, whyCapacity, "\"timeout\" is not a whole number of milliseconds");
                return 0;
            }
            event->timeoutMs = (int32_t)timeout->get<int64_t>();
        }
    }
    char result[16];
    if (textMember(j, "result", result, sizeof result, true, why, whyCapacity) < 0)
        return 0;
    if (std::strcmp(result, "ok") == 0) {
        event->result = ZK_HID_OK;
    } else if (std::strcmp(result, "timeout") == 0) {
        event->result = ZK_HID_ERR_TIMEOUT;
    } else if (std::strcmp(result, "unplug") == 0) {
        event->result = ZK_HID_ERR_NO_DEVICE;
    } else if (std::strcmp(result, "error") == 0) {
        const Json* code = member(j, "code");
        if (!code || !code->is_number_integer() || code->get<int64_t>() >= 0 ||
            code->get<int64_t>() < INT32_MIN) {
            setWhy(why, whyCapacity, "an \"error\" without a negative \"code\"");
            return 0;
        }
        event->result = (int32_t)code->get<int64_t>();
    } else {
        setWhy(why, whyCapacity, "\"result\" is not ok, timeout, unplug or error");
        return 0;
    }

    bool withData = event->op == ZK_TRACE_WRITE || event->result == ZK_HID_OK;
    if (!withData)
        return 1;
    const Json* data = member(j, "data");
    size_t bytes = 0;
    if (!data || !data->is_string() ||
        !decodeHex(data->get_ref<const std::string&>(), event->data, sizeof event->data, &bytes)) {
        setWhy(why, whyCapacity, "\"data\" is not hex of at most %zu bytes", ZK_HID_REPORT_SIZE);
        return 0;
    }
    event->length = (uint8_t)bytes;
    uint64_t count = 0;
    if (unsignedMember(j, "count", ZK_HID_REPORT_SIZE, &count, true, why, whyCapacity) < 0)
        return 0;
    if (event->op == ZK_TRACE_READ && count != bytes) {
        setWhy(why, whyCapacity, "\"count\" is %llu but \"data\" holds %zu bytes",
               (unsigned long long)count, bytes);
        return 0;
    }
    event->count = (uint8_t)(event->op == ZK_TRACE_WRITE ? count : 0);
    return 1;
}

int ZK_Trace_parse(const char* text, size_t size, Trace* trace, char* why, size_t whyCapacity) {
    if (!trace)
        return 0;
    resetTrace(trace);
    if (!text && size > 0)
        return 0;
    LineReader reader(trace, why, whyCapacity);
    if (!reader.feed(text, size) || !reader.finish(false)) {
        resetTrace(trace);
        return 0;
    }
    return 1;
}

int ZK_Trace_load(const char* path, Trace* trace, char* why, size_t whyCapacity) {
    if (!trace)
        return 0;
    resetTrace(trace);
    if (!path || !*path) {
        setWhy(why, whyCapacity, "no file named");
        return 0;
    }
    // Non-blocking, so that a FIFO is refused rather than waited on.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        setWhy(why, whyCapacity, "%s", std::strerror(errno));
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        setWhy(why, whyCapacity, "not a regular file");
        return 0;
    }
    gzFile gz = gzdopen(fd, "rb");
    if (!gz) {
        close(fd);
        setWhy(why, whyCapacity, "out of memory");
        return 0;
    }
    char* chunk = static_cast<char*>(ZK_Mem_alloc(kReadChunk));
    if (!chunk) {
        gzclose(gz);
        setWhy(why, whyCapacity, "out of memory");
        return 0;
    }
    int ok = 1;
    bool cut = false;
    {
        LineReader reader(trace, why, whyCapacity);
        for (;;) {
            int n = gzread(gz, chunk, (unsigned)kReadChunk);
            if (n > 0 && !reader.feed(chunk, (size_t)n)) {
                ok = 0;
                break;
            }
            if (n > 0)
                continue;
            int code = Z_OK;
            const char* message = gzerror(gz, &code);
            if (code == Z_BUF_ERROR) {
                cut = true; // the compressed stream stops early: the writer stopped
            } else if (n < 0 || code != Z_OK) {
                setWhy(why, whyCapacity, "line %u: the compressed file is damaged (%s)",
                       trace->lines + 1, message ? message : "zlib");
                ok = 0;
                break;
            }
            ok = reader.finish(cut);
            break;
        }
    }
    ZK_Mem_free(chunk);
    gzclose(gz);
    if (!ok)
        resetTrace(trace);
    return ok;
}

void ZK_Trace_free(Trace* trace) {
    if (!trace)
        return;
    ZK_Mem_free(trace->events);
    std::memset(trace, 0, sizeof *trace);
}
