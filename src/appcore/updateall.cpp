#include "appcore/updateall.h"

#include "appcore/client.h"
#include "appcore/provinces.h"
#include "appcore/session.h"
#include "platform/hid.h"
#include "support/text.h"

#include <algorithm>
#include <chrono>
#include <thread>

std::vector<std::string> ZK_UpdateAll_attached(int* hidResult) {
    int result = 0;
    std::vector<ZK_HidDeviceInfo> hid =
        ZK_Hid_enumerateAll(ZK_DEVICE_VENDOR_ID, ZK_DEVICE_PRODUCT_ID, &result);
    if (hidResult)
        *hidResult = result < 0 ? result : ZK_HID_OK;
    std::vector<std::string> paths;
    for (const ZK_HidDeviceInfo& d : hid)
        if (ZK_Link_matchHidPath(d.path))
            paths.emplace_back(d.path);
    return paths;
}

std::vector<std::string> ZK_UpdateAll_pick(const std::vector<std::string>& attached,
                                           const std::vector<std::string>& wanted) {
    if (wanted.empty())
        return attached;
    std::vector<std::string> picked;
    for (const std::string& path : wanted)
        if (std::find(picked.begin(), picked.end(), path) == picked.end())
            picked.push_back(path);
    return picked;
}

int ZK_UpdateAll_open(UpdateAllDevice* d, ZK_ProgressCallback progress, void* progressUser) {
    d->link = ZK_Link_create(IsDeviceClientAccepted, nullptr, progress, progressUser);
    if (!d->link || !d->link->channel)
        return d->openResult = ZK_SESSION_NO_LINK;
    d->hidResult = ZK_HID_OK;
    switch (ZK_Link_attach(d->link, d->path.c_str(), &d->hidResult)) {
    case ZK_ATTACH_OK:
        return d->openResult = ZK_SESSION_OK;
    case ZK_ATTACH_REFUSED:
        return d->openResult = ZK_SESSION_REFUSED;
    case ZK_ATTACH_OPEN_FAILED:
        if (d->hidResult == ZK_HID_ERR_ACCESS)
            return d->openResult = ZK_SESSION_ACCESS;
        if (d->hidResult == ZK_HID_ERR_BUSY)
            return d->openResult = ZK_SESSION_BUSY;
        return d->openResult = ZK_SESSION_NO_DEVICE;
    default:
        return d->openResult = ZK_SESSION_NO_DEVICE;
    }
}

namespace {

UpdatePackage* copyPackage(const UpdateAllOptions& options) {
    return ZK_Package_copy(options.package);
}

} // namespace

bool ZK_UpdateAll_plan(UpdateAllDevice* d, const UpdateAllOptions& options) {
    if (!d->package)
        d->package = copyPackage(options);
    PlanRequest request;
    request.provinces = options.provinces;
    d->planned = d->package && ZK_Update_plan(d->link, d->package, request, &d->plan);
    return d->planned;
}

namespace {

// One device's host: its link and package copy, the provinces given up front
// (never a question), and its progress passed on to the observer.
class DeviceHost : public UpdateHost {
  public:
    DeviceHost(UpdateAllDevice& device, size_t index, const UpdateAllOptions& options,
               UpdateAllObserver& observer)
        : device_(device), index_(index), options_(options), observer_(observer) {}

    std::string localFile() override { return options_.packagePath; }
    UpdatePackage* openPackage(const std::string&) override {
        UpdatePackage* p = device_.package ? device_.package : copyPackage(options_);
        device_.package = nullptr; // the run owns and closes it
        return p;
    }
    DeviceLink* link() override { return device_.link; }
    void setButtonsEnabled(bool) override {}
    void setProgressText(const char* text) override { observer_.step(index_, text ? text : ""); }
    void setProgressRange(uint32_t) override {}
    void setProgressPosition(uint32_t) override {}
    void progressEvent(const ProgressEvent& event) override { observer_.progress(index_, event); }
    int selectProvinces(UpdatePackage* package, uint32_t capacity, int32_t* flags,
                        int* chosen) override {
        capacity_ = capacity;
        asked_ = true;
        if (!options_.provinces)
            return 1;
        ProvinceSelection selection(package, capacity);
        if (selection.setList(*options_.provinces) == ZK_PROVINCES_TOO_LARGE) {
            uint64_t total = 0;
            for (int i : *options_.provinces)
                total += ZK_Provinces_bytes(package, i);
            why_ = "the provinces given take " + std::to_string(total / 1024) +
                   "K, more than the " + std::to_string(capacity / 1024) +
                   "K this device has room for";
            return 1;
        }
        if (selection.confirm(flags) == ZK_PROVINCES_NONE) {
            why_ = "none of the provinces given was chosen";
            return 1;
        }
        *chosen = 1;
        return 0;
    }
    void showResult(bool, const std::string&) override {}

    // The cause of a run that ended for want of provinces, in this run's words.
    std::string provinceCause() const {
        if (!asked_ || !why_.empty())
            return why_;
        return "the GPS data does not fit this device (room for " +
               std::to_string(capacity_ / 1024) +
               "K) and no provinces were given up front (--provinces)";
    }
    bool askedForProvinces() const { return asked_; }

  private:
    UpdateAllDevice& device_;
    size_t index_;
    const UpdateAllOptions& options_;
    UpdateAllObserver& observer_;
    bool asked_ = false;
    uint32_t capacity_ = 0;
    std::string why_;
};

void runDevice(UpdateAllDevice& device, size_t index, const UpdateAllOptions& options,
               UpdateAllObserver& observer, UpdateAllResult* result) {
    auto start = std::chrono::steady_clock::now();
    HistoryRecord record(options.program, ZK_HISTORY_UPDATE);
    record.device(device.link, device.path);
    record.package(options.historyPackage);

    DeviceHost host(device, index, options, observer);
    device.link->progressCallback = ZK_Update_onWriteProgress;
    device.link->progressUser = static_cast<UpdateHost*>(&host);
    UpdateRunOptions run;
    run.verify = options.verify;
    UpdateOutcome outcome = ZK_Update_run(host, run);
    device.link->progressCallback = nullptr;
    device.link->progressUser = nullptr;

    result->path = device.path;
    result->success = outcome.success;
    result->text = outcome.text;
    result->code = outcome.resultCode;
    result->cause = outcome.cause;
    result->wrote = outcome.wrote;
    if (!outcome.success && host.askedForProvinces() && !host.provinceCause().empty())
        result->cause = host.provinceCause();
    result->stopped =
        !outcome.success && device.link->channel && device.link->channel->cancelled.load() != 0;
    result->durationMs = (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    std::string why;
    if (!record.finish({result->success, result->text, result->code, result->cause},
                       (int64_t)result->durationMs, &why, options.historyPath))
        result->historyWarning = why;
    if (outcome.verify.result != ZK_VERIFY_NOT_RUN) {
        HistoryRecord verify = record.step(ZK_HISTORY_VERIFY, true);
        bool equal = outcome.verify.result == ZK_VERIFY_EQUAL;
        std::string verifyWhy;
        if (!verify.finish({equal,
                            equal ? "The device holds what was written"
                                  : "The device does not hold what was written",
                            outcome.verify.result, outcome.verify.cause},
                           (int64_t)outcome.verify.durationMs, &verifyWhy, options.historyPath) &&
            result->historyWarning.empty())
            result->historyWarning = verifyWhy;
    }
    result->outcome = std::move(outcome);
    observer.finished(index, *result);
}

} // namespace

UpdateAllResult ZK_UpdateAll_openFailure(const UpdateAllDevice& d) {
    UpdateAllResult r;
    r.path = d.path;
    switch (d.openResult) {
    case ZK_SESSION_REFUSED: {
        char client[ZK_CLIENT_TEXT_CAPACITY];
        ZK_Link_clientText(d.link, client);
        r.text = ZK_TEXT_OPEN_FAILED;
        r.cause = "the device belongs to another client (" + ZK_Text_gbkToUtf8(client) + ")";
        break;
    }
    case ZK_SESSION_ACCESS:
    case ZK_SESSION_BUSY:
        r.text = ZK_TEXT_NO_HARDWARE;
        r.cause = ZK_Hid_describe(d.hidResult);
        break;
    case ZK_SESSION_NO_LINK:
        r.text = ZK_TEXT_UPDATE_FAILED;
        r.cause = "out of memory";
        break;
    default:
        r.text = ZK_TEXT_NO_HARDWARE;
        r.cause = d.path + " could not be opened";
        break;
    }
    return r;
}

std::vector<std::atomic<int32_t>*> ZK_UpdateAll_cancelFlags(std::vector<UpdateAllDevice>& devices) {
    std::vector<std::atomic<int32_t>*> flags;
    for (UpdateAllDevice& d : devices)
        if (d.link && d.link->channel)
            flags.push_back(&d.link->channel->cancelled);
    return flags;
}

std::vector<UpdateAllResult> ZK_UpdateAll_run(std::vector<UpdateAllDevice>& devices,
                                              const UpdateAllOptions& options,
                                              UpdateAllObserver& observer) {
    std::vector<UpdateAllResult> results(devices.size());
    std::vector<std::thread> workers;
    std::vector<bool> claimed(devices.size(), false);
    for (size_t i = 0; i < devices.size(); ++i) {
        UpdateAllDevice& d = devices[i];
        if (d.openResult != 0) {
            results[i] = ZK_UpdateAll_openFailure(d);
            observer.finished(i, results[i]);
            continue;
        }
        // The run owns the link until it ends (nothing else may attach meanwhile).
        if (!ZK_Link_claim(d.link)) {
            results[i].path = d.path;
            results[i].text = ZK_TEXT_UPDATE_FAILED;
            results[i].cause = "the device is busy with another operation";
            observer.finished(i, results[i]);
            continue;
        }
        claimed[i] = true;
        workers.emplace_back(runDevice, std::ref(d), i, std::cref(options), std::ref(observer),
                             &results[i]);
    }
    for (std::thread& t : workers)
        t.join();
    for (size_t i = 0; i < devices.size(); ++i)
        if (claimed[i])
            ZK_Link_unclaim(devices[i].link);
    return results;
}

int ZK_UpdateAll_end(const std::vector<UpdateAllResult>& results, bool stopRequested) {
    bool all = !results.empty();
    for (const UpdateAllResult& r : results)
        all = all && r.success;
    if (all)
        return ZK_UPDATE_ALL_SUCCEEDED;
    return stopRequested ? ZK_UPDATE_ALL_STOPPED : ZK_UPDATE_ALL_FAILED;
}

void ZK_UpdateAll_close(std::vector<UpdateAllDevice>& devices) {
    for (UpdateAllDevice& d : devices) {
        ZK_Package_close(d.package);
        d.package = nullptr;
        ZK_Link_release(d.link);
        d.link = nullptr;
    }
}
