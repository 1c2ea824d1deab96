#include "appcore/fetch.h"

#include "appcore/update.h"
#include "package/package.h"
#include "package/zip.h"
#include "support/log.h"
#include "support/str.h"
#include "support/stream.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Longest file name taken from a URL; longer ones keep only their extension.
constexpr size_t kMaxFileName = 200;
constexpr size_t kMaxExtension = 16;

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += (char)(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

int kindOf(const std::string& fileName) {
    if (fileName.empty())
        return ZK_FETCH_UNKNOWN;
    std::string ext = ZK_Str_extension(fileName);
    for (const char* archive : {"rar", "zip", "7z"})
        if (strcasecmp(ext.c_str(), archive) == 0)
            return ZK_FETCH_ARCHIVE;
    return strcasecmp(ext.c_str(), "dzk") == 0 ? ZK_FETCH_PACKAGE : ZK_FETCH_UNKNOWN;
}

void removeFile(const std::string& path) {
    if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT)
        ZK_LOG("cannot delete %s: %d", path.c_str(), errno);
}

// Records the transfer's end and passes every event on to the host.
struct TransferWatch {
    FetchHost* host = nullptr;
    bool finished = false;
    int endCode = -1;
};

void watchEvent(void* user, const DownloadEvent* e) {
    auto* watch = static_cast<TransferWatch*>(user);
    if (e->kind == ZK_DOWNLOAD_EVENT_FINISHED) {
        watch->finished = true;
        watch->endCode = e->code;
    }
    if (watch->host)
        watch->host->downloadEvent(*e);
}

// The bar follows the extraction in steps of a thousandth: a message for
// every 1024-byte chunk would cost the window more than the inflating.
struct ZipWatch {
    FetchHost* host;
    uint64_t total = 0;
    uint64_t nextShown = 0;
};

uint32_t clamp32(uint64_t v) {
    return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

void zipProgress(void* user, uint64_t total, uint64_t done) {
    auto* watch = static_cast<ZipWatch*>(user);
    if (done == 0) {
        watch->total = total;
        watch->nextShown = 0;
        watch->host->setProgressRange(clamp32(total));
    }
    if (done < watch->nextShown && done < watch->total)
        return;
    watch->nextShown = done + (watch->total / 1000 > 0 ? watch->total / 1000 : 1);
    watch->host->setProgressPosition(clamp32(done));
}

} // namespace

PackageSource ZK_Fetch_source(const VersionInfo& info) {
    PackageSource s;
    s.listMode = info.listMode != 0;
    s.packageUrl = info.packageUrl;
    return s;
}

DownloadNames ZK_Fetch_names(const std::string& url) {
    DownloadNames names;
    std::string path = url.substr(0, url.find_first_of("?#"));
    size_t scheme = path.find("://");
    if (scheme != std::string::npos) {
        // Only the path counts: a URL without one names no file.
        size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    size_t last = path.rfind('/');
    std::string name = percentDecode(last == std::string::npos ? path : path.substr(last + 1));
    for (char& c : name)
        if (c == '/' || c == '\\' || (unsigned char)c < 0x20 || c == 0x7F)
            c = '_';
    if (name == "." || name == "..")
        name.clear();
    if (name.size() > kMaxFileName) {
        std::string ext = ZK_Str_extension(name);
        name = ext.size() < name.size() && ext.size() <= kMaxExtension
                   ? std::string(ZK_FETCH_DEFAULT_FOLDER) + "." + ext
                   : std::string();
    }
    names.fileName = name;
    size_t dot = name.rfind('.');
    names.baseName = dot == std::string::npos ? std::string() : name.substr(0, dot);
    if (names.baseName.empty() || names.baseName == "." || names.baseName == "..")
        names.baseName = ZK_FETCH_DEFAULT_FOLDER;
    names.kind = kindOf(name);
    return names;
}

int FetchPackage(FetchHost& host, CHttpDownload& download, const PackageSource& source,
                 DownloadFiles* files, std::string* packagePath, std::string* errorText) {
    *files = DownloadFiles();
    std::string url = source.listMode ? std::string() : source.packageUrl;
    if (url.empty()) {
        *errorText = ZK_TEXT_OPEN_FAILED;
        return 0;
    }
    host.setProgressText(ZK_TEXT_UPDATING);
    DownloadNames names = ZK_Fetch_names(url);
    // Fetching a file that could only be refused afterwards helps no one.
    if (names.kind == ZK_FETCH_UNKNOWN) {
        *errorText = ZK_TEXT_CANNOT_FIND;
        return 0;
    }
    char folder[ZK_PATH_TEMP_CAPACITY];
    if (!ZK_Path_temp(folder, names.baseName.c_str())) {
        *errorText = ZK_TEXT_OPEN_FAILED;
        return 0;
    }
    // The private directory is ours alone; still, only a real directory is used.
    (void)::mkdir(folder, 0700);
    struct stat st;
    if (::lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "An error occured while opening the file to be downloaded, Error:%d",
                      ENOTDIR);
        *errorText = text;
        return 0;
    }
    std::string target = std::string(folder) + "/" + names.fileName;
    removeFile(target); // what an earlier run may have left
    files->downloadTarget = target;

    TransferWatch watch;
    watch.host = &host;
    DownloadRequest request;
    request.url = url;
    request.localFile = target;
    request.maxBytes = ZK_PACKAGE_MAX_FILE_SIZE;
    download.SetParameters(DownloadSink{watchEvent, &watch}, request);
    std::string started = download.Start(true);
    if (!started.empty()) {
        *errorText = started;
        return 0;
    }
    // The window's finished handler has run for this transfer once this returns.
    std::string handlerError = host.downloadResult();
    if (!watch.finished || watch.endCode != ZK_DOWNLOAD_OK) {
        // An aborted transfer keeps a part of the file: never use it.
        *errorText = handlerError.empty() ? ZK_TEXT_DOWNLOAD_FAILED : handlerError;
        return 0;
    }
    host.setProgressPosition(0);
    if (names.kind == ZK_FETCH_PACKAGE) {
        *packagePath = target;
        return 1;
    }
    host.setProgressText(ZK_TEXT_DECOMPRESSING);
    std::string unpacked = std::string(folder) + "/" + ZK_FETCH_TMP_PACKAGE;
    files->tmpPackagePath = unpacked;
    // Written beside and renamed into place: a failed write leaves nothing.
    ByteStream* out = ZK_Stream_create(unpacked.c_str(), ZK_STREAM_REPLACE);
    ZipWatch zipWatch{&host};
    int ok = out && ZK_Zip_extractPackage(target.c_str(), zipProgress, &zipWatch, out) &&
             ZK_Stream_commit(out);
    ZK_Stream_release(out);
    if (!ok) {
        *errorText = ZK_TEXT_OPEN_FAILED;
        return 0;
    }
    *packagePath = unpacked;
    return 1;
}

void DiscardDownloadFiles(DownloadFiles* files) {
    if (!files)
        return;
    removeFile(files->downloadTarget);
    removeFile(files->tmpPackagePath);
    *files = DownloadFiles();
}

std::string ZK_Fetch_progressText(double rate, uint64_t received, uint64_t total) {
    double kbps = rate / 1024.0;
    double percent = total ? (double)received / (double)total * 100.0 : 0.0;
    char text[256];
    int n =
        std::snprintf(text, sizeof text, "Updated percent%.02f%% Speed%.02fKb/s  ", percent, kbps);
    std::string out(text, n > 0 ? (size_t)n : 0);
    if (total == 0 || kbps <= 0.0)
        return out;
    uint64_t left = received < total ? total - received : 0;
    auto seconds = (uint64_t)((double)left / 1024.0 / kbps);
    out += "Remaining time";
    uint64_t hours = seconds / 3600, minutes = seconds % 3600 / 60;
    if (hours > 0)
        out += std::to_string(hours) + "Hour";
    if (minutes > 0)
        out += std::to_string(minutes) + "Minute";
    out += std::to_string(seconds % 60) + "Second";
    return out;
}
