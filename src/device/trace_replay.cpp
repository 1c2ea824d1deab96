// The player: the "replay" HID backend, answering from a recording.
//
// Every call runs under one lock and none of them waits (a recorded timeout
// is answered at once), so a player closed on another thread can never be
// freed under a running call. Handles are slot numbers with a generation,
// never pointers.
#include "device/trace.h"

#include "device/cmd.h"
#include "device/port.h"
#include "device/trace_internal.h"
#include "support/log.h"
#include "support/mem.h"
#include "support/str.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

struct TracePlayer {
    Trace trace;
    char path[ZK_HID_PATH_CAPACITY];
    size_t cursor;       // next event
    uint32_t reports;    // reads and writes taken
    uint32_t generation; // raised by every unplug: handles of an older plug are dead
    bool plugged;
    bool opened; // the header's open has been taken
    bool differed;
    char problem[ZK_TRACE_WHY_CAPACITY];
    // The recording's command that the next event belongs to.
    bool inCommand;
    uint8_t code;
    uint32_t paramA, paramB;
    uint32_t writesSince, readsSince; // reports of it after its block
    TracePlayer* next;                // plugged players
};

namespace {

constexpr int kSlots = 32;
constexpr size_t kHexWindow = 12; // bytes of each side shown at a difference

struct Slot {
    TracePlayer* player; // none: free, or its player went away
    uint32_t plugGeneration;
    uint32_t generation; // of the slot, in the handle
    bool used;
};

std::mutex g_lock; // guards every player, the list and the slots
TracePlayer* g_plugged = nullptr;
Slot g_slots[kSlots];
ZK_TraceHotplugCallback g_hotplug = nullptr;
void* g_hotplugUser = nullptr;

// Hotplug notifications are made after the lock is dropped.
struct Notice {
    char path[ZK_HID_PATH_CAPACITY];
    bool arrived;
    bool due = false;
};

void fire(const Notice& notice) {
    if (!notice.due)
        return;
    ZK_TraceHotplugCallback callback;
    void* user;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        callback = g_hotplug;
        user = g_hotplugUser;
    }
    if (callback)
        callback(user, notice.path, notice.arrived);
}

// --- what a report is, in the protocol's words

bool isBlock(const uint8_t* report, size_t length, uint8_t* code, uint32_t* a, uint32_t* b) {
    uint32_t signature = 0;
    if (length < 1 + ZK_BLOCK_SIZE || report[2] != ZK_BLOCK_HEADER_LENGTH ||
        !ZK_Bytes_readU32LE(report, length, 20, &signature) || signature != ZK_BLOCK_SIGNATURE ||
        !ZK_Bytes_readU32LE(report, length, 3, a) || !ZK_Bytes_readU32LE(report, length, 7, b))
        return false;
    *code = report[1];
    return true;
}

void commandText(uint8_t code, uint32_t a, uint32_t b, char* out, size_t capacity) {
    const char* name = nullptr;
    unsigned long long unit = 0;
    switch (code) {
    case ZK_CMD_ERASE:
        name = "erase";
        unit = ZK_FLASH_SECTOR;
        break;
    case ZK_CMD_READ:
        name = "read";
        unit = ZK_FLASH_PAGE;
        break;
    case ZK_CMD_WRITE:
        name = "write";
        unit = ZK_FLASH_PAGE;
        break;
    case ZK_CMD_COMPLETE:
        name = "complete";
        break;
    case ZK_CMD_GET_VERSION:
        name = "get-version";
        break;
    case ZK_CMD_REFUSE:
        name = "refuse";
        break;
    case ZK_CMD_GET_FLASH_SIZE:
        name = "flash-size";
        break;
    default:
        ZK_Str_format(out, capacity, "command 0x%02X", code);
        return;
    }
    if (unit)
        ZK_Str_format(out, capacity, "the %s command (0x%02X) at 0x%llX, %llu bytes", name, code,
                      (unsigned long long)a * unit, (unsigned long long)b * unit);
    else
        ZK_Str_format(out, capacity, "the %s command (0x%02X)", name, code);
}

// What the recorded event `e` is, seen from the command it follows.
void describeRecorded(const TracePlayer* p, const TraceEvent& e, char* out, size_t capacity) {
    char command[160] = "";
    uint8_t code;
    uint32_t a, b;
    if (e.op == ZK_TRACE_OPEN) {
        ZK_Str_copy(capacity, "the device opened again", out, 0);
    } else if (e.op == ZK_TRACE_CLOSE) {
        ZK_Str_copy(capacity, "the device closed", out, 0);
    } else if (e.op == ZK_TRACE_WRITE && isBlock(e.data, e.length, &code, &a, &b)) {
        commandText(code, a, b, command, sizeof command);
        ZK_Str_format(out, capacity, "the command block of %s", command);
    } else if (e.op == ZK_TRACE_READ && e.timeoutMs == 0) {
        ZK_Str_copy(capacity, "a check for a late reply before the next command", out, 0);
    } else if (!p->inCommand) {
        ZK_Str_copy(capacity, e.op == ZK_TRACE_WRITE ? "a report sent" : "a report read", out, 0);
    } else {
        commandText(p->code, p->paramA, p->paramB, command, sizeof command);
        uint32_t dataReports = p->code == ZK_CMD_READ ? p->paramB * (ZK_FLASH_PAGE / 64) : 0;
        if (e.op == ZK_TRACE_WRITE)
            ZK_Str_format(out, capacity, "data report %u of %s", p->writesSince + 1, command);
        else if (p->readsSince < dataReports)
            ZK_Str_format(out, capacity, "data report %u of %s", p->readsSince + 1, command);
        else
            ZK_Str_format(out, capacity, "the reply to %s", command);
    }
}

void hexWindow(const uint8_t* bytes, size_t length, size_t from, char* out, size_t capacity) {
    out[0] = '\0';
    if (from >= length) {
        ZK_Str_copy(capacity, "nothing", out, 0);
        return;
    }
    size_t end = length < from + kHexWindow ? length : from + kHexWindow;
    char item[8];
    for (size_t i = from; i < end; ++i) {
        std::snprintf(item, sizeof item, i == from ? "%02X" : " %02X", bytes[i]);
        ZK_Str_append(item, capacity, out);
    }
    if (end < length)
        ZK_Str_append(" ...", capacity, out);
}

// Keeps the first difference; the device answers nothing from here on.
void differ(TracePlayer* p, const char* detail) {
    if (p->differed)
        return;
    p->differed = true;
    uint32_t line = p->cursor < p->trace.count ? p->trace.events[p->cursor].line : 0;
    if (line)
        ZK_Str_format(p->problem, sizeof p->problem,
                      "the device's traffic differs from the recording at report %u (line %u): %s",
                      p->reports + 1, line, detail);
    else
        ZK_Str_format(p->problem, sizeof p->problem,
                      "the device's traffic differs from the recording at report %u: %s",
                      p->reports + 1, detail);
    ZK_LOG("%s", p->problem);
}

// The tool sent `report` where the recording has event `e` (a write, or not).
void compareWrite(TracePlayer* p, const TraceEvent& e, const uint8_t* report, size_t length) {
    char recorded[200], detail[ZK_TRACE_WHY_CAPACITY], sent[200] = "";
    describeRecorded(p, e, recorded, sizeof recorded);
    uint8_t code;
    uint32_t a, b;
    char command[160];
    if (isBlock(report, length, &code, &a, &b)) {
        commandText(code, a, b, command, sizeof command);
        ZK_Str_format(sent, sizeof sent, "the command block of %s", command);
    }
    if (e.op != ZK_TRACE_WRITE) {
        char bytes[64];
        hexWindow(report, length, 0, bytes, sizeof bytes);
        ZK_Str_format(detail, sizeof detail, "the tool sent %s (%s) where the recording has %s",
                      sent[0] ? sent : "a report", bytes, recorded);
        differ(p, detail);
        return;
    }
    if (length != e.length) {
        ZK_Str_format(detail, sizeof detail, "%s: the tool sent %zu bytes, the recording has %u",
                      recorded, length, (unsigned)e.length);
        differ(p, detail);
        return;
    }
    size_t at = 0;
    while (at < length && report[at] == e.data[at])
        ++at;
    if (at == length)
        return;
    char got[64], want[64];
    hexWindow(report, length, at, got, sizeof got);
    hexWindow(e.data, e.length, at, want, sizeof want);
    // The command the tool sent, when it is not the recorded one.
    bool otherCommand = sent[0] && std::strcmp(recorded, sent) != 0;
    ZK_Str_format(detail, sizeof detail,
                  "%s: byte %zu is 0x%02X, the recording has 0x%02X (sent %s; recorded %s)%s%s",
                  recorded, at, report[at], e.data[at], got, want,
                  otherCommand ? "; the tool sent " : "", otherCommand ? sent : "");
    differ(p, detail);
}

void unplugLocked(TracePlayer* p, Notice* notice) {
    if (!p->plugged)
        return;
    p->plugged = false;
    ++p->generation;
    ZK_Str_copy(sizeof notice->path, p->path, notice->path, 0);
    notice->arrived = false;
    notice->due = true;
}

// Takes event `e` (at the cursor) as played.
void take(TracePlayer* p, const TraceEvent& e) {
    ++p->cursor;
    if (e.op != ZK_TRACE_WRITE && e.op != ZK_TRACE_READ)
        return;
    ++p->reports;
    uint8_t code;
    uint32_t a, b;
    if (e.op == ZK_TRACE_WRITE && isBlock(e.data, e.length, &code, &a, &b)) {
        p->inCommand = true;
        p->code = code;
        p->paramA = a;
        p->paramB = b;
        p->writesSince = p->readsSince = 0;
    } else if (e.op == ZK_TRACE_WRITE) {
        ++p->writesSince;
    } else if (e.timeoutMs != 0) {
        ++p->readsSince;
    }
}

// --- handles

uintptr_t encodeHandle(int slot, uint32_t generation) {
    return ((uintptr_t)generation << 8) | (uintptr_t)(slot + 1);
}

Slot* findSlot(void* handle) {
    auto value = (uintptr_t)handle;
    int slot = (int)(value & 0xFF) - 1;
    if (slot < 0 || slot >= kSlots || !g_slots[slot].used ||
        g_slots[slot].generation != (uint32_t)(value >> 8))
        return nullptr;
    return &g_slots[slot];
}

bool ownsPath(const char* path) {
    return path && std::strncmp(path, ZK_TRACE_PATH_PREFIX, std::strlen(ZK_TRACE_PATH_PREFIX)) == 0;
}

bool sameNode(const char* a, const char* b) {
    char na[ZK_HID_PATH_CAPACITY], nb[ZK_HID_PATH_CAPACITY];
    return ZK_Hid_pathNode(a, na, sizeof na) && ZK_Hid_pathNode(b, nb, sizeof nb) &&
           std::strcmp(na, nb) == 0;
}

int playerEnumerate(uint16_t vendorId, uint16_t productId, ZK_HidDeviceInfo* out, int capacity) {
    std::lock_guard<std::mutex> guard(g_lock);
    int found = 0;
    for (TracePlayer* p = g_plugged; p; p = p->next) {
        if (!p->plugged || (vendorId && vendorId != p->trace.header.vendorId) ||
            (productId && productId != p->trace.header.productId))
            continue;
        if (found < capacity) {
            ZK_HidDeviceInfo& info = out[found];
            std::memset(&info, 0, sizeof info);
            ZK_Str_copy(sizeof info.path, p->path, info.path, 0);
            ZK_Str_copy(sizeof info.backend, "replay", info.backend, 0);
            info.vendorId = p->trace.header.vendorId;
            info.productId = p->trace.header.productId;
        }
        ++found;
    }
    return found;
}

int playerOpen(const char* path, void** handle) {
    *handle = nullptr;
    Notice notice;
    int rc = ZK_HID_ERR_NO_DEVICE;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        TracePlayer* p = g_plugged;
        while (p && !sameNode(p->path, path))
            p = p->next;
        if (!p || !p->plugged)
            return ZK_HID_ERR_NO_DEVICE;
        if (p->differed)
            return ZK_HID_ERR_REPLAY;
        const Trace& t = p->trace;
        if (p->cursor < t.count && t.events[p->cursor].op == ZK_TRACE_OPEN) {
            take(p, t.events[p->cursor]);
        } else if (p->cursor >= t.count && p->opened) {
            // Nothing more was recorded: the device has gone.
            unplugLocked(p, &notice);
            rc = ZK_HID_ERR_NO_DEVICE;
            p = nullptr;
        } else if (p->opened || p->cursor > 0) {
            char recorded[200], detail[ZK_TRACE_WHY_CAPACITY];
            describeRecorded(p, t.events[p->cursor], recorded, sizeof recorded);
            ZK_Str_format(detail, sizeof detail,
                          "the tool opened the device again where the recording has %s", recorded);
            differ(p, detail);
            return ZK_HID_ERR_REPLAY;
        }
        if (p) {
            p->opened = true;
            rc = ZK_HID_ERR_NO_MEMORY;
            for (int i = 0; i < kSlots; ++i) {
                if (g_slots[i].used)
                    continue;
                g_slots[i].used = true;
                g_slots[i].player = p;
                g_slots[i].plugGeneration = p->generation;
                g_slots[i].generation = (g_slots[i].generation + 1) & 0xFFFFFFu;
                *handle = (void*)encodeHandle(i, g_slots[i].generation);
                rc = ZK_HID_OK;
                break;
            }
        }
    }
    fire(notice);
    return rc;
}

// The player a call on `handle` plays, or none (*rc then says why).
TracePlayer* playerOf(void* handle, bool* alive) {
    Slot* slot = findSlot(handle);
    if (!slot || !slot->player)
        return nullptr;
    *alive = slot->player->plugged && slot->plugGeneration == slot->player->generation;
    return slot->player;
}

int playerWrite(void* handle, const uint8_t* report, size_t length, size_t* count) {
    *count = 0;
    Notice notice;
    int rc;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        bool alive = false;
        TracePlayer* p = playerOf(handle, &alive);
        if (!p)
            return ZK_HID_ERR_NO_DEVICE;
        if (p->differed)
            return ZK_HID_ERR_REPLAY;
        const Trace& t = p->trace;
        const TraceEvent* e = p->cursor < t.count ? &t.events[p->cursor] : nullptr;
        if (!alive) {
            // A gone device: the recording's own failed attempts are taken as they come.
            if (e && e->op == ZK_TRACE_WRITE && e->result == ZK_HID_ERR_NO_DEVICE)
                take(p, *e);
            return ZK_HID_ERR_NO_DEVICE;
        }
        if (!e) {
            ZK_LOG("the recording ends before this write: the replayed device goes away");
            unplugLocked(p, &notice);
            rc = ZK_HID_ERR_NO_DEVICE;
        } else {
            compareWrite(p, *e, report, length);
            if (p->differed)
                return ZK_HID_ERR_REPLAY;
            take(p, *e);
            rc = e->result;
            *count = e->count;
            if (rc == ZK_HID_ERR_NO_DEVICE)
                unplugLocked(p, &notice);
        }
    }
    fire(notice);
    return rc;
}

int playerRead(void* handle, uint8_t* report, size_t capacity, int, size_t* count) {
    *count = 0;
    Notice notice;
    int rc;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        bool alive = false;
        TracePlayer* p = playerOf(handle, &alive);
        if (!p)
            return ZK_HID_ERR_NO_DEVICE;
        if (p->differed)
            return ZK_HID_ERR_REPLAY;
        const Trace& t = p->trace;
        const TraceEvent* e = p->cursor < t.count ? &t.events[p->cursor] : nullptr;
        if (!alive) {
            if (e && e->op == ZK_TRACE_READ && e->result == ZK_HID_ERR_NO_DEVICE)
                take(p, *e);
            return ZK_HID_ERR_NO_DEVICE;
        }
        if (!e) {
            ZK_LOG("the recording ends before this read: the replayed device goes away");
            unplugLocked(p, &notice);
            rc = ZK_HID_ERR_NO_DEVICE;
        } else if (e->op != ZK_TRACE_READ) {
            char recorded[200], detail[ZK_TRACE_WHY_CAPACITY];
            describeRecorded(p, *e, recorded, sizeof recorded);
            ZK_Str_format(detail, sizeof detail,
                          "the tool read a report where the recording has %s", recorded);
            differ(p, detail);
            return ZK_HID_ERR_REPLAY;
        } else {
            take(p, *e);
            rc = e->result;
            if (rc == ZK_HID_OK) {
                size_t n = e->length < capacity ? e->length : capacity;
                std::memcpy(report, e->data, n);
                *count = n;
            } else if (rc == ZK_HID_ERR_NO_DEVICE) {
                unplugLocked(p, &notice);
            }
        }
    }
    fire(notice);
    return rc;
}

void playerClose(void* handle) {
    Notice notice;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        Slot* slot = findSlot(handle);
        if (!slot)
            return;
        TracePlayer* p = slot->player;
        slot->used = false;
        slot->player = nullptr;
        if (!p || p->differed)
            return;
        const Trace& t = p->trace;
        if (p->cursor < t.count && t.events[p->cursor].op == ZK_TRACE_CLOSE)
            take(p, t.events[p->cursor]);
        // A device that went away and is opened again later in the recording comes back.
        if (!p->plugged && p->cursor < t.count && t.events[p->cursor].op == ZK_TRACE_OPEN) {
            p->plugged = true;
            ZK_Str_copy(sizeof notice.path, p->path, notice.path, 0);
            notice.arrived = true;
            notice.due = true;
        }
    }
    fire(notice);
}

const ZK_HidBackend g_playerBackend = {
    .name = "replay",
    .enumerate = playerEnumerate,
    .ownsPath = ownsPath,
    .open = playerOpen,
    .write = playerWrite,
    .read = playerRead,
    .close = playerClose,
};

// NAME of the path: the file's name without folder and extensions.
void nameOf(const char* file, char* out, size_t capacity) {
    const char* base = std::strrchr(file, '/');
    base = base ? base + 1 : file;
    ZK_Str_copy(capacity, base, out, 0);
    size_t n = std::strlen(out);
    if (n > 3 && std::strcmp(out + n - 3, ".gz") == 0)
        out[n - 3] = '\0';
    char* dot = std::strrchr(out, '.');
    if (dot && dot != out)
        *dot = '\0';
    for (char* c = out; *c; ++c)
        if (*c == '#' || (unsigned char)*c < 0x20)
            *c = '_';
    if (!out[0])
        ZK_Str_copy(capacity, "trace", out, 0);
}

} // namespace

TracePlayer* ZK_Trace_createPlayerFrom(Trace* trace, const char* name) {
    if (!trace || trace->lines == 0)
        return nullptr;
    void* block = ZK_Mem_calloc(1, sizeof(TracePlayer));
    if (!block)
        return nullptr;
    auto* p = new (block) TracePlayer{};
    p->trace = *trace;
    std::memset(trace, 0, sizeof *trace);
    char node[ZK_HID_PATH_CAPACITY / 2];
    ZK_Str_format(node, sizeof node, "%s%s", ZK_TRACE_PATH_PREFIX, name && *name ? name : "trace");
    if (!ZK_Hid_formatPath(node, p->trace.header.vendorId, p->trace.header.productId, p->path,
                           sizeof p->path))
        ZK_Str_copy(sizeof p->path, "replay:trace#vid_0000&pid_0000", p->path, 0);
    return p;
}

TracePlayer* ZK_Trace_createPlayer(const char* file, char* why, size_t whyCapacity) {
    Trace trace;
    std::memset(&trace, 0, sizeof trace);
    if (!ZK_Trace_load(file, &trace, why, whyCapacity))
        return nullptr;
    if (trace.truncated)
        ZK_LOG("%s stops inside line %u: the replayed device goes away there", file,
               trace.lines + 1);
    char name[ZK_HID_PATH_CAPACITY / 4];
    nameOf(file, name, sizeof name);
    TracePlayer* p = ZK_Trace_createPlayerFrom(&trace, name);
    if (!p) {
        ZK_Trace_free(&trace);
        if (why && whyCapacity)
            ZK_Str_copy(whyCapacity, "out of memory", why, 0);
    }
    return p;
}

void ZK_Trace_plugPlayer(TracePlayer* player) {
    if (!player)
        return;
    ZK_Hid_registerBackend(&g_playerBackend);
    Notice notice;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        bool listed = false;
        for (TracePlayer* p = g_plugged; p; p = p->next)
            listed = listed || p == player;
        if (!listed) {
            player->next = g_plugged;
            g_plugged = player;
        }
        if (!player->plugged) {
            player->plugged = true;
            ZK_Str_copy(sizeof notice.path, player->path, notice.path, 0);
            notice.arrived = true;
            notice.due = true;
        }
    }
    fire(notice);
}

void ZK_Trace_closePlayer(TracePlayer* player) {
    if (!player)
        return;
    Notice notice;
    bool last;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        unplugLocked(player, &notice);
        for (TracePlayer** link = &g_plugged; *link; link = &(*link)->next) {
            if (*link == player) {
                *link = player->next;
                break;
            }
        }
        for (Slot& slot : g_slots)
            if (slot.player == player)
                slot.player = nullptr;
        last = g_plugged == nullptr;
    }
    fire(notice);
    if (last)
        ZK_Hid_unregisterBackend(&g_playerBackend);
    ZK_Trace_free(&player->trace);
    player->~TracePlayer();
    ZK_Mem_free(player);
}

void ZK_Trace_playerPath(const TracePlayer* player, char* out) {
    if (!out)
        return;
    ZK_Str_copy(ZK_HID_PATH_CAPACITY, player ? player->path : "", out, 0);
}

void ZK_Trace_playerState(const TracePlayer* player, TracePlayerState* out) {
    if (!out)
        return;
    std::memset(out, 0, sizeof *out);
    if (!player)
        return;
    std::lock_guard<std::mutex> guard(g_lock);
    out->played = (uint32_t)player->cursor;
    out->total = (uint32_t)player->trace.count;
    out->nextLine =
        player->cursor < player->trace.count ? player->trace.events[player->cursor].line : 0;
    out->plugged = player->plugged;
    out->differed = player->differed;
    ZK_Str_copy(sizeof out->problem, player->problem, out->problem, 0);
}

int ZK_Trace_deviceProblem(const ZK_HidDevice* device, char* out, size_t capacity) {
    if (!out || capacity == 0)
        return 0;
    out[0] = '\0';
    if (const ZK_HidDevice* inner = ZK_TraceInternal_recordedDevice(device))
        device = inner;
    if (!device || device->backend != &g_playerBackend)
        return 0;
    std::lock_guard<std::mutex> guard(g_lock);
    Slot* slot = findSlot(device->handle);
    if (!slot || !slot->player || !slot->player->differed)
        return 0;
    ZK_Str_copy(capacity, slot->player->problem, out, 0);
    return 1;
}

int ZK_Trace_channelProblem(CommandChannel* channel, char* out, size_t capacity) {
    if (out && capacity)
        out[0] = '\0';
    HidPort* port = ZK_Channel_acquirePort(channel);
    if (!port)
        return 0;
    int found = ZK_Trace_deviceProblem(&port->device, out, capacity);
    ZK_Port_releaseRef(port);
    return found;
}

void ZK_Trace_setHotplugCallback(ZK_TraceHotplugCallback callback, void* user) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_hotplug = callback;
    g_hotplugUser = user;
}
