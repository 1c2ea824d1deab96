// korvana-cli's simulator options as a user gives them: several simulated
// devices (--sim-count) with their flash files, faults aimed at one device,
// and the report time (--sim-report-us).
#include "package/sample.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

using testutil::runCli;

namespace {

namespace fs = std::filesystem;

std::string pathOf(int k) {
    return "sim:korvana" + std::to_string(k) + "#vid_0416&pid_b500";
}

class CliSim : public ::testing::Test {
  protected:
    std::string sample() {
        std::string path = dir.file("sample.dzk");
        if (!fs::exists(path)) {
            EXPECT_EQ(ZK_Sample_build(path.c_str()), 1);
        }
        return path;
    }
    testutil::TempDir dir;
};

TEST_F(CliSim, DevicesListsEverySimulatedDevice) {
    const std::string file = dir.file("box.bin");
    auto r = runCli({"--simulate=" + file, "--sim-count", "3", "devices", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto doc = nlohmann::json::parse(r.out);
    ASSERT_EQ(doc["hid"].size(), 3u) << r.out;
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(doc["hid"][k]["path"], pathOf(k));
        EXPECT_EQ(doc["hid"][k]["backend"], "sim");
        EXPECT_EQ(doc["hid"][k]["serial"], "korvana" + std::to_string(k));
        EXPECT_EQ(fs::file_size(file + "." + std::to_string(k)), 0x800000u);
    }
    EXPECT_FALSE(fs::exists(file));

    r = runCli({"--simulate", "--sim-count", "2", "devices"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "hid   sim     " + pathOf(0) + "  serial korvana0\n" + "hid   sim     " +
                         pathOf(1) + "  serial korvana1\n");

    // One device: its flash in the file itself, as always.
    const std::string single = dir.file("single.bin");
    r = runCli({"--simulate=" + single, "devices", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["hid"].size(), 1u);
    EXPECT_TRUE(fs::exists(single));
    EXPECT_FALSE(fs::exists(single + ".0"));
}

TEST_F(CliSim, DevicePicksOneAndOnlyItsFlashChanges) {
    const std::string box = dir.file("box.bin"), single = dir.file("single.bin"),
                      fresh = dir.file("fresh.bin");
    auto r = runCli({"--simulate=" + box, "--sim-count", "3", "--device", pathOf(1), "update",
                     "--yes", sample()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Update Successfully!\n");
    // The same update of a device of its own, and an untouched device.
    ASSERT_EQ(runCli({"--simulate=" + single, "update", "--yes", sample()}).exitCode, 0);
    ASSERT_EQ(runCli({"--simulate=" + fresh, "devices"}).exitCode, 0);
    auto one = testutil::readFile(box + ".1");
    EXPECT_TRUE(one == testutil::readFile(single)) << "device 1 as a single clean update";
    EXPECT_TRUE(testutil::readFile(box + ".0") == testutil::readFile(fresh));
    EXPECT_TRUE(testutil::readFile(box + ".2") == testutil::readFile(fresh));

    // Without --device the first is used.
    r = runCli({"--simulate=" + box, "--sim-count", "3", "update", "--yes", sample()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(testutil::readFile(box + ".0") == one);
    EXPECT_TRUE(testutil::readFile(box + ".2") == testutil::readFile(fresh));
}

TEST_F(CliSim, AFaultAimedAtOneDeviceFailsOnlyIt) {
    const std::vector<std::string> common = {"--simulate", "--sim-count", "3", "--sim-fault",
                                             "1/no-reply:0xF7"};
    const struct {
        int device;
        int exitCode;
    } cases[] = {{0, 0}, {1, 1}, {2, 0}};
    for (const auto& c : cases) {
        std::vector<std::string> args = common;
        args.insert(args.end(), {"--device", pathOf(c.device), "info", "--json"});
        auto r = runCli(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << "device " << c.device << ": " << r.err;
        if (c.exitCode) {
            EXPECT_NE(r.err.find("get-version"), std::string::npos) << r.err;
        }
    }
    // Unaimed, every device has it.
    auto r = runCli({"--simulate", "--sim-count", "2", "--sim-fault", "no-reply:0xF7", "--device",
                     pathOf(1), "info"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
}

TEST_F(CliSim, ReportTimeKeepsTheAnswersAndTakesTheTime) {
    auto plain = runCli({"--simulate", "info"});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    constexpr long us = 2000;
    auto start = std::chrono::steady_clock::now();
    auto timed = runCli({"-v", "--simulate", "--sim-report-us", std::to_string(us), "info"});
    auto spent = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(timed.exitCode, 0) << timed.err;
    EXPECT_EQ(timed.out, plain.out);
    // The simulator says at its end how many reports it moved.
    const std::string said = "simulated device korvana0: ";
    size_t at = timed.err.find(said);
    ASSERT_NE(at, std::string::npos) << timed.err;
    long reports = std::stol(timed.err.substr(at + said.size()));
    EXPECT_GT(reports, 10);
    EXPECT_GE(spent, std::chrono::microseconds(reports * us));
}

TEST_F(CliSim, BadSimulatorOptionsAreUsageErrors) {
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--sim-count", "2", "devices"}, "needs --simulate"},
        {{"--sim-report-us", "1000", "info"}, "needs --simulate"},
        {{"--simulate", "--sim-count", "0", "devices"}, "--sim-count"},
        {{"--simulate", "--sim-count", "17", "devices"}, "--sim-count"},
        {{"--simulate", "--sim-count", "two", "devices"}, "--sim-count"},
        {{"--simulate", "--sim-report-us", "255001", "info"}, "--sim-report-us"},
        {{"--simulate", "--sim-report-us", "-5", "info"}, "--sim-report-us"},
        {{"--simulate", "--sim-count", "2", "--sim-fault", "2/no-reply", "devices"}, "device 2"},
        {{"--simulate", "--sim-fault", "1/no-reply", "info"}, "device 1"},
        {{"--simulate", "--sim-fault", "x/no-reply", "info"}, "cannot read"},
        // watch follows one device, as the window does.
        {{"--simulate", "--sim-count", "2", "watch", "--timeout", "1"}, "--sim-count"},
    };
    for (const auto& c : cases) {
        auto r = runCli(c.args);
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        EXPECT_EQ(r.exitCode, 2) << line << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << line << r.err;
    }
}

} // namespace
