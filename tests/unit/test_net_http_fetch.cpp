// The package download of an update run and the command line's version
// check, against lighttpd on 127.0.0.1 with real zip archives.
#include "appcore/fetch.h"
#include "appcore/update.h"
#include "appcore/versioncheck.h"
#include "httpserver.h"
#include "package/package.h"
#include "support/str.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testutil::Lighttpd;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (uint8_t)(seed + i * 31 + (i >> 7));
    return v;
}

bool exists(const std::string& path) {
    return !path.empty() && access(path.c_str(), F_OK) == 0;
}

// The front-end as the window is to the download: it records what it is
// shown, and its finished handler leaves the failure text for a failed end.
class Host : public FetchHost {
  public:
    void setProgressText(const char* text) override { texts.emplace_back(text); }
    void setProgressRange(uint32_t maximum) override { range = maximum; }
    void setProgressPosition(uint32_t position) override { positions.push_back(position); }
    void downloadEvent(const DownloadEvent& e) override {
        events.push_back(e);
        if (e.kind == ZK_DOWNLOAD_EVENT_FINISHED && e.code != ZK_DOWNLOAD_OK &&
            e.code != ZK_DOWNLOAD_ABORTED)
            handlerError = ZK_TEXT_DOWNLOAD_FAILED;
        if (onEvent)
            onEvent(e);
    }
    std::string downloadResult() override {
        ++results;
        return handlerError;
    }
    bool shown(const std::string& text) const {
        for (const auto& t : texts)
            if (t == text)
                return true;
        return false;
    }

    std::vector<std::string> texts;
    uint32_t range = 0;
    std::vector<uint32_t> positions;
    std::vector<DownloadEvent> events;
    std::string handlerError;
    int results = 0;
    std::function<void(const DownloadEvent&)> onEvent;
};

class FetchTest : public ::testing::Test {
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
    }
    void TearDown() override { DiscardDownloadFiles(&files); }
    int fetch(const std::string& url) {
        PackageSource source;
        source.packageUrl = url;
        path.clear();
        error.clear();
        return FetchPackage(host, download, source, &files, &path, &error);
    }

    static Lighttpd* server;
    testutil::TempDir dir;
    Host host;
    CHttpDownload download;
    DownloadFiles files;
    std::string path, error;
};
Lighttpd* FetchTest::server = nullptr;

TEST(FetchNames, FileNamesNeverLeaveTheFolder) {
    struct Case {
        const char* url;
        const char* fileName;
        const char* baseName;
        int kind;
    } cases[] = {
        {"http://h/p/FW.ZIP", "FW.ZIP", "FW", ZK_FETCH_ARCHIVE},
        {"http://h/a.b.dzk?name=x.zip#y", "a.b.dzk", "a.b", ZK_FETCH_PACKAGE},
        {"http://h/x.7z", "x.7z", "x", ZK_FETCH_ARCHIVE},
        {"http://h/x.Rar", "x.Rar", "x", ZK_FETCH_ARCHIVE},
        {"h/pkg/x.dzk", "x.dzk", "x", ZK_FETCH_PACKAGE},
        {"http://h/pkg", "pkg", "download", ZK_FETCH_UNKNOWN},
        {"http://h/dir/", "", "download", ZK_FETCH_UNKNOWN},
        {"http://h", "", "download", ZK_FETCH_UNKNOWN},
        {"http://h/.zip", ".zip", "download", ZK_FETCH_ARCHIVE},
        {"http://h/%2E%2E", "", "download", ZK_FETCH_UNKNOWN},
        {"http://h/..%2F..%2Fetc%2Fx.zip", ".._.._etc_x.zip", ".._.._etc_x", ZK_FETCH_ARCHIVE},
        {"http://h/a%5Cb%00c%0A.dzk", "a_b_c_.dzk", "a_b_c_", ZK_FETCH_PACKAGE},
        {"http://h/FW%20new.zip", "FW new.zip", "FW new", ZK_FETCH_ARCHIVE},
        {"http://h/bad%zz.dzk", "bad%zz.dzk", "bad%zz", ZK_FETCH_PACKAGE},
        {"http://h/..dzk", "..dzk", ".", ZK_FETCH_PACKAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        DownloadNames n = ZK_Fetch_names(c.url);
        EXPECT_EQ(n.fileName, c.fileName);
        EXPECT_EQ(n.kind, c.kind);
        if (std::string(c.baseName) == ".") {
            EXPECT_EQ(n.baseName, "download"); // "." would be the folder itself
        } else {
            EXPECT_EQ(n.baseName, c.baseName);
        }
    }
    DownloadNames longName = ZK_Fetch_names("http://h/" + std::string(300, 'a') + ".zip");
    EXPECT_EQ(longName.fileName, "download.zip");
    EXPECT_EQ(longName.kind, ZK_FETCH_ARCHIVE);
}

TEST(FetchText, RemainingTimeOfTheProgressText) {
    struct Case {
        double rate; // bytes per second
        uint64_t received, total;
        const char* text;
    } cases[] = {
        // 1.5 MB left at 100 KB/s: no hours or minutes part.
        {100 * 1024.0, 0, 1536000, "Updated percent0.00% Speed100.00Kb/s  Remaining time15Second"},
        {1 * 1024.0, 1024, 1024 + 3725 * 1024,
         "Updated percent0.03% Speed1.00Kb/s  Remaining time1Hour2Minute5Second"},
        {2 * 1024.0, 500, 1000, "Updated percent50.00% Speed2.00Kb/s  Remaining time0Second"},
        // The finished handler's call: 100 %, no speed.
        {0, 4096, 4096, "Updated percent100.00% Speed0.00Kb/s  "},
        // No Content-Length: nothing to divide by.
        {1.5 * 1024.0, 7000, 0, "Updated percent0.00% Speed1.50Kb/s  "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZK_Fetch_progressText(c.rate, c.received, c.total), c.text);
}

TEST_F(FetchTest, APackageIsUsedAsItIsAndDiscardedAtTheEnd) {
    std::vector<uint8_t> body = pattern(40000, 1);
    server->put("pkg/FW.dzk", body);
    ASSERT_EQ(fetch(server->url("pkg/FW.dzk")), 1) << error;
    EXPECT_EQ(path, files.downloadTarget);
    EXPECT_EQ(testutil::readFile(path), body);
    EXPECT_TRUE(files.tmpPackagePath.empty());
    EXPECT_TRUE(host.shown(ZK_TEXT_UPDATING));
    // The handler ran for the one transfer, which ended last.
    EXPECT_EQ(host.results, 1);
    ASSERT_FALSE(host.events.empty());
    EXPECT_EQ(host.events.back().kind, ZK_DOWNLOAD_EVENT_FINISHED);
    char temp[ZK_PATH_TEMP_CAPACITY];
    ASSERT_TRUE(ZK_Path_temp(temp, "FW/FW.dzk"));
    EXPECT_EQ(path, temp);

    std::string kept = path;
    DiscardDownloadFiles(&files);
    EXPECT_FALSE(exists(kept));
    EXPECT_TRUE(files.downloadTarget.empty());
}

TEST_F(FetchTest, AnArchiveIsUnpackedIntoTmpDzk) {
    std::vector<uint8_t> member = pattern(300000, 5);
    std::string zip = dir.file("a.zip");
    ASSERT_TRUE(testutil::writeZip(
        zip, {{"docs/readme.txt", pattern(100, 9)}, {"pkg/X.DZK", member}, {"y.dzk", {1, 2}}}));
    server->put("Update.ZIP", testutil::readFile(zip));
    ASSERT_EQ(fetch(server->url("Update.ZIP")), 1) << error;
    EXPECT_EQ(path, files.tmpPackagePath);
    EXPECT_EQ(path.substr(path.size() - 15), "/Update/tmp.dzk");
    EXPECT_EQ(testutil::readFile(path), member);
    EXPECT_TRUE(host.shown(ZK_TEXT_DECOMPRESSING));
    EXPECT_EQ(host.range, member.size());
    ASSERT_FALSE(host.positions.empty());
    EXPECT_EQ(host.positions.back(), member.size());
    // A bar message per thousandth at most, not one per 1024-byte chunk.
    EXPECT_LE(host.positions.size(), 1003u);

    std::string archive = files.downloadTarget, unpacked = files.tmpPackagePath;
    DiscardDownloadFiles(&files);
    EXPECT_FALSE(exists(archive));
    EXPECT_FALSE(exists(unpacked));
}

TEST_F(FetchTest, FailuresAndTheirTexts) {
    server->put("fake.rar", pattern(500, 2));
    server->put("empty.zip", {});
    std::string noPackage = dir.file("none.zip");
    ASSERT_TRUE(testutil::writeZip(noPackage, {{"readme.txt", pattern(50, 1)}}));
    server->put("none.zip", testutil::readFile(noPackage));
    struct Case {
        std::string url;
        int result;
        const char* text;
    } cases[] = {
        {"", 0, ZK_TEXT_OPEN_FAILED},
        {server->url("fake.rar"), 0, ZK_TEXT_OPEN_FAILED}, // not a zip archive
        {server->url("empty.zip"), 0, ZK_TEXT_OPEN_FAILED},
        {server->url("missing.dzk"), 0, ZK_TEXT_DOWNLOAD_FAILED},
        {server->url("pkg.bin"), 0, ZK_TEXT_CANNOT_FIND},
        {server->url("pkg"), 0, ZK_TEXT_CANNOT_FIND},
        // No package member: an empty tmp.dzk, which the package open refuses.
        {server->url("none.zip"), 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        host = Host();
        int r = fetch(c.url);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(error, c.text);
        if (r) {
            EXPECT_EQ(testutil::readFile(path).size(), 0u);
        }
        // Nothing fetched for a name that could only be refused.
        if (std::string(c.text) == ZK_TEXT_CANNOT_FIND || c.url.empty()) {
            EXPECT_TRUE(host.events.empty());
        }
        DiscardDownloadFiles(&files);
    }
    // List mode names no single package.
    PackageSource list;
    list.listMode = true;
    list.packageUrl = server->url("fake.rar");
    EXPECT_EQ(FetchPackage(host, download, list, &files, &path, &error), 0);
    EXPECT_EQ(error, ZK_TEXT_OPEN_FAILED);
}

TEST_F(FetchTest, AFileLeftByAnEarlierRunIsDeletedFirst) {
    char stale[ZK_PATH_TEMP_CAPACITY];
    ASSERT_TRUE(ZK_Path_temp(stale, "gone"));
    ASSERT_TRUE(mkdir(stale, 0700) == 0 || errno == EEXIST);
    std::string target = std::string(stale) + "/gone.dzk";
    testutil::writeFile(target, pattern(10, 1));
    EXPECT_EQ(fetch(server->url("gone.dzk")), 0);
    EXPECT_EQ(error, ZK_TEXT_DOWNLOAD_FAILED);
    EXPECT_FALSE(exists(target));
}

TEST_F(FetchTest, AnAbortedTransferIsNeverUsed) {
    server->put("big.dzk", pattern(3 << 20, 3));
    // Aborted at its start: the handler leaves no text for code 6, and the
    // part already written must still not pass for the package.
    host.onEvent = [this](const DownloadEvent& e) {
        if (e.kind == ZK_DOWNLOAD_EVENT_STARTED)
            download.RequestAbort();
    };
    EXPECT_EQ(fetch(server->url("big.dzk")), 0);
    EXPECT_EQ(error, ZK_TEXT_DOWNLOAD_FAILED);
    ASSERT_FALSE(host.events.empty());
    EXPECT_EQ(host.events.back().code, ZK_DOWNLOAD_ABORTED);

    // A cancelled downloader starts nothing more.
    host = Host();
    download.Cancel();
    EXPECT_EQ(fetch(server->url("big.dzk")), 0);
    EXPECT_EQ(error, "The download was cancelled.\n");
    EXPECT_TRUE(host.events.empty());
}

TEST_F(FetchTest, TheSizeLimitEndsALongerReply) {
    server->put("six.bin", pattern(6000, 4));
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "the whole file" : "resumed from 3000");
        std::string local = dir.file("six.bin");
        std::vector<DownloadEvent> got;
        DownloadSink sink{[](void* user, const DownloadEvent* e) {
                              static_cast<std::vector<DownloadEvent>*>(user)->push_back(*e);
                          },
                          &got};
        // Resuming from 3000 asks for 3000 more bytes: the kept part counts.
        if (!announced)
            testutil::writeFile(local, pattern(3000, 4));
        DownloadRequest request;
        request.url = server->url("six.bin");
        request.localFile = local;
        request.proxyMode = ZK_PROXY_DIRECT;
        request.resumeOffset = announced ? 0 : 3000;
        request.maxBytes = 5000;
        download.SetParameters(sink, request);
        ASSERT_EQ(download.Start(true), "");
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().kind, ZK_DOWNLOAD_EVENT_FINISHED);
        EXPECT_EQ(got.back().code, ZK_DOWNLOAD_FAIL_TRANSFER);
        EXPECT_EQ(got.back().error, EFBIG);
        EXPECT_FALSE(exists(local));
    }
}

TEST_F(FetchTest, VersionCheckToItsEnd) {
    server->putText("yt.txt", "20240520\r\n" + server->url("pkg/FW.zip") + "\r\n");
    VersionCheck check;
    ASSERT_TRUE(check.run(download, server->url("yt.txt"))) << check.statusText();
    const VersionInfo& info = check.info();
    EXPECT_EQ(info.onlineVersion, 20240520);
    EXPECT_EQ(std::string(info.packageUrl), server->url("pkg/FW.zip"));
    EXPECT_STREQ(info.status, "Internet vesion:20240520");

    // The sink sees the check's file while the transfer writes it.
    struct Seen {
        VersionCheck* check;
        std::string path;
    } seen{&check, {}};
    DownloadSink sink{[](void* user, const DownloadEvent*) {
                          auto* s = static_cast<Seen*>(user);
                          s->path = s->check->tmpPath();
                      },
                      &seen};
    EXPECT_FALSE(check.run(download, server->url("nothing.txt"), sink));
    EXPECT_EQ(check.statusText(), ZK_VERSION_TEXT_FAILED);
    EXPECT_EQ(info.onlineVersion, -1);
    EXPECT_NE(check.cause().find("code 5 (404)"), std::string::npos) << check.cause();

    // No file of the check stays behind.
    ASSERT_FALSE(seen.path.empty());
    EXPECT_FALSE(exists(seen.path));
    EXPECT_TRUE(check.tmpPath().empty());
}

} // namespace
