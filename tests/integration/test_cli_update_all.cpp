// korvana-cli update --all: several simulated devices of different profiles
// written by one run, each as a single update of its profile writes it; a
// fault on one device fails it alone; Ctrl-C stops them all between
// commands; the provinces come up front or the device fails.
#include "clichild.h"
#include "package/sample.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using testutil::runCli;

const std::vector<std::string> kProfiles = {"new-502", "new-legacy", "no-main-setting",
                                            "param-type1"};

std::string pathOf(int k) {
    return "sim:korvana" + std::to_string(k) + "#vid_0416&pid_b500";
}

std::vector<nlohmann::json> jsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line)); // throws on a line that is no JSON
    return lines;
}

// The result lines of a --json run, by device path.
std::vector<nlohmann::json> resultsOf(const std::vector<nlohmann::json>& lines) {
    std::vector<nlohmann::json> results;
    for (const auto& l : lines)
        if (l["type"] == "result")
            results.push_back(l);
    return results;
}

class CliUpdateAll : public ::testing::Test {
  protected:
    testutil::TempDir dir;
    std::string sample() {
        std::string path = dir.file("sample.dzk");
        if (testutil::readFile(path).empty()) {
            EXPECT_EQ(ZK_Sample_build(path.c_str()), 1);
        }
        return path;
    }
    // The flash a single clean update writes to a fresh device of `profile`.
    std::vector<uint8_t> reference(const std::string& profile) {
        std::string file = dir.file("ref-" + profile + ".bin");
        auto r =
            runCli({"--simulate=" + file, "--sim-profile", profile, "update", "--yes", sample()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return testutil::readFile(file);
    }
    // The global options of four devices, device K of kProfiles[K].
    std::vector<std::string> fourDevices(const std::string& flash) {
        std::vector<std::string> args = {"--simulate=" + flash, "--sim-count", "4"};
        for (size_t k = 1; k < kProfiles.size(); ++k)
            args.insert(args.end(), {"--sim-profile", std::to_string(k) + "/" + kProfiles[k]});
        return args;
    }
};

TEST_F(CliUpdateAll, FourProfilesEachWrittenAsASingleUpdateWritesIt) {
    std::string flash = dir.file("all.bin");
    const std::string state = "XDG_STATE_HOME=" + dir.file("state");
    auto args = fourDevices(flash);
    args.insert(args.end(), {"update", "--all", "--yes", sample()});
    auto r = runCli(args, {state});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The table: every device with its result.
    for (int k = 0; k < 4; ++k) {
        size_t at = r.out.find(pathOf(k));
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Update Successfully!", at), std::string::npos) << r.out;
    }
    for (size_t k = 0; k < kProfiles.size(); ++k) {
        SCOPED_TRACE(kProfiles[k]);
        EXPECT_TRUE(testutil::readFile(flash + "." + std::to_string(k)) == reference(kProfiles[k]));
    }
    // Every device's update is in the history, with its own path.
    auto h = runCli({"history", "--json"}, {state});
    ASSERT_EQ(h.exitCode, 0) << h.err;
    std::vector<std::string> paths;
    for (const auto& line : jsonLines(h.out))
        if (line["action"] == "update" && line["result"]["success"] == true)
            paths.push_back(line["device"]["path"]);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{pathOf(0), pathOf(1), pathOf(2), pathOf(3)}));
}

TEST_F(CliUpdateAll, AFaultyDeviceFailsAloneWithItsCause) {
    std::string flash = dir.file("all.bin");
    auto args = fourDevices(flash);
    args.insert(args.end(),
                {"--sim-fault", "2/status:0xF3:1", "update", "--all", "--yes", "--json", sample()});
    auto r = runCli(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    auto lines = jsonLines(r.out);
    for (const auto& l : lines)
        EXPECT_TRUE(l.contains("device") || l["type"] == "summary") << l;
    auto results = resultsOf(lines);
    ASSERT_EQ(results.size(), 4u) << r.out;
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(results[(size_t)k]["device"], pathOf(k));
        EXPECT_EQ(results[(size_t)k]["success"], k != 2);
    }
    // Its profile has no main setting: the second write command is the voice's.
    EXPECT_EQ(results[2]["text"], "Update Failed!  -4");
    EXPECT_EQ(results[2]["cause"],
              "the device refused the command (status 0xEE) during the voice write");
    EXPECT_EQ(lines.back()["type"], "summary");
    EXPECT_EQ(lines.back()["exitCode"], 1);
    for (int k : {0, 1, 3})
        EXPECT_TRUE(testutil::readFile(flash + "." + std::to_string(k)) ==
                    reference(kProfiles[(size_t)k]))
            << k;

    // The table says the same: the cause beside the failing device.
    auto plain = fourDevices(dir.file("again.bin"));
    plain.insert(plain.end(),
                 {"--sim-fault", "2/status:0xF3:1", "update", "--all", "--yes", sample()});
    r = runCli(plain);
    EXPECT_EQ(r.exitCode, 1);
    size_t row = r.out.find(pathOf(2));
    ASSERT_NE(row, std::string::npos) << r.out;
    std::string line = r.out.substr(row, r.out.find('\n', row) - row);
    EXPECT_NE(line.find("Update Failed!  -4"), std::string::npos) << line;
    EXPECT_NE(line.find("status 0xEE"), std::string::npos) << line;
}

// Ctrl-C twice during the write (as for `update`: the first only warns):
// every device stops after its current command; none succeeds; 130.
TEST_F(CliUpdateAll, InterruptStopsEveryDeviceBetweenCommands) {
    testutil::CliChild child;
    auto args = fourDevices(dir.file("all.bin"));
    args.insert(args.end(),
                {"--sim-report-us", "50", "update", "--all", "--yes", "--json", sample()});
    child.startOnPipes(args);
    std::string out, err;
    // A percentage shows: the write has begun (it takes seconds at 50 us a report).
    ASSERT_TRUE(testutil::CliChild::readUntil(child.out(), out, "\"type\":\"progress\"")) << out;
    kill(child.pid(), SIGINT);
    ASSERT_TRUE(testutil::CliChild::readUntil(child.err(), err, "Press Ctrl-C again")) << err;
    kill(child.pid(), SIGINT);
    ASSERT_TRUE(
        testutil::CliChild::readUntil(child.err(), err, "Stopping after the current command"))
        << err;
    testutil::CliChild::readAll(child.out(), out);
    testutil::CliChild::readAll(child.err(), err);
    EXPECT_EQ(child.wait(), 130) << err;
    auto lines = jsonLines(out);
    auto results = resultsOf(lines);
    ASSERT_EQ(results.size(), 4u) << out;
    for (const auto& result : results) {
        EXPECT_EQ(result["success"], false) << result;
        EXPECT_EQ(result["stopped"], true) << result;
        EXPECT_NE(result["cause"].get<std::string>().find("stopped"), std::string::npos) << result;
    }
    EXPECT_EQ(lines.back()["exitCode"], 130);
}

TEST_F(CliUpdateAll, ProvincesComeUpFrontOrTheDeviceFails) {
    const std::vector<std::string> small = {"--sim-count", "2", "--sim-flash-size", "6M"};
    auto args = small;
    args.insert(args.begin(), "--simulate=" + dir.file("a.bin"));
    args.insert(args.end(), {"update", "--all", "--yes", "--json", sample()});
    auto r = runCli(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    auto results = resultsOf(jsonLines(r.out));
    ASSERT_EQ(results.size(), 2u) << r.out;
    for (const auto& result : results) {
        EXPECT_EQ(result["text"], "Error!The gps data is too large!  1");
        EXPECT_NE(result["cause"].get<std::string>().find("no provinces were given"),
                  std::string::npos)
            << result;
    }

    args = small;
    args.insert(args.begin(), "--simulate=" + dir.file("b.bin"));
    args.insert(args.end(), {"update", "--all", "--yes", "--provinces", "0,1", sample()});
    r = runCli(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string one = dir.file("one.bin");
    ASSERT_EQ(runCli({"--simulate=" + one, "--sim-flash-size", "6M", "update", "--yes",
                      "--provinces", "0,1", sample()})
                  .exitCode,
              0);
    EXPECT_TRUE(testutil::readFile(dir.file("b.bin.0")) == testutil::readFile(one));
    EXPECT_TRUE(testutil::readFile(dir.file("b.bin.1")) == testutil::readFile(one));
}

TEST_F(CliUpdateAll, UsageAndMissingDevices) {
    // Several --device belong to update --all alone.
    auto r = runCli(
        {"--simulate", "--sim-count", "2", "--device", pathOf(0), "--device", pathOf(1), "info"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("only 'update --all' takes several devices"), std::string::npos) << r.err;
    // --device picks some of them.
    std::string flash = dir.file("pick.bin");
    r = runCli({"--simulate=" + flash, "--sim-count", "3", "--device", pathOf(2), "--device",
                pathOf(0), "update", "--all", "--yes", sample()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find(pathOf(1)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(pathOf(2)), std::string::npos) << r.out;
    EXPECT_TRUE(testutil::readFile(flash + ".0") == testutil::readFile(flash + ".2"));
    EXPECT_FALSE(testutil::readFile(flash + ".1") == testutil::readFile(flash + ".0"));
    // Options of one device's update are refused with --all; nothing is written.
    r = runCli({"--simulate", "update", "--all", "--yes", "--backup", dir.file("b"), sample()});
    EXPECT_EQ(r.exitCode, 2);
    // Without a terminal the run needs --yes.
    r = runCli({"--simulate", "update", "--all", sample()});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("pass --yes"), std::string::npos) << r.err;
    // A package that cannot be used: 2 before any device is touched.
    r = runCli({"--simulate", "update", "--all", "--yes", dir.file("absent.dzk")});
    EXPECT_EQ(r.exitCode, 2);
    // Only another client's device attached: none of this client's.
    r = runCli(
        {"--simulate", "--sim-profile", "refused-client", "update", "--all", "--yes", sample()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("No device of this client is attached"), std::string::npos) << r.err;
    // A --device that is not there fails in the table.
    r = runCli({"--simulate", "--device", "sim:absent#vid_0416&pid_b500", "update", "--all",
                "--yes", sample()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("No hardware connected!"), std::string::npos) << r.out;
}

} // namespace
