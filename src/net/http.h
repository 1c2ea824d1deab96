// The resumable HTTP/HTTPS downloader behind the version check and the
// package download.
//
// CHttpDownload fetches one URL into one local file, on the caller's thread
// or on a thread of its own, and reports through a sink of typed events:
// started, progress, finished. Events are delivered on the transfer's thread;
// a front-end turns them into whatever it shows. Every transfer that Start
// began ends with exactly one finished event (unless CanProceed refuses it).
//
// HTTPS always verifies the server's certificate and host name against the
// system's CA store, or against the PEM bundle named by the environment
// variable KORVANA_CA_FILE when it is set. Only http and https are fetched,
// redirects included. A URL's password never reaches the log or a returned
// text (net/url.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// End codes of a finished transfer and what its error value then holds.
enum ZK_DownloadEnd {
    ZK_DOWNLOAD_OK = 0,               // 0
    ZK_DOWNLOAD_FAIL_SETUP = 1,       // client set-up, unsupported proxy mode: CURLcode
    ZK_DOWNLOAD_FAIL_CONNECT = 2,     // resolving, connecting, TLS, sending: CURLcode
    ZK_DOWNLOAD_FAIL_TRANSFER = 3,    // reading the body: CURLcode; writing the file: errno
    ZK_DOWNLOAD_FAIL_STATUS = 4,      // no readable status line: CURLcode
    ZK_DOWNLOAD_FAIL_HTTP_STATUS = 5, // a status other than 200 and 206: the status
    ZK_DOWNLOAD_ABORTED = 6,          // 0; what was written is kept
};

// Proxy modes.
enum ZK_DownloadProxy {
    ZK_PROXY_SYSTEM = 0, // the environment's proxy settings (http_proxy and the like)
    ZK_PROXY_DIRECT = 1,
    ZK_PROXY_NAMED = 2,
};

// What one transfer fetches, and how. The defaults are what both of this
// system's transfers use: the system's proxy, no credentials, no prompting,
// a fresh file, no rate limit.
struct DownloadRequest {
    std::string url;       // "http://" is put in front when it does not parse without it
    std::string localFile; // written from `resumeOffset` on
    int proxyMode = ZK_PROXY_SYSTEM;
    std::string proxy; // for ZK_PROXY_NAMED
    std::string proxyUser, proxyPassword;
    std::string user, password; // answered to the server's 401
    bool failIfExists = false;  // refuse an existing local file (with offset 0)
    // Kept for a caller that has a window to prompt from; the downloader
    // itself never prompts.
    bool promptProxyCredentials = false, promptServerCredentials = false;
    double maxRate = 0.0;      // bytes per millisecond; 0 or less: no limit
    uint32_t resumeOffset = 0; // 0: a fresh file
    // A reply that would make the local file larger fails at stage 3 with
    // EFBIG before it is written; 0: no limit.
    uint64_t maxBytes = 0;
};

enum ZK_DownloadEventKind {
    ZK_DOWNLOAD_EVENT_STARTED = 1,  // a 200 or 206 reply, before its first byte is written
    ZK_DOWNLOAD_EVENT_PROGRESS = 2, // the whole percent changed, or a new rate was measured
    ZK_DOWNLOAD_EVENT_FINISHED = 3, // exactly once per started transfer, last
};

// One event of a transfer. Only the members of its kind are meaningful; the
// others keep their defaults. `tick` is the monotonic millisecond tick (ZK_Clock_tickMs)
// at which it was made; a measured rate was measured at that tick.
struct DownloadEvent {
    int kind = 0; // ZK_DownloadEventKind
    uint32_t tick = 0;
    // Started and progress.
    uint64_t total = 0;  // the reply's Content-Length; 0 when it has none
    uint64_t offset = 0; // where the reply starts in the local file (the resume offset)
    // Progress.
    uint64_t received = 0; // bytes of this reply written so far
    // Bytes per second over the last measurement (at most one a second);
    // 0 before the first.
    double rate = 0.0;
    int percent = -1;            // of the whole file, kept part counted; -1: length unknown
    bool percentChanged = false; // `percent` differs from the last one reported (at first 0)
    bool rateMeasured = false;   // `rate` was measured just now
    // Finished.
    int code = 0;   // ZK_DownloadEnd
    long error = 0; // the value the end code names
};

// Receives every event, on the transfer's thread; must not call Stop.
typedef void (*ZK_DownloadNotify)(void* user, const DownloadEvent* event);
struct DownloadSink {
    ZK_DownloadNotify notify; // none: events are dropped
    void* user;
};

class CHttpDownload {
  public:
    CHttpDownload();
    // Stops a running transfer first (see Stop).
    virtual ~CHttpDownload();
    CHttpDownload(const CHttpDownload&) = delete;
    CHttpDownload& operator=(const CHttpDownload&) = delete;

    // Stores the request and the sink for the next Start and clears the
    // flags. A transfer still running is stopped first. The user agent and
    // the time-outs are not touched.
    void SetParameters(DownloadSink sink, const DownloadRequest& request);
    // Empty: the transfer was started (synchronous: it has ended and its
    // finished event was delivered). Otherwise the reason, and nothing was
    // started or delivered; a URL in it is masked (ZK_Url_mask).
    [[nodiscard]] std::string Start(bool synchronous);
    // Requests an abort unless the transfer has finished, waits for the
    // transfer thread (it notices the abort within about a second, even
    // against a server that sends nothing; a wait past 4000 ms is logged)
    // and closes the local file if Start left it open. Never call it from
    // the sink.
    void Stop();
    // Only asks the transfer to end (code 6); does not wait.
    void RequestAbort();
    // Aborts the running transfer and refuses every later Start, for an
    // owner that is going away; any thread, does not wait.
    void Cancel();

    bool IsFinished() const { return m_bFinished.load(); }
    // The URL as fetched ("http://" put in front when it had no scheme),
    // credentials included: never show it unmasked.
    const std::string& GetUrl() const { return m_request.url; }
    // Empty means "Update".
    void SetUserAgent(const std::string& agent) { m_strUserAgent = agent; }
    // A connection not made within `connectMs`, or a reply that brings no
    // byte for `stallSeconds`, fails (stage 2 or 3). Defaults 30000 and 60.
    void SetTimeouts(uint32_t connectMs, uint32_t stallSeconds);

  protected:
    // Asked once before the transfer starts; false ends it without an event.
    virtual bool CanProceed() { return true; }
    // Closes and deletes the local file, then delivers the finished event
    // (stage, code).
    virtual void OnTransferError(int stage, long code);
    virtual void RunTransfer();
    // After each piece of at most 1024 bytes: a progress event when the
    // whole percent changed or more than a second has passed since the last
    // rate was measured.
    virtual void OnProgress(uint32_t startTick, uint32_t& lastTick, uint64_t received,
                            uint64_t& lastReceived, uint32_t& lastPercent, bool lengthKnown,
                            uint64_t contentLength);
    void Deliver(const DownloadEvent& event);

  private:
    struct Transfer;
    static size_t WriteCallback(char* data, size_t size, size_t count, void* user);
    static size_t HeaderCallback(char* data, size_t size, size_t count, void* user);
    static int ProgressCallback(void* user, int64_t, int64_t, int64_t, int64_t);
    bool BeginBody(Transfer& t);
    bool ConsumePiece(Transfer& t, size_t bytes);
    void Finish(int code);
    void CloseFile();
    bool AbortRequested() const { return m_bAbort.load() || m_bCancelled.load(); }
    // Sleeps up to `ms`, waking early on an abort.
    void WaitForAbort(uint32_t ms);

    DownloadSink m_sink{};
    DownloadRequest m_request;
    std::string m_strUserAgent;
    // The parsed URL.
    std::string m_strRequestUrl; // normalised, as handed to the client
    std::string m_strLogUrl;     // scheme, user (password masked), host, port and path
    std::string m_strCaFile;     // KORVANA_CA_FILE when Start ran
    uint32_t m_nConnectMs = 30000, m_nStallSeconds = 60;
    double m_dLastRate = 0.0; // bytes per second, the running transfer's last measurement

    std::atomic<bool> m_bAbort{false};
    std::atomic<bool> m_bCancelled{false};
    std::atomic<bool> m_bFinished{false};
    int m_file = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bThreadDone = false; // guarded by m_mutex
};
