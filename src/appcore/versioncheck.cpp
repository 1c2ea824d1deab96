#include "appcore/versioncheck.h"

#include "support/log.h"
#include "support/str.h"
#include "support/stream.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

constexpr char kTmpName[] = "version-XXXXXX";

std::string trimmed(const std::string& text) {
    size_t end = text.find_last_not_of(" \t\r\n");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

} // namespace

VersionCheck::~VersionCheck() {
    removeFile();
    ZK_Version_clear(&m_info);
}

bool VersionCheck::packageOffered() const {
    return !m_info.listMode && m_info.packageUrl[0] != '\0';
}

bool VersionCheck::newestOnDevice(uint32_t deviceValue, bool localFileChosen) const {
    return IsNewestVersion(&m_info, localFileChosen, deviceValue);
}

bool VersionCheck::newer(uint32_t deviceValue) const {
    return packageOffered() && m_info.onlineVersion > 0 && !newestOnDevice(deviceValue, false);
}

void VersionCheck::removeFile() {
    if (!m_tmpPath.empty() && ::unlink(m_tmpPath.c_str()) != 0 && errno != ENOENT)
        ZK_LOG("cannot delete %s: %d", m_tmpPath.c_str(), errno);
    m_tmpPath.clear();
}

void VersionCheck::end(int state, const std::string& status, const std::string& cause) {
    removeFile();
    m_state = state;
    m_status = status;
    m_cause = cause;
}

bool VersionCheck::begin(CHttpDownload& download, const std::string& url, DownloadSink sink,
                         bool synchronous) {
    removeFile();
    m_status.clear();
    m_cause.clear();
    char path[ZK_PATH_TEMP_CAPACITY];
    if (!ZK_Path_temp(path, kTmpName)) {
        end(ZK_VERSION_CHECK_FAILED, ZK_VERSION_TEXT_FAILED, "no private temporary directory");
        return false;
    }
    // A name of its own: two checks (a window and a command line, say) never
    // share a file, and none is left for another to read.
    int fd = ::mkstemp(path);
    if (fd < 0) {
        char cause[96];
        std::snprintf(cause, sizeof cause, "cannot create a temporary file (errno %d)", errno);
        end(ZK_VERSION_CHECK_FAILED, ZK_VERSION_TEXT_FAILED, cause);
        return false;
    }
    ::close(fd);
    m_tmpPath = path;
    DownloadRequest request;
    request.url = url;
    request.localFile = m_tmpPath;
    request.maxBytes = ZK_VERSION_MAX_FILE_SIZE;
    download.SetParameters(sink, request);
    m_state = ZK_VERSION_CHECK_RUNNING;
    std::string error = download.Start(synchronous);
    if (!error.empty()) {
        download.Stop();
        end(ZK_VERSION_CHECK_FAILED, trimmed(error), trimmed(error));
        return false;
    }
    return true;
}

bool VersionCheck::start(CHttpDownload& download, const std::string& url, DownloadSink sink) {
    return begin(download, url, sink, false);
}

bool VersionCheck::run(CHttpDownload& download, const std::string& url, DownloadSink sink) {
    struct Relay {
        DownloadSink next;
        DownloadEvent finished;
        bool seen = false;
    } relay{sink, {}};
    DownloadSink own{[](void* user, const DownloadEvent* e) {
                         auto* r = static_cast<Relay*>(user);
                         if (e->kind == ZK_DOWNLOAD_EVENT_FINISHED) {
                             r->finished = *e;
                             r->seen = true;
                         }
                         if (r->next.notify)
                             r->next.notify(r->next.user, e);
                     },
                     &relay};
    if (!begin(download, url, own, true))
        return false;
    if (!relay.seen) {
        end(ZK_VERSION_CHECK_FAILED, ZK_VERSION_TEXT_FAILED, "the transfer ended without a result");
        return false;
    }
    feed(relay.finished);
    return m_state == ZK_VERSION_CHECK_PARSED;
}

void VersionCheck::feed(const DownloadEvent& event) {
    if (m_state != ZK_VERSION_CHECK_RUNNING || event.kind != ZK_DOWNLOAD_EVENT_FINISHED)
        return;
    char cause[96];
    if (event.code == ZK_DOWNLOAD_ABORTED) {
        end(ZK_VERSION_CHECK_ABORTED, "", "the transfer was aborted");
        return;
    }
    if (event.code != ZK_DOWNLOAD_OK) {
        m_info.onlineVersion = -1;
        std::snprintf(cause, sizeof cause, "the transfer ended with code %d (%ld)", event.code,
                      event.error);
        end(ZK_VERSION_CHECK_FAILED, ZK_VERSION_TEXT_FAILED, cause);
        return;
    }
    ByteStream stream;
    bool opened = ZK_Stream_openFile(&stream, m_tmpPath.c_str(), ZK_STREAM_READ) != 0;
    int parsed = ZK_Version_parseStream(&m_info, opened ? &stream : nullptr);
    if (opened)
        ZK_Stream_release(&stream);
    if (parsed)
        end(ZK_VERSION_CHECK_PARSED, m_info.status, "");
    else
        end(ZK_VERSION_CHECK_FAILED, m_info.status,
            opened ? "the version information file has an empty line where it needs a value"
                   : "the downloaded version information file cannot be read");
}

void VersionCheck::cancel() {
    if (m_state == ZK_VERSION_CHECK_RUNNING)
        end(ZK_VERSION_CHECK_ABORTED, "", "the check was cancelled");
}
