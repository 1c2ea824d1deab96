#include "appcore/history.h"

#include "appcore/digest.h"
#include "device/port.h"
#include "package/package.h"
#include "support/clock.h"
#include "support/stream.h"
#include "support/text.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;

// A history file of a sane size has at most ZK_HISTORY_KEEP lines of a
// few hundred bytes; only the end of a larger one is read.
constexpr int64_t kReadLimit = 16 << 20;

std::string errnoText(const std::string& path, int error) {
    return path + ": " + std::strerror(error ? error : EIO);
}

std::string isoDate(const RegionDate& d) {
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", (unsigned)d.year,
                  (unsigned)d.month, (unsigned)d.day, (unsigned)d.hour, (unsigned)d.minute,
                  (unsigned)d.second);
    return text;
}

Json textOrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(ZK_Text_utf8Safe(text));
}

// Makes `dir` and its missing parents, each new one private to the user.
bool makeDirs(const std::string& dir) {
    if (dir.empty())
        return false;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        errno = ENOTDIR;
        return false;
    }
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirs(dir.substr(0, slash)))
        return false;
    return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

std::string folderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The folder, locked as asked, for as long as it lives.
class FolderLock {
  public:
    explicit FolderLock(const std::string& dir)
        : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~FolderLock() {
        if (fd_ >= 0)
            close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool lock(int how) {
        if (fd_ < 0)
            return false;
        while (flock(fd_, how) != 0)
            if (errno != EINTR)
                return false;
        return true;
    }
    void unlock() {
        if (fd_ >= 0)
            (void)flock(fd_, LOCK_UN);
    }

  private:
    int fd_;
};

// The file's bytes (its last kReadLimit of them, from a line start); false
// with errno set when it exists and cannot be read. A missing file is empty.
bool readText(const std::string& path, std::string* out, bool* cut) {
    out->clear();
    *cut = false;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    ByteStream* stream = ZK_Stream_create(path.c_str(), ZK_STREAM_READ);
    if (!stream)
        return false;
    int64_t size = ZK_Stream_size(stream);
    int64_t from = size > kReadLimit ? size - kReadLimit : 0;
    bool ok = size >= 0 && ZK_Stream_seek(stream, from);
    if (ok) {
        out->resize((size_t)(size - from));
        size_t have = 0;
        while (have < out->size()) {
            int64_t n = ZK_Stream_read(stream, out->size() - have, out->data() + have);
            if (n <= 0)
                break;
            have += (size_t)n;
        }
        out->resize(have);
    }
    ZK_Stream_release(stream);
    if (ok && from > 0) {
        size_t newline = out->find('\n');
        out->erase(0, newline == std::string::npos ? out->size() : newline + 1);
        *cut = true;
    }
    return ok;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

size_t countEntries(const std::vector<std::string>& lines) {
    size_t n = 0;
    for (const std::string& line : lines)
        n += line.empty() ? 0 : 1;
    return n;
}

// Keeps the newest ZK_HISTORY_KEEP lines; called with the folder locked
// exclusively, so that nobody appends meanwhile.
bool trim(const std::string& path, std::string* why) {
    std::string text;
    bool cut = false;
    if (!readText(path, &text, &cut)) {
        *why = errnoText(path, errno);
        return false;
    }
    std::vector<std::string> lines = splitLines(text);
    if (countEntries(lines) <= ZK_HISTORY_KEEP && !cut)
        return true;
    std::string kept;
    size_t taken = 0;
    for (size_t i = lines.size(); i-- > 0 && taken < ZK_HISTORY_KEEP;) {
        if (lines[i].empty())
            continue;
        kept.insert(0, lines[i] + "\n");
        ++taken;
    }
    errno = 0;
    ByteStream* stream = ZK_Stream_create(path.c_str(), ZK_STREAM_REPLACE);
    bool ok = stream && ZK_Stream_write(stream, kept.size(), kept.data()) == (int64_t)kept.size() &&
              ZK_Stream_commit(stream);
    int error = errno;
    ZK_Stream_release(stream);
    if (!ok)
        *why = errnoText(path, error);
    return ok;
}

std::string stringAt(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <typename T> T numberAt(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<T>() : T{};
}

} // namespace

std::string ZK_History_path() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/')
        return std::string(state) + "/korvana/history.jsonl";
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
        home = h;
    } else {
        struct passwd pw, *found = nullptr;
        char buffer[4096];
        if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found &&
            found->pw_dir && found->pw_dir[0] == '/')
            home = found->pw_dir;
    }
    if (home.empty())
        return {};
    return home + "/.local/state/korvana/history.jsonl";
}

std::string ZK_History_now() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    // Offsets stay within a day; the bound keeps the text's width known.
    int minutes = (int)((local.tm_gmtoff / 60) % (24 * 60));
    int whole = minutes < 0 ? -minutes : minutes;
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", minutes < 0 ? '-' : '+', whole / 60,
                  whole % 60);
    return std::string(text) + zone;
}

HistoryDevice ZK_History_device(const DeviceLink* link, const std::string& path) {
    HistoryDevice d;
    if (!link)
        return d;
    d.present = true;
    // Without a path given, the one the attached port was opened with.
    d.path = path.empty() && link->channel ? ZK_Channel_portPath(link->channel) : path;
    char board[8], client[ZK_CLIENT_TEXT_CAPACITY];
    ZK_Link_boardText(link, board, sizeof board);
    ZK_Link_clientText(link, client);
    d.board = ZK_Text_gbkToUtf8(board);
    d.client = ZK_Text_gbkToUtf8(client);
    d.bootVersion = link->info.bootVersion;
    d.flashSize = link->info.flashSize;
    return d;
}

HistoryPackage ZK_History_package(const std::string& path, const UpdatePackage* package) {
    HistoryPackage p;
    p.present = true;
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    p.path = error ? path : absolute.lexically_normal().string();
    uint8_t digest[ZK_SHA256_BYTES];
    if (ZK_Digest_sha256File(path, digest, &p.size, nullptr))
        p.sha256 = ZK_Digest_hex(digest, sizeof digest);
    if (!package)
        return p;
    p.title = ZK_Text_display(package->title, sizeof package->title);
    for (int slot = 1; slot <= ZK_SLOT_COUNT; ++slot) {
        const PackageSlotInfo* info = ZK_Package_slotInfo(slot);
        if (!info || info->dateSource == ZK_DATE_NONE)
            continue;
        const RegionDate* date = nullptr;
        if (slot == ZK_SLOT_PROVINCE_LEGACY)
            date = package->provinceLegacy.size ? &package->provinceLegacy.date : nullptr;
        else if (slot == ZK_SLOT_PROVINCE)
            date = package->province.size ? &package->province.date : nullptr;
        else if (const PackageRegion* r = ZK_Package_region(package, slot); r && r->size)
            date = &r->date;
        if (date && date->year)
            p.dates.push_back({info->name, isoDate(*date)});
    }
    return p;
}

std::string ZK_History_line(const HistoryEntry& e) {
    Json j;
    j["schema"] = ZK_HISTORY_SCHEMA;
    j["time"] = e.time;
    j["program"] = ZK_Text_utf8Safe(e.program);
    j["action"] = ZK_Text_utf8Safe(e.action);
    if (e.device.present)
        j["device"] = {{"path", ZK_Text_utf8Safe(e.device.path)},
                       {"board", ZK_Text_utf8Safe(e.device.board)},
                       {"client", ZK_Text_utf8Safe(e.device.client)},
                       {"bootVersion", e.device.bootVersion},
                       {"flashSize", e.device.flashSize}};
    else
        j["device"] = nullptr;
    if (e.package.present) {
        Json dates = Json::object();
        for (const HistoryRegionDate& d : e.package.dates)
            dates[ZK_Text_utf8Safe(d.region)] = d.date;
        j["package"] = {{"path", ZK_Text_utf8Safe(e.package.path)},
                        {"title", ZK_Text_utf8Safe(e.package.title)},
                        {"size", e.package.size},
                        {"sha256", textOrNull(e.package.sha256)},
                        {"regionDates", dates}};
    } else {
        j["package"] = nullptr;
    }
    j["file"] = textOrNull(e.file);
    j["result"] = {{"success", e.result.success},
                   {"text", ZK_Text_utf8Safe(e.result.text)},
                   {"code", e.result.code},
                   {"cause", textOrNull(e.result.cause)}};
    j["durationMs"] = e.durationMs;
    return j.dump();
}

bool ZK_History_parseLine(const std::string& line, HistoryEntry* out, std::string* why) {
    auto fail = [why](const char* text) {
        if (why)
            *why = text;
        return false;
    };
    *out = HistoryEntry{};
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return fail("not a JSON object");
    auto schema = j.find("schema");
    if (schema == j.end() || !schema->is_number_integer() || schema->get<int64_t>() != 1)
        return fail("not of schema 1");
    out->time = stringAt(j, "time");
    out->action = stringAt(j, "action");
    if (out->time.empty() || out->action.empty())
        return fail("no time or action");
    out->program = stringAt(j, "program");
    out->file = stringAt(j, "file");
    out->durationMs = numberAt<uint64_t>(j, "durationMs");
    if (auto d = j.find("device"); d != j.end() && d->is_object()) {
        out->device.present = true;
        out->device.path = stringAt(*d, "path");
        out->device.board = stringAt(*d, "board");
        out->device.client = stringAt(*d, "client");
        out->device.bootVersion = numberAt<uint32_t>(*d, "bootVersion");
        out->device.flashSize = numberAt<uint32_t>(*d, "flashSize");
    }
    if (auto p = j.find("package"); p != j.end() && p->is_object()) {
        out->package.present = true;
        out->package.path = stringAt(*p, "path");
        out->package.title = stringAt(*p, "title");
        out->package.size = numberAt<uint64_t>(*p, "size");
        out->package.sha256 = stringAt(*p, "sha256");
        if (auto dates = p->find("regionDates"); dates != p->end() && dates->is_object())
            for (auto it = dates->begin(); it != dates->end(); ++it)
                if (it->is_string())
                    out->package.dates.push_back({it.key(), it->get<std::string>()});
    }
    if (auto r = j.find("result"); r != j.end() && r->is_object()) {
        auto success = r->find("success");
        out->result.success = success != r->end() && success->is_boolean() && success->get<bool>();
        out->result.text = stringAt(*r, "text");
        out->result.code = numberAt<int>(*r, "code");
        out->result.cause = stringAt(*r, "cause");
    }
    out->line = line;
    return true;
}

bool ZK_History_append(const HistoryEntry& entry, std::string* why, const std::string& at) {
    std::string ignored;
    std::string& reason = why ? *why : ignored;
    const std::string path = at.empty() ? ZK_History_path() : at;
    if (path.empty()) {
        reason = "no place for the history (neither XDG_STATE_HOME nor a home folder is known)";
        return false;
    }
    const std::string dir = folderOf(path);
    if (!makeDirs(dir)) {
        reason = errnoText(dir, errno);
        return false;
    }
    FolderLock folder(dir);
    // Appenders share the lock: O_APPEND keeps their lines apart. Only a trim
    // (which replaces the file) needs the folder to itself.
    if (!folder.lock(LOCK_SH)) {
        reason = errnoText(dir, errno);
        return false;
    }
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        reason = errnoText(path, errno);
        return false;
    }
    std::string text = ZK_History_line(entry) + "\n";
    // A line cut short (a full disk, a crash) must not swallow this one.
    struct stat st;
    char last = '\n';
    if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 &&
        last != '\n')
        text.insert(0, "\n");
    ssize_t written = write(fd, text.data(), text.size());
    int error = errno;
    bool ok = written == (ssize_t)text.size();
    if (close(fd) != 0 && ok) {
        error = errno;
        ok = false;
    }
    folder.unlock();
    if (!ok) {
        reason = errnoText(path, written >= 0 ? ENOSPC : error);
        return false;
    }
    if (!folder.lock(LOCK_EX)) {
        reason = errnoText(dir, errno);
        return false;
    }
    return trim(path, &reason);
}

HistoryRecord::HistoryRecord(const char* program, const char* action)
    : startTick_(ZK_Clock_tickMs()) {
    entry_.time = ZK_History_now();
    entry_.program = program ? program : "";
    entry_.action = action ? action : "";
}

void HistoryRecord::device(const DeviceLink* link, const std::string& path) {
    entry_.device = ZK_History_device(link, path);
}

void HistoryRecord::package(const std::string& path, const UpdatePackage* package) {
    entry_.package = ZK_History_package(path, package);
}

void HistoryRecord::file(const std::string& path) {
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(path, error);
    entry_.file = error ? path : full.lexically_normal().string();
}

HistoryRecord HistoryRecord::step(const char* action, bool withPackage) const {
    HistoryRecord step(entry_.program.c_str(), action);
    step.entry_.time = entry_.time;
    step.entry_.device = entry_.device;
    if (withPackage)
        step.entry_.package = entry_.package;
    return step;
}

bool HistoryRecord::finish(const HistoryResult& result, int64_t durationMs, std::string* why,
                           const std::string& path) {
    if (done_)
        return true;
    done_ = true;
    entry_.result = result;
    entry_.durationMs =
        durationMs >= 0 ? (uint64_t)durationMs : (uint64_t)(ZK_Clock_tickMs() - startTick_);
    return ZK_History_append(entry_, why, path);
}

bool ZK_History_read(HistoryRead* out, std::string* why, const std::string& at) {
    *out = HistoryRead{};
    const std::string path = at.empty() ? ZK_History_path() : at;
    if (path.empty())
        return true;
    std::string text;
    bool cut = false;
    if (!readText(path, &text, &cut)) {
        if (why)
            *why = errnoText(path, errno);
        return false;
    }
    std::vector<std::string> lines = splitLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].empty())
            continue;
        HistoryEntry entry;
        std::string problem;
        if (ZK_History_parseLine(lines[i], &entry, &problem))
            out->entries.push_back(std::move(entry));
        else
            out->warnings.push_back(
                (cut ? "a line near the end" : "line " + std::to_string(i + 1)) + " is damaged (" +
                problem + "); skipped");
    }
    return true;
}
