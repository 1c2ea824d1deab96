#include "appcore/watch.h"

#include "appcore/client.h"
#include "support/timer.h"

#include <cstring>

// The status's host: passes everything to the watch's host, but schedules
// the delayed search itself, on the timer service.
class DeviceWatch::Relay : public StatusHost {
  public:
    explicit Relay(DeviceWatch& watch) : watch_(watch) {}
    void statusChanged(const StatusView& view) override { watch_.host_.statusChanged(view); }
    bool scheduleDelayedSearch(uint32_t ms) override {
        return ZK_Timer_after(DeviceWatch::searchDue, ms, &watch_) != nullptr;
    }
    void attachProblem(int attachResult, int hidResult) override {
        watch_.host_.attachProblem(attachResult, hidResult);
    }
    void diskFormFound(const ZK_DiskProbe& probe) override { watch_.host_.diskFormFound(probe); }

  private:
    DeviceWatch& watch_;
};

DeviceWatch::DeviceWatch(DeviceWatchHost& host, DeviceWatchOptions options)
    : host_(host), options_(std::move(options)), relay_(std::make_unique<Relay>(*this)) {}

DeviceWatch::~DeviceWatch() {
    stop();
}

void DeviceWatch::receive(void* self, const ZK_DeviceNotification* n) {
    WatchEvent event{ZK_WATCH_NOTIFICATION, *n};
    static_cast<DeviceWatch*>(self)->host_.post(event);
}

void DeviceWatch::searchDue(void* self) {
    WatchEvent event{};
    event.kind = ZK_WATCH_DELAYED_SEARCH;
    static_cast<DeviceWatch*>(self)->host_.post(event);
}

int DeviceWatch::start(std::string* why) {
    int result = ZK_WATCH_STARTED;
    int udev = 0;
    if (options_.followSystem)
        registration_ = ZK_Detect_registerNotifications(receive, this, 1, &udev);
    if (!registration_) {
        // The simulated devices' notifications need no system at all.
        registration_ = ZK_Detect_registerNotifications(receive, this, 0);
        if (options_.followSystem) {
            result = ZK_WATCH_SIMULATED_ONLY;
            if (why)
                *why = "udev monitor: " + std::to_string(udev);
        }
    }
    timers_ = true;
    (void)ZK_Timer_start();
    link_ =
        ZK_Link_create(IsDeviceClientAccepted, nullptr, options_.progress, options_.progressUser);
    if (!link_ || !link_->channel) {
        if (why)
            *why = "out of memory";
        return ZK_WATCH_NO_LINK;
    }
    status_ =
        std::make_unique<DeviceStatus>(link_, *relay_, options_.root.c_str(), options_.storage);
    status_->start();
    return result;
}

void DeviceWatch::handle(const WatchEvent& event) {
    if (!status_)
        return;
    if (event.kind == ZK_WATCH_DELAYED_SEARCH)
        status_->delayedSearch();
    else
        status_->notification(event.notification);
}

void DeviceWatch::stop() {
    ZK_Detect_unregisterNotifications(registration_);
    registration_ = nullptr;
    if (timers_)
        ZK_Timer_shutdown();
    timers_ = false;
    status_.reset();
    ZK_Link_release(link_);
    link_ = nullptr;
}
