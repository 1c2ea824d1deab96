// check-online and update --online of korvana-cli against lighttpd on
// 127.0.0.1 and the simulated device. A build whose client has a version
// server (a test build that takes its port from KORVANA_VERSION_PORT) runs
// the whole path; a build without one refuses both commands.
#include "appcore/fetch.h"
#include "httpserver.h"
#include "net/version.h"
#include "support/str.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testutil::runCli;

constexpr uint32_t kPackageSeconds = 1700000000; // 2023-11-14

bool buildHasServer() {
    char url[ZK_PATH_TEMP_CAPACITY];
    return GetVersionInfoUrl(url, sizeof url) == 1;
}

class CliOnline : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server = new testutil::Lighttpd;
        if (!server->start()) {
            delete server;
            server = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
        unsetenv("KORVANA_VERSION_PORT");
    }
    void SetUp() override {
        ASSERT_NE(server, nullptr) << "lighttpd (with mod_openssl) and openssl are needed";
        setenv("KORVANA_VERSION_PORT", std::to_string(server->port).c_str(), 1);
        // Each test's downloads in a private directory of its own: tests that
        // run at once fetch files of the same name.
        setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        if (!buildHasServer())
            GTEST_SKIP() << "this build's client has no version server";
        ASSERT_TRUE(testutil::writeClientFlash(dir.file("flash.bin")));
        std::string pkg = dir.file("FW.dzk");
        ASSERT_TRUE(testutil::writeClientPackage(pkg, kPackageSeconds));
        std::string zip = dir.file("FW.zip");
        ASSERT_TRUE(testutil::writeZip(
            zip, {{"readme.txt", {'h', 'i'}}, {"pkg/FW.dzk", testutil::readFile(pkg)}}));
        server->put("pkg/FW.zip", testutil::readFile(zip));
    }
    std::string flash() const { return "--simulate=" + dir.file("flash.bin"); }
    std::vector<uint8_t> flashBytes() const { return testutil::readFile(dir.file("flash.bin")); }
    void versionFile(const std::string& text) { server->putText("yt.txt", text); }
    std::string gpsDate() {
        auto r = runCli({flash(), "info", "--json"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // ISO "2024-05-20T08:30:00" as the version check's "20240520".
        auto date = nlohmann::json::parse(r.out)["regions"]["gps"]["date"];
        std::string day = date.is_string() ? date.get<std::string>().substr(0, 10) : "";
        std::erase(day, '-');
        return day;
    }

    static testutil::Lighttpd* server;
    testutil::TempDir dir;
};
testutil::Lighttpd* CliOnline::server = nullptr;

TEST(CliOnlineNoServer, ABuildWithoutVersionServerSaysSo) {
    unsetenv("KORVANA_VERSION_PORT");
    if (buildHasServer())
        GTEST_SKIP() << "this build's client has a version server";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--simulate", "check-online"},
          std::vector<std::string>{"--simulate", "check-online", "--json"},
          std::vector<std::string>{"--simulate", "update", "--online", "--yes"}}) {
        auto r = runCli(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("has no version server"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(CliOnlineUsage, OnlineTakesNoPackage) {
    EXPECT_EQ(runCli({"--simulate", "update", "--online", "x.dzk"}).exitCode, 2);
    EXPECT_EQ(runCli({"--simulate", "update", "--online", "--plan"}).exitCode, 2);
}

TEST_F(CliOnline, CheckThenUpdateFromTheServerThenNothingNewer) {
    versionFile("20990101\r\n" + server->url("pkg/FW.zip") + "\r\n");
    std::string before = gpsDate();
    ASSERT_NE(before, "20231114");

    auto check = runCli({flash(), "check-online", "--json"});
    ASSERT_EQ(check.exitCode, 0) << check.err;
    auto j = nlohmann::json::parse(check.out);
    EXPECT_EQ(j["form"], "single");
    EXPECT_EQ(j["onlineVersion"], 20990101);
    EXPECT_EQ(j["packageUrl"], server->url("pkg/FW.zip"));
    EXPECT_EQ(std::to_string(j["deviceVersion"].get<uint32_t>()), before);
    EXPECT_EQ(j["newest"], false);
    EXPECT_EQ(j["updateAvailable"], true);

    auto update = runCli({flash(), "update", "--online", "--yes"});
    ASSERT_EQ(update.exitCode, 0) << update.err;
    EXPECT_NE(update.out.find("Update Successfully!"), std::string::npos) << update.out;
    EXPECT_NE(update.err.find("Decompressing database"), std::string::npos) << update.err;
    EXPECT_EQ(gpsDate(), "20231114");
    // The download and the unpacked package are gone.
    char archive[ZK_PATH_TEMP_CAPACITY], unpacked[ZK_PATH_TEMP_CAPACITY];
    ASSERT_TRUE(ZK_Path_temp(archive, "FW/FW.zip"));
    ASSERT_TRUE(ZK_Path_temp(unpacked, "FW/tmp.dzk"));
    EXPECT_NE(access(archive, F_OK), 0);
    EXPECT_NE(access(unpacked, F_OK), 0);

    // The server now offers what the device has: nothing is written without --yes.
    versionFile("20231114\n" + server->url("pkg/FW.zip") + "\n");
    auto text = runCli({flash(), "check-online"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("Online version:  20231114"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("already has the newest version"), std::string::npos) << text.out;
    auto written = flashBytes();
    auto again = runCli({flash(), "update", "--online"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("Already the newest version"), std::string::npos) << again.out;
    EXPECT_EQ(flashBytes(), written);
}

TEST_F(CliOnline, CredentialsInAUrlAreNeverShown) {
    // The package lies behind basic authentication (user u, password p).
    server->put("secret/FW.zip", testutil::readFile(dir.file("FW.zip")));
    std::string url = server->url("secret/FW.zip");
    std::string withUser = url, masked = url;
    withUser.insert(std::string("http://").size(), "u:p@");
    masked.insert(std::string("http://").size(), "u:***@");
    versionFile("20990101\n" + withUser + "\n");

    auto text = runCli({flash(), "-v", "check-online"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("Package:         " + masked + "\n"), std::string::npos) << text.out;
    auto json = runCli({flash(), "check-online", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(nlohmann::json::parse(json.out)["packageUrl"], masked);

    // The download uses the credentials; the progress and the log show none.
    auto update = runCli({flash(), "-v", "update", "--online", "--yes"});
    ASSERT_EQ(update.exitCode, 0) << update.err;
    EXPECT_NE(update.err.find("Downloading version 20990101 from " + masked), std::string::npos)
        << update.err;
    EXPECT_NE(update.err.find("download " + masked), std::string::npos) << update.err; // the log
    for (const auto* r : {&text, &json, &update}) {
        EXPECT_EQ(r->out.find("u:p@"), std::string::npos) << r->out;
        EXPECT_EQ(r->err.find("u:p@"), std::string::npos) << r->err;
    }
}

// A server's texts are outside bytes: a GBK file name in the package URL
// reaches the JSON escaped, and the check still succeeds.
TEST_F(CliOnline, ServerBytesThatAreNotUtf8ReachJsonEscaped) {
    versionFile("20990101\n" + server->url("pkg/\xB8\xFC\xD0\xC2.zip") + "\n"); // 更新 in GBK
    auto r = runCli({flash(), "check-online", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    std::string url = j["packageUrl"];
    EXPECT_NE(url.find("pkg/\\xB8\\xFC\\xD0\\xC2.zip"), std::string::npos) << url;
    EXPECT_EQ(j["updateAvailable"], true);
}

TEST_F(CliOnline, FailuresLeaveTheDeviceAlone) {
    auto untouched = flashBytes();
    struct Case {
        std::string file; // the version file; empty: none on the server
        std::vector<std::string> command;
        const char* text;
    } cases[] = {
        {"", {"check-online"}, "Access database failed,please updated by local file!"},
        {"",
         {"update", "--online", "--yes"},
         "Access database failed,please updated by local file!"},
        {"20990101\n\n", {"check-online"}, "Access database failed,please updated by local file!"},
        {"20990101\n" + server->url("pkg/missing.zip") + "\n",
         {"update", "--online", "--yes"},
         "Error! Please update by local file!"},
        {"20990101\n" + server->url("pkg/FW.bin") + "\n",
         {"update", "--online", "--yes"},
         "Can not Find Update File!"},
        {"name,one,two\nname,three,four\n",
         {"update", "--online", "--yes"},
         "Open update file failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " / " + c.command[0]);
        if (c.file.empty())
            std::remove((server->root() + "/yt.txt").c_str());
        else
            versionFile(c.file);
        std::vector<std::string> args{flash()};
        args.insert(args.end(), c.command.begin(), c.command.end());
        auto r = runCli(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        EXPECT_EQ(flashBytes(), untouched);
    }
    // A list-form file: check-online reports its entries.
    versionFile("name,one,two\nname,three,four\n\nname,five,six\n");
    auto list = runCli({flash(), "check-online", "--json"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    auto j = nlohmann::json::parse(list.out);
    EXPECT_EQ(j["form"], "list");
    EXPECT_EQ(j["entries"], 2);
    EXPECT_EQ(j["updateAvailable"], false);
}

} // namespace
