// The device watch over the simulator: it follows a removal and an arrival,
// and the simulated disk form is marked, ejected and comes back as the device,
// exactly as the window and `watch` see it.
#include "appcore/session.h"
#include "appcore/watch.h"
#include "sim.h"
#include "support/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The owner's queue: events posted from other threads, handled by the test's.
class QueueHost : public DeviceWatchHost {
  public:
    void post(const WatchEvent& event) override {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(event);
        wake_.notify_all();
    }
    void statusChanged(const StatusView& view) override { titles.push_back(view.title); }
    void diskFormFound(const ZK_DiskProbe& probe) override { probes.push_back(probe); }

    // Handles events until the last title has `text`; false when none came
    // for 30 s (the disk form's return takes about a second, its search two).
    bool runUntilTitle(DeviceWatch& watch, const std::string& text) {
        while (titles.empty() || titles.back().find(text) == std::string::npos) {
            std::unique_lock<std::mutex> wait(lock_);
            if (!wake_.wait_for(wait, std::chrono::seconds(30), [&] { return !events_.empty(); }))
                return false;
            WatchEvent event = events_.front();
            events_.pop_front();
            wait.unlock();
            watch.handle(event);
        }
        return true;
    }

    std::vector<std::string> titles;
    std::vector<ZK_DiskProbe> probes;

  private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<WatchEvent> events_;
};

TEST(DeviceWatch, FollowsTheDeviceThroughItsDiskForm) {
    ZK_App_initProcess(nullptr, nullptr);
    SimConfig config;
    config.name = "watch-test";
    SimDevice* sim = ZK_Sim_create(config);
    ASSERT_NE(sim, nullptr);
    ZK_Sim_plug(sim);
    SimDisk* disk = ZK_SimDisk_create(sim);
    {
        QueueHost host;
        DeviceWatchOptions options;
        options.followSystem = false; // the simulator's notifications only
        options.storage = ZK_SimDisk_storageOps(disk);
        DeviceWatch watch(host, options);
        ASSERT_EQ(watch.start(), ZK_WATCH_STARTED);
        ASSERT_FALSE(host.titles.empty());
        EXPECT_EQ(host.titles.back(), "Update Tool   GPS Connected   V:20240520");

        ZK_Sim_unplug(sim);
        ASSERT_TRUE(host.runUntilTitle(watch, "No hardware connected!"));
        ZK_Sim_plug(sim);
        ASSERT_TRUE(host.runUntilTitle(watch, "GPS Connected"));

        // The disk form: found, marked, ejected; then the device is back.
        ZK_SimDisk_show(disk);
        ASSERT_TRUE(host.runUntilTitle(watch, "GPS Connecting..."));
        ASSERT_EQ(host.probes.size(), 1u);
        EXPECT_STREQ(host.probes[0].mount.mountPoint, "/media/korvana-simulated");
        EXPECT_EQ(ZK_SimDisk_file(disk, "1.txt"), "abcdefd");
        EXPECT_EQ(ZK_SimDisk_ejects(disk), 1);
        EXPECT_FALSE(ZK_SimDisk_shown(disk));
        ASSERT_TRUE(host.runUntilTitle(watch, "GPS Connected"));
        EXPECT_TRUE(ZK_Link_isAttached(watch.link()));
        watch.stop();
        EXPECT_EQ(watch.link(), nullptr);
    }
    ZK_SimDisk_destroy(disk);
    EXPECT_EQ(ZK_Sim_destroy(sim), 1);
    ZK_Log_setSink(ZK_Log_consoleSink, nullptr);
}

} // namespace
