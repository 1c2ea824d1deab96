// Several simulated devices in one session: their names, paths, serials and
// flash files, faults aimed at one of them, and the session's ownership.
#include "appcore/session.h"
#include "device/cmd.h"
#include "device/port.h"
#include "platform/hid.h"
#include "sim.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string pathOf(int k) {
    return "sim:korvana" + std::to_string(k) + "#vid_0416&pid_b500";
}

SessionOptions simulated(int count, const std::string& flashFile = "") {
    SessionOptions o;
    o.simulate = true;
    o.simCount = count;
    o.simFlashFile = flashFile;
    o.simProfile = "blank";
    return o;
}

// The status word a device answers a get-version with, through the tool's
// protocol code (an unchecked first reply, as a link's first get-version).
uint32_t versionStatus(SimDevice* sim) {
    CommandChannel* channel = ZK_Channel_create();
    HidPort* port = channel ? ZK_Port_open(ZK_Sim_path(sim).c_str()) : nullptr;
    if (!port) {
        ZK_Channel_destroy(channel);
        return 0xDEAD;
    }
    ZK_Channel_attachPort(channel, port);
    CommandBlock block{};
    uint32_t status = 0xDEAD;
    if (ZK_Cmd_send(channel, ZK_CMD_GET_VERSION, ZK_CMD_FIXED_A, ZK_CMD_FIXED_B, 0, 0, 0) &&
        ZK_Cmd_recvReply(channel, &block))
        status = block.paramA;
    ZK_Channel_destroy(channel);
    return status;
}

// The simulated devices the HID layer lists, in its order.
std::vector<ZK_HidDeviceInfo> simulatedListed() {
    std::vector<ZK_HidDeviceInfo> list(32);
    int n = ZK_Hid_enumerate(0x0416, 0xB500, list.data(), (int)list.size());
    list.resize((size_t)std::max(0, std::min(n, (int)list.size())));
    std::erase_if(list, [](const ZK_HidDeviceInfo& d) { return std::string(d.backend) != "sim"; });
    return list;
}

TEST(SimDevices, EachHasItsPathSerialAndFlashFile) {
    testutil::TempDir dir;
    const std::string file = dir.file("flash.bin");
    std::vector<SimDevice*> sims;
    std::string why;
    ASSERT_TRUE(ZK_Session_startSimulators(simulated(3, file), &sims, &why)) << why;
    ASSERT_EQ(sims.size(), 3u);

    std::vector<ZK_HidDeviceInfo> list = simulatedListed();
    ASSERT_EQ(list.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(ZK_Sim_path(sims[(size_t)k]), pathOf(k));
        EXPECT_EQ(ZK_Sim_serial(sims[(size_t)k]), "korvana" + std::to_string(k));
        // Plugged in order: the first listed is the one commands use.
        EXPECT_EQ(list[(size_t)k].path, pathOf(k));
        EXPECT_EQ(std::string(list[(size_t)k].serial), "korvana" + std::to_string(k));
        EXPECT_TRUE(fs::exists(file + "." + std::to_string(k)));
    }
    EXPECT_FALSE(fs::exists(file)) << "with several devices FILE itself is not used";

    // Each flash its own, in memory and in its file.
    const std::vector<uint8_t> mark = {1, 2, 3, 4};
    ZK_Sim_writeFlash(sims[1], 0x1000, mark.data(), (uint32_t)mark.size());
    EXPECT_EQ(ZK_Sim_readFlash(sims[0], 0x1000, 4), std::vector<uint8_t>(4, 0xFF));
    EXPECT_EQ(ZK_Sim_readFlash(sims[2], 0x1000, 4), std::vector<uint8_t>(4, 0xFF));
    EXPECT_EQ(ZK_Session_stopSimulators(&sims, &why), 1) << why;
    EXPECT_TRUE(sims.empty());
    auto one = testutil::readFile(file + ".1");
    ASSERT_GE(one.size(), 0x1004u);
    EXPECT_EQ(std::vector<uint8_t>(one.begin() + 0x1000, one.begin() + 0x1004), mark);
    EXPECT_EQ(testutil::readFile(file + ".0")[0x1000], 0xFF);

    // The next run finds each device as it was left.
    ASSERT_TRUE(ZK_Session_startSimulators(simulated(3, file), &sims, &why)) << why;
    EXPECT_EQ(ZK_Sim_readFlash(sims[1], 0x1000, 4), mark);
    EXPECT_EQ(ZK_Session_stopSimulators(&sims, &why), 1) << why;
}

TEST(SimDevices, OneDeviceKeepsItsFlashInTheFileItself) {
    testutil::TempDir dir;
    const std::string file = dir.file("flash.bin");
    AppSession session;
    ASSERT_EQ(ZK_Session_open(simulated(1, file), &session), ZK_SESSION_OK) << session.error;
    ASSERT_EQ(session.sims.size(), 1u);
    EXPECT_EQ(session.sim, session.sims.front());
    EXPECT_EQ(ZK_Sim_path(session.sim), pathOf(0));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(file + ".0"));
    EXPECT_EQ(ZK_Session_close(&session), 1) << session.error;
    EXPECT_EQ(session.sim, nullptr);
    EXPECT_TRUE(session.sims.empty());
}

TEST(SimDevices, SessionUsesTheFirstOrTheChosenDeviceAndClosesAll) {
    for (int chosen : {-1, 2}) {
        SessionOptions o = simulated(3);
        o.simProfile = "new-502";
        if (chosen >= 0)
            o.devicePath = pathOf(chosen);
        {
            AppSession session;
            ASSERT_EQ(ZK_Session_open(o, &session), ZK_SESSION_OK) << session.error;
            ASSERT_EQ(session.sims.size(), 3u);
            EXPECT_EQ(session.sim, session.sims.front());
            // The link holds the chosen device's port; the others stay free.
            EXPECT_GT(ZK_Sim_reportCount(session.sims[chosen < 0 ? 0 : (size_t)chosen]), 0u);
            EXPECT_EQ(ZK_Sim_reportCount(session.sims[1]), 0u);
        }
        // Closed with the session: the names are free again.
        std::vector<SimDevice*> again;
        std::string why;
        ASSERT_TRUE(ZK_Session_startSimulators(simulated(3), &again, &why)) << why;
        EXPECT_EQ(ZK_Session_stopSimulators(&again, &why), 1);
    }
}

TEST(SimDevices, FaultsGoToEveryDeviceOrTheOneNamed) {
    const struct {
        std::vector<std::string> faults;
        std::vector<uint32_t> status; // per device: the get-version reply's status word
    } cases[] = {
        {{}, {0, 0, 0}},
        {{"status"}, {SIM_STATUS_INJECTED, SIM_STATUS_INJECTED, SIM_STATUS_INJECTED}},
        {{"1/status"}, {0, SIM_STATUS_INJECTED, 0}},
        {{"0/status:0xF7", "2/status:0xF7"}, {SIM_STATUS_INJECTED, 0, SIM_STATUS_INJECTED}},
        {{"2/status:0xF7:1"}, {0, 0, 0}}, // the second get-version of device 2
    };
    for (const auto& c : cases) {
        SessionOptions o = simulated(3);
        o.simFaults = c.faults;
        std::vector<SimDevice*> sims;
        std::string why;
        ASSERT_TRUE(ZK_Session_startSimulators(o, &sims, &why)) << why;
        for (size_t k = 0; k < sims.size(); ++k)
            EXPECT_EQ(versionStatus(sims[k]), c.status[k])
                << "device " << k << " with " << ::testing::PrintToString(c.faults);
        EXPECT_EQ(ZK_Session_stopSimulators(&sims, &why), 1);
    }
}

TEST(SimDevices, FaultTexts) {
    const struct {
        const char* text;
        bool ok;
        int device; // with a device out parameter
        SimFaultKind kind;
        int onCode, skip, afterReports;
    } cases[] = {
        {"no-reply", true, -1, SIM_FAULT_NO_REPLY, 0, 0, 0},
        {"2/no-reply:0:5", true, 2, SIM_FAULT_NO_REPLY, 0, 5, 0},
        {"0/status:0xF3", true, 0, SIM_FAULT_STATUS, 0xF3, 0, 0},
        {"15/disconnect:300", true, 15, SIM_FAULT_DISCONNECT, 0, 0, 300},
        {"/no-reply", false, 0, SIM_FAULT_NONE, 0, 0, 0},
        {"1/", false, 0, SIM_FAULT_NONE, 0, 0, 0},
        {"x/no-reply", false, 0, SIM_FAULT_NONE, 0, 0, 0},
        {"-1/no-reply", false, 0, SIM_FAULT_NONE, 0, 0, 0},
        {"1/2/no-reply", false, 0, SIM_FAULT_NONE, 0, 0, 0},
        {"99999999999/no-reply", false, 0, SIM_FAULT_NONE, 0, 0, 0},
        {"status:99999999999", false, 0, SIM_FAULT_NONE, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SimFault fault;
        int device = 7;
        ASSERT_EQ(ZK_Session_parseFault(c.text, &fault, &device), c.ok) << c.text;
        if (!c.ok)
            continue;
        EXPECT_EQ(device, c.device) << c.text;
        EXPECT_EQ(fault.kind, c.kind) << c.text;
        EXPECT_EQ(fault.onCode, c.onCode) << c.text;
        EXPECT_EQ(fault.skipCommands, c.skip) << c.text;
        EXPECT_EQ(fault.afterReports, c.afterReports) << c.text;
        // Without a device to aim at, a prefix is not taken.
        SimFault plain;
        EXPECT_EQ(ZK_Session_parseFault(c.text, &plain), c.device < 0) << c.text;
    }
}

TEST(SimDevices, BadSetsCreateNothing) {
    testutil::TempDir dir;
    const struct {
        const char* what;
        SessionOptions options;
        const char* why; // part of the reason
    } cases[] = {
        {"no devices", simulated(0), "--sim-count 0"},
        {"too many", simulated(ZK_SESSION_MAX_SIM_COUNT + 1), "--sim-count"},
        {"fault for a device not there",
         [] {
             SessionOptions o = simulated(2);
             o.simFaults = {"2/no-reply"};
             return o;
         }(),
         "names device 2"},
        {"unreadable fault",
         [] {
             SessionOptions o = simulated(2);
             o.simFaults = {"1/sometimes"};
             return o;
         }(),
         "cannot read"},
        {"report time past a frame interval's longest",
         [] {
             SessionOptions o = simulated(2);
             o.simReportUs = SIM_MAX_REPORT_US + 1;
             return o;
         }(),
         "report time"},
        // The third device's file is a directory: the first two are undone.
        {"third file unusable", simulated(3, dir.file("f")), "f.2"},
    };
    fs::create_directories(dir.file("f.2"));
    for (const auto& c : cases) {
        std::vector<SimDevice*> sims;
        std::string why;
        EXPECT_FALSE(ZK_Session_startSimulators(c.options, &sims, &why)) << c.what;
        EXPECT_TRUE(sims.empty()) << c.what;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
        EXPECT_TRUE(simulatedListed().empty()) << c.what;
    }
    // What was undone can be made again.
    std::vector<SimDevice*> sims;
    std::string why;
    ASSERT_TRUE(ZK_Session_startSimulators(simulated(2, dir.file("f")), &sims, &why)) << why;
    EXPECT_EQ(ZK_Session_stopSimulators(&sims, &why), 1);
}

TEST(SimDevices, AFrontEndThatFollowsOneDeviceGetsOne) {
    std::string why;
    SimDevice* sim = ZK_Session_startSimulator(simulated(1), &why);
    ASSERT_NE(sim, nullptr) << why;
    EXPECT_EQ(ZK_Sim_path(sim), pathOf(0));
    EXPECT_EQ(ZK_Sim_destroy(sim), 1);
    EXPECT_EQ(ZK_Session_startSimulator(simulated(2), &why), nullptr);
    EXPECT_NE(why.find("--sim-count"), std::string::npos) << why;
}

} // namespace
