// The version check against lighttpd on 127.0.0.1: the window's way (the
// transfer on the downloader's thread, its finished event fed back) and the
// command line's (run to its end) give one answer, and the check's own file
// is gone whatever the end.
#include "appcore/versioncheck.h"
#include "httpserver.h"
#include "support/str.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using testutil::Lighttpd;
using testutil::TempDir;

bool exists(const std::string& path) {
    return !path.empty() && access(path.c_str(), F_OK) == 0;
}

// Keeps the finished event, as the window's queue keeps its message until
// the window's thread handles it.
class FinishedBox {
  public:
    DownloadSink sink() {
        return {[](void* user, const DownloadEvent* e) {
                    auto* self = static_cast<FinishedBox*>(user);
                    if (e->kind != ZK_DOWNLOAD_EVENT_FINISHED)
                        return;
                    std::lock_guard<std::mutex> lock(self->mutex_);
                    self->event_ = *e;
                    self->seen_ = true;
                    self->cv_.notify_all();
                },
                this};
    }
    // Waits for the finished event; false when none came in time.
    bool wait(DownloadEvent* out) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(30), [this] { return seen_; }))
            return false;
        *out = event_;
        seen_ = false;
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    DownloadEvent event_;
    bool seen_ = false;
};

// Takes connections and never answers: a check against it runs until aborted.
class SilentServer {
  public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, (sockaddr*)&a, sizeof a) == 0 && listen(fd_, 16) == 0 &&
            getsockname(fd_, (sockaddr*)&a, &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~SilentServer() { close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/yt.txt"; }
    int port = -1;

  private:
    int fd_ = -1;
};

class VersionCheckTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server = new Lighttpd;
        if (!server->start()) {
            delete server;
            server = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(server, nullptr) << "lighttpd (with mod_openssl) and openssl are needed";
        // A private temporary directory of this test's own, so that what is
        // left in it can be counted.
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        oldRuntime = old ? std::make_unique<std::string>(old) : nullptr;
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        char dir[ZK_PATH_TEMP_CAPACITY];
        ASSERT_TRUE(ZK_Path_temp(dir, nullptr));
        tempDir = dir;
    }
    void TearDown() override {
        download.Stop();
        if (oldRuntime)
            setenv("XDG_RUNTIME_DIR", oldRuntime->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    // The names in the private temporary directory.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        DIR* d = opendir(tempDir.c_str());
        if (!d)
            return names;
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.emplace_back(e->d_name);
        closedir(d);
        return names;
    }
    // The window's way: started on the downloader's thread, stopped when its
    // finished event arrives, then fed that event. Returns what start said.
    bool viaWindow(VersionCheck& check, const std::string& url, std::string* file) {
        FinishedBox box;
        if (!check.start(download, url, box.sink()))
            return false;
        *file = check.tmpPath();
        EXPECT_TRUE(exists(*file)); // created at once, under a name of its own
        DownloadEvent finished;
        EXPECT_TRUE(box.wait(&finished));
        download.Stop();
        check.feed(finished);
        return true;
    }

    static Lighttpd* server;
    TempDir runtime;
    std::unique_ptr<std::string> oldRuntime;
    std::string tempDir;
    CHttpDownload download;
};
Lighttpd* VersionCheckTest::server = nullptr;

TEST_F(VersionCheckTest, TheWindowAndTheCommandLineGetOneAnswer) {
    const uint32_t device = 20240520; // the device's GPS data date
    struct Case {
        const char* what;
        std::string text;
        int state;
        bool offered, newer, newest;
        const char* status;
    } cases[] = {
        {"a newer package", "20990101\r\nhttp://h/pkg/FW.zip\r\n", ZK_VERSION_CHECK_PARSED, true,
         true, false, "Internet vesion:20990101"},
        {"the device's own version", "20240520\nhttp://h/pkg/FW.zip\n", ZK_VERSION_CHECK_PARSED,
         true, false, true, "Internet vesion:20240520"},
        // A list names no package: nothing is offered, by either front-end.
        {"a list", "name,one,http://h/a.zip\nname,two,http://h/b.zip\n", ZK_VERSION_CHECK_PARSED,
         false, false, false, ""},
        {"an empty package line", "20990101\n\n", ZK_VERSION_CHECK_FAILED, false, false, false,
         ZK_VERSION_TEXT_FAILED},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A name per case: lighttpd caches what it knows of a file.
        std::string name = "yt" + std::to_string(n++) + ".txt";
        server->putText(name, c.text);
        VersionCheck window, cli;
        std::string windowFile;
        ASSERT_TRUE(viaWindow(window, server->url(name), &windowFile));
        EXPECT_EQ(cli.run(download, server->url(name)), c.state == ZK_VERSION_CHECK_PARSED);
        for (const VersionCheck* check : {&window, &cli}) {
            EXPECT_EQ(check->state(), c.state);
            EXPECT_EQ(check->packageOffered(), c.offered);
            EXPECT_EQ(check->newer(device), c.newer);
            EXPECT_EQ(check->newestOnDevice(device, false), c.newest);
            EXPECT_FALSE(check->newestOnDevice(device, true)); // a chosen file: never asked
            EXPECT_EQ(check->statusText(), c.status);
        }
        EXPECT_EQ(window.info().listMode, cli.info().listMode);
        EXPECT_EQ(window.info().onlineVersion, cli.info().onlineVersion);
        EXPECT_STREQ(window.info().packageUrl, cli.info().packageUrl);
        EXPECT_EQ(window.info().entryCount, cli.info().entryCount);
        EXPECT_FALSE(exists(windowFile));
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(VersionCheckTest, ItsFileIsGoneWhateverTheEnd) {
    SilentServer silent;
    ASSERT_GT(silent.port, 0);
    FinishedBox box;
    DownloadEvent finished;

    // Two checks never share a file, and it lies in the private directory.
    VersionCheck first, second;
    ASSERT_TRUE(first.start(download, silent.url(), box.sink()));
    std::string firstFile = first.tmpPath();
    EXPECT_EQ(firstFile.rfind(tempDir, 0), 0u) << firstFile;
    download.Stop();
    ASSERT_TRUE(box.wait(&finished));
    ASSERT_TRUE(second.start(download, silent.url(), box.sink()));
    EXPECT_NE(second.tmpPath(), firstFile);
    EXPECT_TRUE(exists(firstFile)); // not fed yet

    // Aborted: the part written is not kept, and nothing known changes.
    first.feed(finished);
    EXPECT_EQ(first.state(), ZK_VERSION_CHECK_ABORTED);
    EXPECT_FALSE(exists(firstFile));
    EXPECT_EQ(first.info().onlineVersion, 0);
    EXPECT_EQ(first.statusText(), "");

    // Cancelled by an owner that took the downloader.
    std::string secondFile = second.tmpPath();
    download.Stop();
    ASSERT_TRUE(box.wait(&finished));
    second.cancel();
    EXPECT_EQ(second.state(), ZK_VERSION_CHECK_ABORTED);
    EXPECT_FALSE(exists(secondFile));
    second.feed(finished); // too late: ignored
    EXPECT_EQ(second.state(), ZK_VERSION_CHECK_ABORTED);

    // Destroyed before its finished event was handled (a window closing).
    std::string gone;
    {
        VersionCheck check;
        ASSERT_TRUE(check.start(download, silent.url(), box.sink()));
        gone = check.tmpPath();
        download.Stop();
        ASSERT_TRUE(box.wait(&finished));
    }
    EXPECT_FALSE(exists(gone));

    // A transfer that failed, and a start that failed.
    VersionCheck failed;
    EXPECT_FALSE(failed.run(download, server->url("missing.txt")));
    EXPECT_EQ(failed.state(), ZK_VERSION_CHECK_FAILED);
    EXPECT_EQ(failed.info().onlineVersion, -1);
    EXPECT_FALSE(failed.start(download, "ftp://u:secret@127.0.0.1/yt.txt", box.sink()));
    EXPECT_EQ(failed.statusText(), "Failed to parse the URL: ftp://u:***@127.0.0.1/yt.txt");

    EXPECT_TRUE(leftovers().empty());
}

} // namespace
