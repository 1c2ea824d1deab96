// The downloader against real servers on 127.0.0.1: lighttpd (plain, TLS with
// a throw-away CA, basic auth, ranges) and a small scripted server for the
// replies lighttpd does not give (no Content-Length, stalls, odd statuses).
#include "httpserver.h"
#include "net/http.h"
#include "support/log.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <curl/curl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using testutil::freePort;
using testutil::Lighttpd;
using testutil::TempDir;
using namespace std::chrono_literals;

constexpr auto kDeadline = 30s; // for conditions that hold within milliseconds normally

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (uint8_t)(seed + i * 13 + (i >> 8));
    return v;
}

// A scripted server: answers every connection with `reply`, then closes it,
// or keeps it open without sending more until stopped.
class TinyServer {
  public:
    TinyServer(std::string reply, bool stall) : reply_(std::move(reply)), stall_(stall) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listen_, (sockaddr*)&a, sizeof a);
        listen(listen_, 8);
        getsockname(listen_, (sockaddr*)&a, &len);
        port = ntohs(a.sin_port);
        if (pipe(wake_) != 0)
            wake_[0] = wake_[1] = -1;
        thread_ = std::thread([this] { run(); });
    }
    ~TinyServer() {
        if (write(wake_[1], "x", 1) < 0) {
        }
        thread_.join();
        close(listen_);
        close(wake_[0]);
        close(wake_[1]);
    }
    std::string url(const std::string& path = "/f") const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    std::string request() {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_;
    }
    int port = 0;

  private:
    // Waits for `fd` or the stop pipe; false once stopped.
    bool wait(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        return poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN);
    }
    void run() {
        while (wait(listen_)) {
            int c = accept(listen_, nullptr, nullptr);
            if (c < 0)
                continue;
            std::string got;
            char buf[4096];
            while (got.find("\r\n\r\n") == std::string::npos && wait(c)) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                got.append(buf, (size_t)n);
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                request_ = got;
            }
            if (send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL) < 0) {
            }
            if (stall_) {
                while (wait(c)) {
                    if (read(c, buf, sizeof buf) <= 0)
                        break;
                }
            }
            close(c);
        }
    }
    std::string reply_;
    bool stall_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mutex_;
    std::string request_;
};

// Collects the events of one transfer.
class Recorder {
  public:
    DownloadSink sink() { return {&Recorder::notify, this}; }
    std::vector<DownloadEvent> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<DownloadEvent> of(int kind) {
        std::vector<DownloadEvent> out;
        for (const auto& e : all())
            if (e.kind == kind)
                out.push_back(e);
        return out;
    }
    // The progress events that report a new whole percent.
    std::vector<DownloadEvent> percents() {
        std::vector<DownloadEvent> out;
        for (const auto& e : of(ZK_DOWNLOAD_EVENT_PROGRESS))
            if (e.percentChanged)
                out.push_back(e);
        return out;
    }
    // The progress events that report a measured rate.
    std::vector<DownloadEvent> rates() {
        std::vector<DownloadEvent> out;
        for (const auto& e : of(ZK_DOWNLOAD_EVENT_PROGRESS))
            if (e.rateMeasured)
                out.push_back(e);
        return out;
    }
    // Waits until an event satisfies `pred`; false when none did in time.
    bool waitFor(const std::function<bool(const DownloadEvent&)>& pred) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kDeadline, [&] {
            for (const auto& e : events_)
                if (pred(e))
                    return true;
            return false;
        });
    }
    bool waitFinished() {
        return waitFor([](const DownloadEvent& e) { return e.kind == ZK_DOWNLOAD_EVENT_FINISHED; });
    }
    // The one finished event, which must be the last one: its code and value.
    std::pair<int, long> end() {
        auto events = all();
        auto fin = of(ZK_DOWNLOAD_EVENT_FINISHED);
        EXPECT_EQ(fin.size(), 1u);
        EXPECT_FALSE(events.empty());
        if (fin.size() != 1 || events.back().kind != ZK_DOWNLOAD_EVENT_FINISHED)
            return {99, -1};
        return {fin[0].code, fin[0].error};
    }

  private:
    static void notify(void* user, const DownloadEvent* e) {
        auto* self = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->events_.push_back(*e);
        self->cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<DownloadEvent> events_;
};

using End = std::pair<int, long>;

// A request with the common parameters: no proxy, no credentials, no limit.
DownloadRequest request(const std::string& url, const std::string& local, uint32_t offset = 0) {
    DownloadRequest r;
    r.url = url;
    r.localFile = local;
    r.proxyMode = ZK_PROXY_DIRECT;
    r.resumeOffset = offset;
    return r;
}

class HttpTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server = new Lighttpd;
        if (!server->start()) {
            delete server;
            server = nullptr;
        }
    }
    static void TearDownTestSuite() {
        if (server)
            server->stop();
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(server, nullptr) << "lighttpd (with mod_openssl) and openssl are needed";
        unsetenv("KORVANA_CA_FILE");
        local = dir.file("local.bin");
    }
    void TearDown() override { unsetenv("KORVANA_CA_FILE"); }

    // Sets the common parameters: no proxy, no credentials, no limit.
    void setUp(const std::string& url, uint32_t offset = 0, double rate = 0.0) {
        DownloadRequest r = request(url, local, offset);
        r.maxRate = rate;
        dl.SetParameters(rec.sink(), r);
    }
    bool localExists() const { return access(local.c_str(), F_OK) == 0; }

    static Lighttpd* server;
    TempDir dir;
    std::string local;
    Recorder rec;
    CHttpDownload dl;
};
Lighttpd* HttpTest::server = nullptr;

TEST_F(HttpTest, DownloadsWithPercentAndOneFinish) {
    std::vector<uint8_t> body = pattern(50000, 1);
    server->put("file.bin", body);
    for (bool synchronous : {true, false}) {
        SCOPED_TRACE(synchronous ? "synchronous" : "own thread");
        Recorder fresh;
        DownloadRequest r = request(server->url("file.bin"), local);
        r.proxyMode = ZK_PROXY_SYSTEM;
        dl.SetParameters(fresh.sink(), r);
        ASSERT_EQ(dl.Start(synchronous), "");
        ASSERT_TRUE(fresh.waitFinished());
        dl.Stop();
        EXPECT_EQ(fresh.end(), (End{0, 0}));
        auto started = fresh.of(ZK_DOWNLOAD_EVENT_STARTED);
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0].total, 50000u);
        EXPECT_EQ(started[0].offset, 0u);
        EXPECT_EQ(fresh.all().front().kind, ZK_DOWNLOAD_EVENT_STARTED);
        auto percents = fresh.percents();
        ASSERT_FALSE(percents.empty());
        for (size_t i = 1; i < percents.size(); ++i)
            EXPECT_GT(percents[i].percent, percents[i - 1].percent);
        EXPECT_EQ(percents.back().percent, 100);
        EXPECT_EQ(testutil::readFile(local), body);
        EXPECT_TRUE(dl.IsFinished());
    }
}

TEST_F(HttpTest, UrlWithoutSchemeIsFetchedOverHttp) {
    server->put("plain.txt", {'o', 'k'});
    std::string bare = "127.0.0.1:" + std::to_string(server->port) + "/plain.txt";
    setUp(bare);
    ASSERT_EQ(dl.Start(true), "");
    EXPECT_EQ(dl.GetUrl(), "http://" + bare);
    EXPECT_EQ(rec.end(), (End{0, 0}));
    EXPECT_EQ(testutil::readFile(local), (std::vector<uint8_t>{'o', 'k'}));
}

TEST_F(HttpTest, StartRefusalsPostNothing) {
    testutil::writeText(local, "old");
    struct Case {
        const char* what;
        std::string url;
        std::string file;
        bool failIfExists;
        uint32_t offset;
        std::string want;
    } cases[] = {
        {"other scheme", "ftp://127.0.0.1/x", local, false, 0,
         "Failed to parse the URL: ftp://127.0.0.1/x\n"},
        {"file scheme", "file:///etc/passwd", local, false, 0,
         "Failed to parse the URL: file:///etc/passwd\n"},
        {"credentials", "ftp://u:secret@127.0.0.1/x", local, false, 0,
         "Failed to parse the URL: ftp://u:***@127.0.0.1/x\n"},
        {"empty", "", local, false, 0, "Failed to parse the URL: http://\n"},
        {"exists", server->url("x"), local, true, 0, "The file '" + local + "' already exists."},
        {"no such directory", server->url("x"), dir.file("no/such"), false, 0,
         "An error occured while opening the file to be downloaded, Error:2"},
        {"resume past the end", server->url("x"), local, false, 4,
         "An error occurred while seeking to the end of the file to be downloaded, Error:22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DownloadRequest r = request(c.url, c.file, c.offset);
        r.failIfExists = c.failIfExists;
        dl.SetParameters(rec.sink(), r);
        EXPECT_EQ(dl.Start(false), c.want);
        dl.Stop();
    }
    EXPECT_TRUE(rec.all().empty());
}

TEST_F(HttpTest, NotFoundDeletesTheFile) {
    testutil::writeText(local, "previous content");
    setUp(server->url("missing.bin"));
    ASSERT_EQ(dl.Start(true), "");
    EXPECT_EQ(rec.end(), (End{5, 404}));
    EXPECT_TRUE(rec.of(ZK_DOWNLOAD_EVENT_STARTED).empty());
    EXPECT_FALSE(localExists());
}

TEST_F(HttpTest, ServerAuthentication) {
    std::vector<uint8_t> body = pattern(3000, 4);
    server->put("secret/f.bin", body);
    struct Case {
        const char* what;
        std::string user, password;
        End want;
    } cases[] = {
        {"no user: the refusal is a failure, not an empty success", "", "", {5, 401}},
        {"wrong password", "u", "x", {5, 401}},
        {"right credentials", "u", "p", {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder fresh;
        DownloadRequest r = request(server->url("secret/f.bin"), local);
        r.user = c.user;
        r.password = c.password;
        dl.SetParameters(fresh.sink(), r);
        ASSERT_EQ(dl.Start(true), "");
        EXPECT_EQ(fresh.end(), c.want);
        if (c.want.first == 0)
            EXPECT_EQ(testutil::readFile(local), body);
        else
            EXPECT_FALSE(localExists());
    }
}

TEST_F(HttpTest, ResumeCutsTheLocalFileAndAsksForTheRest) {
    struct Case {
        size_t served, offset, localSize;
        uint32_t firstPercentAtLeast;
    } cases[] = {
        {250, 100, 250, 100},         // one piece: straight to 100
        {250000, 150000, 151000, 60}, // the kept 150000 bytes count as received
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.served);
        // A name per case: lighttpd caches what it knows of a file.
        std::string name = "resume" + std::to_string(c.served) + ".bin";
        std::vector<uint8_t> body = pattern(c.served, 9);
        server->put(name, body);
        std::vector<uint8_t> have(body.begin(), body.begin() + (long)c.offset);
        have.resize(c.localSize, 0xEE); // garbage past the resume point
        testutil::writeFile(local, have);
        Recorder fresh;
        dl.SetParameters(fresh.sink(), request(server->url(name), local, (uint32_t)c.offset));
        ASSERT_EQ(dl.Start(true), "");
        EXPECT_EQ(fresh.end(), (End{0, 0}));
        auto started = fresh.of(ZK_DOWNLOAD_EVENT_STARTED);
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0].total, c.served - c.offset); // the 206 reply's length
        EXPECT_EQ(started[0].offset, c.offset);
        auto percents = fresh.percents();
        ASSERT_FALSE(percents.empty());
        EXPECT_GE((uint32_t)percents.front().percent, c.firstPercentAtLeast);
        EXPECT_EQ(percents.back().percent, 100);
        EXPECT_EQ(testutil::readFile(local), body);
    }
}

TEST_F(HttpTest, ResumeHeaderIsSentAndAFullReplyStartsOver) {
    // This server ignores the range and sends the whole file with 200.
    std::string body = "0123456789abcdef";
    TinyServer tiny("HTTP/1.1 200 OK\r\nContent-Length: 16\r\nConnection: close\r\n\r\n" + body,
                    false);
    testutil::writeText(local, "0123456789");
    setUp(tiny.url(), 5);
    ASSERT_EQ(dl.Start(true), "");
    EXPECT_NE(tiny.request().find("\r\nRange: bytes=5-\r\n"), std::string::npos) << tiny.request();
    EXPECT_EQ(rec.end(), (End{0, 0}));
    auto started = rec.of(ZK_DOWNLOAD_EVENT_STARTED);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].offset, 0u);
    auto got = testutil::readFile(local);
    EXPECT_EQ(std::string(got.begin(), got.end()), body);
}

TEST_F(HttpTest, RatesAreMeasuredMoreThanASecondApart) {
    // 40 bytes per millisecond over 130000 bytes: the rate limit alone makes
    // the transfer last over three seconds.
    server->put("slow.bin", pattern(130000, 3));
    setUp(server->url("slow.bin"), 0, 40.0);
    ASSERT_EQ(dl.Start(true), "");
    EXPECT_EQ(rec.end(), (End{0, 0}));
    auto started = rec.of(ZK_DOWNLOAD_EVENT_STARTED);
    auto progress = rec.rates();
    ASSERT_EQ(started.size(), 1u);
    ASSERT_GE(progress.size(), 2u);
    uint32_t last = started[0].tick;
    uint64_t lastBytes = 0;
    for (const auto& e : progress) {
        EXPECT_GT((uint32_t)(e.tick - last), 1000u);
        EXPECT_GT(e.received, lastBytes);
        EXPECT_GT(e.rate, 0.0);
        EXPECT_EQ(e.total, 130000u);
        last = e.tick;
        lastBytes = e.received;
    }
}

TEST_F(HttpTest, ReplyWithoutContentLength) {
    std::string body(5000, 'z');
    TinyServer tiny("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, false);
    setUp(tiny.url());
    ASSERT_EQ(dl.Start(true), "");
    EXPECT_EQ(rec.end(), (End{0, 0}));
    auto started = rec.of(ZK_DOWNLOAD_EVENT_STARTED);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].total, 0u);
    EXPECT_TRUE(rec.percents().empty());
    EXPECT_EQ(testutil::readFile(local).size(), body.size());
}

TEST_F(HttpTest, StopEndsATransferStalledMidBody) {
    TinyServer tiny("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(3000, 'a'),
                    true);
    setUp(tiny.url());
    ASSERT_EQ(dl.Start(false), "");
    ASSERT_TRUE(rec.waitFor([](const DownloadEvent& e) {
        return e.percentChanged && e.percent == 3; // all 3000 bytes in
    }));
    dl.Stop();
    EXPECT_EQ(rec.end(), (End{6, 0}));
    EXPECT_EQ(testutil::readFile(local).size(), 3000u); // an abort keeps what came
}

TEST_F(HttpTest, StalledServerTimesOutWithoutStop) {
    TinyServer tiny("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(10, 'a'),
                    true);
    setUp(tiny.url());
    dl.SetTimeouts(30000, 1);
    ASSERT_EQ(dl.Start(true), "");
    EXPECT_EQ(rec.end(), (End{3, CURLE_OPERATION_TIMEDOUT}));
    EXPECT_FALSE(localExists());
}

TEST_F(HttpTest, FailureStages) {
    struct Case {
        const char* what;
        std::string reply;
        End want;
    } cases[] = {
        {"closed without a reply", "", {2, CURLE_GOT_NOTHING}},
        {"not HTTP", "SSH-2.0-Other\r\n\r\n", {4, CURLE_UNSUPPORTED_PROTOCOL}},
        {"bad status line", "HTTP/1.1 abc\r\n\r\n", {4, CURLE_UNSUPPORTED_PROTOCOL}},
        {"server error", "HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\nno", {5, 500}},
        // Redirects are followed over http and https only.
        {"redirect to a file",
         "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\n\r\n",
         {2, CURLE_UNSUPPORTED_PROTOCOL}},
        {"redirect to a closed port",
         "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(freePort()) +
             "/x\r\nContent-Length: 0\r\n\r\n",
         {2, CURLE_COULDNT_CONNECT}},
        {"body cut short",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
         {3, CURLE_PARTIAL_FILE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TinyServer tiny(c.reply, false);
        Recorder fresh;
        dl.SetParameters(fresh.sink(), request(tiny.url(), local));
        ASSERT_EQ(dl.Start(true), "");
        EXPECT_EQ(fresh.end(), c.want);
        EXPECT_FALSE(localExists());
    }
    // Nothing listens on a port just freed.
    setUp("http://127.0.0.1:" + std::to_string(freePort()) + "/x");
    ASSERT_EQ(dl.Start(true), "");
    EXPECT_EQ(rec.end(), (End{2, CURLE_COULDNT_CONNECT}));
}

TEST_F(HttpTest, HttpsVerifiesCertificateAndHostName) {
    std::vector<uint8_t> body = pattern(20000, 7);
    server->put("tls.bin", body);
    std::string port = std::to_string(server->tlsPort);
    struct Case {
        const char* what;
        bool trustTestCa;
        std::string host;
        End want;
    } cases[] = {
        {"unknown CA", false, "localhost", {2, CURLE_PEER_FAILED_VERIFICATION}},
        {"trusted CA", true, "localhost", {0, 0}},
        {"trusted CA, other host name", true, "127.0.0.1", {2, CURLE_PEER_FAILED_VERIFICATION}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.trustTestCa)
            setenv("KORVANA_CA_FILE", server->caFile().c_str(), 1);
        else
            unsetenv("KORVANA_CA_FILE");
        Recorder fresh;
        dl.SetParameters(fresh.sink(),
                         request("https://" + c.host + ":" + port + "/tls.bin", local));
        ASSERT_EQ(dl.Start(true), "");
        EXPECT_EQ(fresh.end(), c.want);
        if (c.want.first == 0)
            EXPECT_EQ(testutil::readFile(local), body);
        else
            EXPECT_FALSE(localExists());
    }
}

std::string g_log;
void captureLog(void*, const char*, int, const char*, int, int, const char* text) {
    g_log += text;
    g_log += '\n';
}

TEST_F(HttpTest, CredentialsInTheUrlAreNeverLogged) {
    server->put("secret/c.bin", {'c'});
    std::string url = server->url("secret/c.bin");
    url.insert(std::string("http://").size(), "u:p@");
    g_log.clear();
    ZK_Log_setSink(captureLog, nullptr);
    setUp(url + "?token=hush");
    std::string result = dl.Start(true);
    ZK_Log_setSink(ZK_Log_consoleSink, nullptr);
    ASSERT_EQ(result, "");
    EXPECT_EQ(rec.end(), (End{0, 0}));
    EXPECT_NE(g_log.find("/secret/c.bin"), std::string::npos) << g_log;
    EXPECT_EQ(g_log.find("u:p"), std::string::npos) << g_log;
    EXPECT_NE(g_log.find("u:***@127.0.0.1"), std::string::npos) << g_log; // whose it was
    EXPECT_EQ(g_log.find("hush"), std::string::npos) << g_log;
}

TEST_F(HttpTest, StopBeforeTheTransferEndsDeliversOneAbort) {
    TinyServer tiny("", true); // accepts and never answers
    setUp(tiny.url());
    ASSERT_EQ(dl.Start(false), "");
    dl.Stop();
    EXPECT_EQ(rec.end(), (End{6, 0}));
    dl.Stop(); // a second stop changes nothing
    EXPECT_EQ(rec.all().size(), 1u);
}

} // namespace
