// korvana-cli settings show/set run as a program against the simulator,
// with the flash kept in a file between the runs.
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using testutil::runCli;

namespace {

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class CliSettings : public ::testing::Test {
  protected:
    std::string flash() const { return "--simulate=" + dir.file("flash.bin"); }
    std::vector<uint8_t> sector() const {
        auto f = testutil::readFile(dir.file("flash.bin"));
        return std::vector<uint8_t>(f.begin() + 0x19000, f.begin() + 0x19100);
    }
    testutil::TempDir dir;
};

TEST_F(CliSettings, ShowAndSetRoundTrip) {
    auto r = runCli({flash(), "--sim-profile", "param-type3", "settings", "show", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["schema"], 1);
    EXPECT_EQ(j["paramType"], 3);
    ASSERT_EQ(j["bands"].size(), 8u);
    EXPECT_EQ(j["bands"][2]["label"], "K2 Band");
    EXPECT_EQ(j["bands"][2]["on"], false);
    EXPECT_EQ(j["timeZone"], 1);
    EXPECT_EQ(j["milesPerHour"], true);
    EXPECT_FALSE(j.contains("mobile")); // not a Vexaro build
    auto before = sector();

    r = runCli({flash(), "settings", "set", "band:K2=on", "band:Ka1 Band=off", "timezone=-3",
                "miles=off", "day-start=4"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Configuration success!\n");
    auto after = sector();
    EXPECT_EQ(after[24 + 2], 1);
    EXPECT_EQ(after[24 + 4], 0);
    EXPECT_EQ(after[18], 0xFD);
    EXPECT_EQ(after[17], 0x05);
    EXPECT_EQ(after[50], 4);
    for (size_t i = 4; i < 256; ++i) {
        if (i != 17 && i != 18 && i != 26 && i != 28 && i != 50) {
            EXPECT_EQ(after[i], before[i]) << i;
        }
    }

    r = runCli({flash(), "settings", "show"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(has(r.out, " 2 [x] K2 Band\n")) << r.out;
    EXPECT_TRUE(has(r.out, "time zone: -3")) << r.out;
}

TEST_F(CliSettings, RefusalsWriteNothing) {
    ASSERT_EQ(runCli({flash(), "--sim-profile", "param-type1", "settings", "show"}).exitCode, 0);
    auto before = sector();
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"day-start=5"}, "no daytime setting"}, // day start -1 on this device
        {{"miles=on"}, "no miles per hour setting"},
        {{"night-start=abc"}, "请输入一个整数。"},
        {{"timezone=20"}, "outside -12 to 13"},
        {{"band:K9=off"}, "no band called"},
        {{"apn=internet"}, "no mobile-data settings"},
        {{"colour=red"}, "unknown setting"},
        {{"timezone"}, "is not KEY=VALUE"},
        {{"band:X=maybe"}, "say on or off"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {flash(), "settings", "set"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = runCli(args);
        EXPECT_EQ(r.exitCode, 2) << c.says;
        EXPECT_TRUE(has(r.err, c.says)) << r.err;
    }
    EXPECT_EQ(sector(), before);
}

TEST_F(CliSettings, DevicesTheSettingsRefuse) {
    struct Case {
        const char* profile;
        int exitCode;
        const char* says;
    } cases[] = {
        {"tool-426", 1, "Please upgrade the current update tool!"},
        {"uninitialised", 1, "Please start the machine to initialization parameter!!!!! P[GHW7]"},
        // No terminal to ask the radar-type question on.
        {"radar-unknown", 2, "pass --yes"},
    };
    for (const Case& c : cases) {
        auto r =
            runCli({"--simulate", "--sim-profile", c.profile, "settings", "set", "timezone=2"});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.profile;
        EXPECT_TRUE(has(r.err, c.says)) << r.err;
    }
    auto r = runCli(
        {"--simulate", "--sim-profile", "radar-unknown", "settings", "set", "--yes", "timezone=2"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // A lost reply during the write is a failure with its cause, never success.
    r = runCli({"--simulate", "--sim-fault", "no-reply:0xF3:1", "settings", "set", "timezone=2"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(has(r.err, "Configuration failed!")) << r.err;
    EXPECT_FALSE(has(r.out, "success")) << r.out;
}

} // namespace
