// The online version check, once for both front-ends: download the version
// information file of this build's server into a file of the check's own,
// read it, delete it, and say what it offers.
//
// The window starts the check on the downloader's own thread, posts the
// transfer's events to itself and feeds the finished one back on its
// thread; the command line runs it to its end on its thread. Either way the
// same rules give the answer. A VersionCheck belongs to one thread; the
// downloader's thread never touches it.
#pragma once

#include "net/http.h"
#include "net/version.h"

#include <cstdint>
#include <string>

// The largest version information file read; a longer reply fails the check.
inline constexpr uint64_t ZK_VERSION_MAX_FILE_SIZE = 4ull << 20;

enum ZK_VersionCheckState {
    ZK_VERSION_CHECK_IDLE = 0,    // never started
    ZK_VERSION_CHECK_RUNNING = 1, // started; its finished event not fed yet
    ZK_VERSION_CHECK_PARSED = 2,  // the file was read: info() holds what it said
    ZK_VERSION_CHECK_FAILED = 3,  // not started, transfer failed or file unusable: cause()
    ZK_VERSION_CHECK_ABORTED = 4, // the transfer was aborted or the check cancelled
};

class VersionCheck {
  public:
    VersionCheck() = default;
    // Deletes the check's file. Stop the downloader first when it may still
    // be writing it.
    ~VersionCheck();
    VersionCheck(const VersionCheck&) = delete;
    VersionCheck& operator=(const VersionCheck&) = delete;

    // Starts fetching `url` with `download` on the downloader's own thread
    // into a new file with a unique name in the private temporary directory
    // (an earlier check's file is deleted first). `sink` hears the
    // transfer's events on that thread; its owner passes the finished one to
    // feed(). Returns true when the transfer runs; false when nothing was
    // started (state FAILED, the reason in statusText(), no file left).
    [[nodiscard]] bool start(CHttpDownload& download, const std::string& url, DownloadSink sink);
    // The whole check on this thread, the transfer included: returns once it
    // has ended, true when the file was read (state PARSED). `sink` (may be
    // empty) hears the transfer's events.
    [[nodiscard]] bool run(CHttpDownload& download, const std::string& url, DownloadSink sink = {});
    // One event of the transfer start() began; only the finished event
    // counts, and only while running. It ends the check: code 0 reads the
    // file; a failure sets the online version to -1; an abort changes
    // nothing known. The file is deleted whatever the end. Feed it after the
    // downloader has delivered it (asynchronous: after Stop).
    void feed(const DownloadEvent& event);
    // Ends a running check without a result (state ABORTED) and deletes its
    // file, for an owner that took the downloader (stop it first).
    void cancel();

    int state() const { return m_state; }
    bool running() const { return m_state == ZK_VERSION_CHECK_RUNNING; }
    // What the last file that was read said, kept until the next one (a
    // failed transfer only sets the online version to -1).
    const VersionInfo& info() const { return m_info; }
    // An online package is offered: the last file had the single form with
    // a package URL. A list names no package to fetch.
    bool packageOffered() const;
    // The device already has the online version (deviceValue as
    // ZK_Version_deviceValue gives it): no local package chosen, single form
    // with a positive version, and a device value that is nonzero and at
    // least that version.
    bool newestOnDevice(uint32_t deviceValue, bool localFileChosen) const;
    // A package is offered with a positive version the device does not have.
    bool newer(uint32_t deviceValue) const;
    // The status line once the check has ended: "Internet vesion:<n>", the
    // failure text, or the downloader's start error; empty after a list-form
    // file and after an abort.
    const std::string& statusText() const { return m_status; }
    // Why the check failed or was aborted, for a log or a command line.
    const std::string& cause() const { return m_cause; }
    // The running check's file; empty when there is none.
    const std::string& tmpPath() const { return m_tmpPath; }

  private:
    bool begin(CHttpDownload& download, const std::string& url, DownloadSink sink,
               bool synchronous);
    void end(int state, const std::string& status, const std::string& cause);
    void removeFile();

    VersionInfo m_info{};
    int m_state = ZK_VERSION_CHECK_IDLE;
    std::string m_tmpPath, m_status, m_cause;
};
