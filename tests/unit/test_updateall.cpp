// The application core's update of several devices at once: which devices,
// one worker per device on its own link, a fault that fails one alone, and
// how the run as a whole ends.
#include "appcore/session.h"
#include "appcore/updateall.h"
#include "package/package.h"
#include "package/sample.h"
#include "sim.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::string pathOf(int k) {
    return "sim:korvana" + std::to_string(k) + "#vid_0416&pid_b500";
}

// Counts what the workers report, from several threads at once.
class Counting : public UpdateAllObserver {
  public:
    std::atomic<int> progressEvents{0};
    std::mutex lock;
    std::vector<std::string> finishedPaths;
    void progress(size_t, const ProgressEvent&) override { ++progressEvents; }
    void step(size_t, const std::string&) override {}
    void finished(size_t, const UpdateAllResult& result) override {
        std::lock_guard<std::mutex> guard(lock);
        finishedPaths.push_back(result.path);
    }
};

TEST(UpdateAll, PicksEveryAttachedOrTheWantedOnesOnce) {
    std::vector<std::string> attached = {"a", "b", "c"};
    EXPECT_EQ(ZK_UpdateAll_pick(attached, {}), attached);
    EXPECT_EQ(ZK_UpdateAll_pick(attached, {"c", "x", "c", "a"}),
              (std::vector<std::string>{"c", "x", "a"}));
}

TEST(UpdateAll, EndsSucceededOnlyWhenEveryDeviceDid) {
    UpdateAllResult ok, failed;
    ok.success = true;
    EXPECT_EQ(ZK_UpdateAll_end({ok, ok}, false), ZK_UPDATE_ALL_SUCCEEDED);
    EXPECT_EQ(ZK_UpdateAll_end({ok, failed}, false), ZK_UPDATE_ALL_FAILED);
    EXPECT_EQ(ZK_UpdateAll_end({ok, failed}, true), ZK_UPDATE_ALL_STOPPED);
    EXPECT_EQ(ZK_UpdateAll_end({ok, ok}, true), ZK_UPDATE_ALL_SUCCEEDED);
    EXPECT_EQ(ZK_UpdateAll_end({}, false), ZK_UPDATE_ALL_FAILED);
}

TEST(UpdateAll, EachDeviceOnItsOwnWorkerAndAFaultFailsOneAlone) {
    testutil::TempDir dir;
    std::string package = dir.file("sample.dzk");
    ASSERT_EQ(ZK_Sample_build(package.c_str()), 1);
    PackageCheck checked;
    ASSERT_EQ(ZK_Update_checkPackage(package, &checked), ZK_PACKAGE_USABLE);

    SessionOptions o;
    o.simulate = true;
    o.simCount = 3;
    o.simFaults = {"1/status:0xF3:1"};
    std::vector<SimDevice*> sims;
    std::string why;
    ASSERT_TRUE(ZK_Session_startSimulators(o, &sims, &why)) << why;

    std::vector<std::string> attached = ZK_UpdateAll_attached();
    std::erase_if(attached, [](const std::string& p) { return p.rfind("sim:", 0) != 0; });
    ASSERT_EQ(attached, (std::vector<std::string>{pathOf(0), pathOf(1), pathOf(2)}));
    std::vector<UpdateAllDevice> devices(3);
    for (int k = 0; k < 3; ++k) {
        devices[(size_t)k].path = attached[(size_t)k];
        ASSERT_EQ(ZK_UpdateAll_open(&devices[(size_t)k]), ZK_SESSION_OK);
    }
    UpdateAllOptions options;
    options.packagePath = package;
    options.package = checked.package;
    options.historyPath = dir.file("history.jsonl");
    for (UpdateAllDevice& d : devices)
        EXPECT_TRUE(ZK_UpdateAll_plan(&d, options));
    Counting observer;
    std::vector<UpdateAllResult> results = ZK_UpdateAll_run(devices, options, observer);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0].success);
    EXPECT_FALSE(results[1].success);
    EXPECT_FALSE(results[1].stopped);
    EXPECT_EQ(results[1].text, "Update Failed!  -7");
    EXPECT_NE(results[1].cause.find("status 0xEE"), std::string::npos) << results[1].cause;
    EXPECT_TRUE(results[2].success);
    EXPECT_EQ(ZK_UpdateAll_end(results, false), ZK_UPDATE_ALL_FAILED);
    EXPECT_EQ(observer.finishedPaths.size(), 3u);
    EXPECT_GT(observer.progressEvents.load(), 100);
    // The two that succeeded hold the same flash; every run left its entry.
    EXPECT_EQ(ZK_Sim_readFlash(sims[0], 0, ZK_Sim_flashSize(sims[0])),
              ZK_Sim_readFlash(sims[2], 0, ZK_Sim_flashSize(sims[2])));
    HistoryRead history;
    ASSERT_TRUE(ZK_History_read(&history, &why, options.historyPath)) << why;
    EXPECT_EQ(history.entries.size(), 3u);
    // Each package copy went to its run: nothing is left to close but the links.
    for (const UpdateAllDevice& d : devices)
        EXPECT_EQ(d.package, nullptr);
    ZK_UpdateAll_close(devices);
    ZK_Package_close(checked.package);
    EXPECT_TRUE(ZK_Session_stopSimulators(&sims, &why));
}

// A device's copy of the checked package: the same regions, programs and
// provinces in blocks of its own, so that a merge or close leaves the
// original alone.
TEST(UpdateAll, ACopyOfThePackageOwnsItsBlocks) {
    testutil::TempDir dir;
    std::string path = dir.file("sample.dzk");
    ASSERT_EQ(ZK_Sample_build(path.c_str()), 1);
    UpdatePackage* original = ZK_Package_open(path.c_str());
    ASSERT_NE(original, nullptr);
    UpdatePackage* copy = ZK_Package_copy(original);
    ASSERT_NE(copy, nullptr);
    UpdatePackage* again = ZK_Package_open(path.c_str());
    ASSERT_NE(again, nullptr);
    ZK_Package_close(original); // the copy must not need it
    auto bytes = [](const uint8_t* data, uint32_t size) {
        return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
    };
    for (int slot = 1; slot <= ZK_SLOT_COUNT; ++slot) {
        const PackageRegion* a = ZK_Package_region(copy, slot);
        const PackageRegion* b = ZK_Package_region(again, slot);
        ASSERT_EQ(a == nullptr, b == nullptr) << slot;
        if (!a)
            continue;
        EXPECT_EQ(bytes(a->data, a->size), bytes(b->data, b->size)) << slot;
    }
    ASSERT_EQ(copy->programCount, again->programCount);
    for (uint32_t i = 0; i < copy->programCount; ++i)
        EXPECT_EQ(bytes(copy->programs[i].image, copy->programs[i].size),
                  bytes(again->programs[i].image, again->programs[i].size));
    ASSERT_EQ(copy->province.provinceCount, again->province.provinceCount);
    ASSERT_GT(copy->province.provinceCount, 0u);
    for (uint32_t i = 0; i < copy->province.provinceCount; ++i)
        EXPECT_EQ(bytes(copy->province.provinces[i].records,
                        copy->province.provinces[i].recordCount * copy->province.recordSize),
                  bytes(again->province.provinces[i].records,
                        again->province.provinces[i].recordCount * again->province.recordSize));
    EXPECT_EQ(ZK_Package_copy(nullptr), nullptr);
    ZK_Package_close(copy);
    ZK_Package_close(again);
}

} // namespace
