// The simulator's USB time (SimConfig::reportUs): the slot arithmetic of the
// report engine on a clock the tests drive, and lower bounds on the wall time
// of real exchanges through the HID layer and the tool's protocol code.
#include "device/cmd.h"
#include "device/port.h"
#include "platform/hid.h"
#include "sim.h"
#include "sim_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using sim::Clock;
using std::chrono::microseconds;

// A 64-byte command payload (the report without its id).
std::vector<uint8_t> command(uint8_t code, uint32_t a, uint32_t b, uint32_t d = 0) {
    sim::Block block;
    block.code = code;
    block.paramA = a;
    block.paramB = b;
    block.paramD = d;
    std::vector<uint8_t> payload(sim::kPayloadSize, 0xCC);
    sim::encodeBlock(block, payload.data());
    return payload;
}

std::vector<uint8_t> getVersion() {
    return command(0xF7, sim::kFixedParamA, sim::kFixedParamB);
}

// The report engine on a clock of the test's own: every time is given, so
// the arithmetic is checked exactly, with no sleeping.
class VirtualDevice {
  public:
    explicit VirtualDevice(uint32_t reportUs) {
        core_.name = "virtual";
        core_.flashSize = 0x10000;
        core_.flash.assign(core_.flashSize, 0xFF);
        core_.reportTime = microseconds(reportUs);
        core_.plugged = true;
    }
    // Sends a report at `at` as a writer that sleeps as the HID layer does:
    // the time the write returns.
    Clock::time_point send(const std::vector<uint8_t>& payload, Clock::time_point at) {
        std::lock_guard<std::mutex> guard(core_.lock);
        Clock::time_point due;
        EXPECT_FALSE(sim::receiveLocked(core_, payload.data(), at, &due));
        if (due - at > sim::kAheadSlice) {
            ++sleeps_;
            return due;
        }
        return at;
    }
    // Asks for the next input report at `at` as a reader that waits as
    // told: the time it gets the report.
    Clock::time_point take(Clock::time_point at, std::vector<uint8_t>* report = nullptr) {
        std::vector<uint8_t> scratch;
        std::lock_guard<std::mutex> guard(core_.lock);
        for (;;) {
            Clock::time_point wakeAt;
            bool disconnected = false;
            if (sim::takeLocked(core_, report ? report : &scratch, at, &wakeAt, &disconnected))
                return at;
            EXPECT_FALSE(disconnected);
            if (wakeAt == Clock::time_point::max()) {
                ADD_FAILURE() << "no input report waits";
                return at;
            }
            EXPECT_GT(wakeAt, at);
            ++sleeps_;
            at = wakeAt;
        }
    }
    int sleeps() const { return sleeps_; }
    uint64_t reports() const { return core_.reportCount; }

  private:
    sim::Core core_;
    int sleeps_ = 0;
};

const Clock::time_point kStart = Clock::time_point{} + std::chrono::hours(1);

// Microseconds from kStart, so that failures read as numbers.
long long at(Clock::time_point t) {
    return std::chrono::duration_cast<microseconds>(t - kStart).count();
}

TEST(SimTime, ExchangesKeepTheirSlotsHoweverLateTheToolIs) {
    constexpr long long us = 1000;
    constexpr int exchanges = 1000;
    const struct {
        const char* what;
        microseconds late; // after each reply, before the next command
        long long end;     // us
    } cases[] = {
        {"on time", microseconds(0), 2 * exchanges * us},
        {"late by most of a slot", microseconds(990), 2 * exchanges * us},
        // A pause of a whole slot or more: the wire was idle, so each
        // exchange starts afresh and the pauses add up.
        {"idle between exchanges", microseconds(3000), 2 * exchanges * us + (exchanges - 1) * 3000},
    };
    for (const auto& c : cases) {
        VirtualDevice device(us);
        Clock::time_point now = kStart;
        for (int i = 0; i < exchanges; ++i) {
            if (i > 0)
                now += c.late;
            now = device.send(getVersion(), now);
            now = device.take(now);
        }
        EXPECT_EQ(at(now), c.end) << c.what;
        EXPECT_EQ(device.reports(), 2u * exchanges) << c.what;
    }
}

TEST(SimTime, ADataPhaseTakesASlotPerReportAndSleepsOncePerSlice) {
    constexpr long long us = 200;
    constexpr uint32_t pages = 64; // 16 KiB: 256 data reports
    constexpr int reports = pages * 4;
    const int slices = (int)(microseconds(us * (reports + 2)) / sim::kAheadSlice);

    // Write: command, data reports as fast as the writes return, reply.
    VirtualDevice writer(us);
    std::vector<uint8_t> data(sim::kPayloadSize, 0xFF);
    const uint32_t checksum = 0xFFu * pages * 256;
    Clock::time_point now = writer.send(command(0xF3, 0, pages, checksum), kStart);
    for (int i = 0; i < reports; ++i)
        now = writer.send(data, now);
    std::vector<uint8_t> reply;
    now = writer.take(now, &reply);
    EXPECT_EQ(at(now), us * (reports + 2));
    ASSERT_GE(reply.size(), 7u);
    EXPECT_EQ(reply[1], 0xF3);
    EXPECT_EQ(sim::decodeBlock(reply.data() + 1).paramA, sim::kStatusOk);
    // The writer runs ahead of the wire by up to a slice, then sleeps.
    EXPECT_GE(writer.sleeps(), 1);
    EXPECT_LE(writer.sleeps(), slices + 1);

    // Read: command, data reports as they are asked for, reply.
    VirtualDevice reader(us);
    now = reader.send(command(0xF2, 0, pages), kStart);
    for (int i = 0; i < reports; ++i)
        now = reader.take(now);
    now = reader.take(now, &reply);
    EXPECT_EQ(at(now), us * (reports + 2));
    EXPECT_EQ(reply[1], 0xF2);
    EXPECT_LE(reader.sleeps(), slices + 1);
    EXPECT_EQ(reader.reports(), (uint64_t)reports + 2);
}

TEST(SimTime, AReplyIsNeverEarly) {
    constexpr long long us = 20000; // a slot longer than the slice
    VirtualDevice device(us);
    // The command's write returns at its slot's end; asked for at once,
    // the reply comes a slot later.
    Clock::time_point sent = device.send(getVersion(), kStart);
    EXPECT_EQ(at(sent), us);
    EXPECT_EQ(at(device.take(kStart)), 2 * us);
}

TEST(SimTime, NoReportTimeIsInstant) {
    VirtualDevice device(0);
    EXPECT_EQ(at(device.send(getVersion(), kStart)), 0);
    EXPECT_EQ(at(device.take(kStart)), 0);
    EXPECT_EQ(at(device.send(command(0xF2, 0, 4), kStart)), 0);
    for (int i = 0; i < 16 + 1; ++i) // data reports and reply
        EXPECT_EQ(at(device.take(kStart)), 0);
    EXPECT_EQ(device.sleeps(), 0);
}

// The real thing: the tool's commands through the HID layer, on the wall
// clock. Only lower bounds: a loaded machine may take longer, never less.
class SimWallTime : public ::testing::Test {
  protected:
    void TearDown() override {
        ZK_Channel_destroy(channel_);
        ZK_Sim_destroy(sim_);
    }
    void start(uint32_t reportUs) {
        SimConfig config;
        config.name = "timed";
        config.profile = "blank";
        config.reportUs = reportUs;
        sim_ = ZK_Sim_create(config);
        ASSERT_NE(sim_, nullptr);
        ZK_Sim_plug(sim_);
        channel_ = ZK_Channel_create();
        ASSERT_NE(channel_, nullptr);
        HidPort* port = ZK_Port_open(ZK_Sim_path(sim_).c_str());
        ASSERT_NE(port, nullptr);
        ZK_Channel_attachPort(channel_, port);
        channel_->deviceVersion = config.bootVersion;
    }
    SimDevice* sim_ = nullptr;
    CommandChannel* channel_ = nullptr;
};

TEST_F(SimWallTime, ReportsTakeAtLeastTheirSlots) {
    constexpr uint32_t us = 1000;
    ASSERT_NO_FATAL_FAILURE(start(us));
    std::vector<uint8_t> data(8192, 0x5A), back(8192);
    auto start = Clock::now();
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(ZK_Cmd_getVersion(channel_), 1046u);
    ASSERT_EQ(ZK_Flash_write(channel_, 0x1000, data.data(), (uint32_t)data.size(), 0, 0), 1);
    ASSERT_EQ(ZK_Flash_read(channel_, 0x1000, back.data(), (uint32_t)back.size(), 0), 1);
    auto spent = Clock::now() - start;
    EXPECT_EQ(back, data);
    // 10 exchanges, and two commands of 128 data reports with their replies.
    const uint64_t reports = 10 * 2 + 2 * (128 + 2);
    EXPECT_EQ(ZK_Sim_reportCount(sim_), reports);
    EXPECT_GE(spent, microseconds(reports * us));
}

TEST(SimWallTimeDevices, SeveralDevicesRunAtOnceEachOnItsClock) {
    constexpr int devices = 4;
    constexpr uint32_t us = 500;
    std::vector<SimDevice*> sims;
    for (int k = 0; k < devices; ++k) {
        SimConfig config;
        std::string name = "timed" + std::to_string(k);
        config.name = name.c_str();
        config.profile = "blank";
        config.reportUs = us;
        sims.push_back(ZK_Sim_create(config));
        ASSERT_NE(sims.back(), nullptr);
        ZK_Sim_plug(sims.back());
    }
    // Each thread its own device and channel, as one worker per device.
    std::vector<std::vector<uint8_t>> back(devices);
    std::vector<Clock::duration> spent(devices);
    std::vector<std::thread> workers;
    for (int k = 0; k < devices; ++k) {
        workers.emplace_back([&, k] {
            CommandChannel* channel = ZK_Channel_create();
            HidPort* port = ZK_Port_open(ZK_Sim_path(sims[(size_t)k]).c_str());
            if (!channel || !port) {
                ZK_Channel_destroy(channel);
                return;
            }
            ZK_Channel_attachPort(channel, port);
            std::vector<uint8_t> data(4096, (uint8_t)(0x10 + k));
            back[(size_t)k].assign(data.size(), 0);
            auto start = Clock::now();
            if (ZK_Flash_write(channel, 0x2000, data.data(), (uint32_t)data.size(), 0, 0) == 1)
                (void)ZK_Flash_read(channel, 0x2000, back[(size_t)k].data(), (uint32_t)data.size(),
                                    0);
            spent[(size_t)k] = Clock::now() - start;
            ZK_Channel_destroy(channel);
        });
    }
    for (auto& w : workers)
        w.join();
    for (int k = 0; k < devices; ++k) {
        EXPECT_EQ(back[(size_t)k], std::vector<uint8_t>(4096, (uint8_t)(0x10 + k))) << k;
        // Two commands of 64 data reports with their replies.
        EXPECT_EQ(ZK_Sim_reportCount(sims[(size_t)k]), 2u * (64 + 2)) << k;
        EXPECT_GE(spent[(size_t)k], microseconds(2 * (64 + 2) * us)) << k;
        EXPECT_EQ(ZK_Sim_destroy(sims[(size_t)k]), 1);
    }
}

TEST_F(SimWallTime, UnplugEndsAWriteWaitingForItsSlot) {
    ASSERT_NO_FATAL_FAILURE(start(SIM_MAX_REPORT_US)); // every write sleeps
    ZK_HidDevice hid{};
    ASSERT_EQ(ZK_Hid_open(ZK_Sim_path(sim_).c_str(), &hid), ZK_HID_OK);
    std::atomic<int> written{0};
    std::thread writer([&] {
        // Data reports with no command before them: taken and ignored.
        uint8_t report[65] = {};
        for (int i = 0; i < 20; ++i) {
            size_t count = 0;
            if (ZK_Hid_write(&hid, report, sizeof report, &count) != ZK_HID_OK)
                break;
            ++written;
        }
    });
    // The first report has reached the device; its write is waiting.
    while (ZK_Sim_reportCount(sim_) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ZK_Sim_unplug(sim_);
    writer.join();
    // The write that was waiting failed rather than reporting its report sent.
    EXPECT_EQ(ZK_Sim_reportCount(sim_), (uint64_t)written + 1);
    ZK_Hid_close(&hid);
}

} // namespace
