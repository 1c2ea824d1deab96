// Following the device: the device-change notifications (udev, or only the
// simulated devices where udev cannot be had), the timer service for the
// delayed search of the disk form, the one link and its device status. The
// window and `korvana-cli watch` both run on it.
//
// Qt-free. The owner's thread creates, starts, feeds and stops it; other
// threads (the notification thread, the timer service) never touch it: they
// hand their events to the host's post, which must deliver them to handle()
// on the owner's thread.
#pragma once

#include "appcore/status.h"
#include "device/detect.h"
#include "device/link.h"

#include <memory>
#include <string>

enum ZK_WatchEventKind {
    ZK_WATCH_NOTIFICATION = 0,   // a device-change notification
    ZK_WATCH_DELAYED_SEARCH = 1, // the disk form's delayed search is due
};

struct WatchEvent {
    int kind; // ZK_WatchEventKind
    ZK_DeviceNotification notification;
};

class DeviceWatchHost : public StatusHost {
  public:
    // Any thread: hand `event` to the owner's thread, which passes it to
    // DeviceWatch::handle. Must not block on the owner's thread.
    virtual void post(const WatchEvent& event) = 0;
    // The watch schedules its own delayed search (through post).
    bool scheduleDelayedSearch(uint32_t) override { return false; }
};

struct DeviceWatchOptions {
    // The disk form's system: root and storage operations (none: the
    // system's); the simulator and tests bring their own.
    std::string root = "/";
    const ZK_StorageOps* storage = nullptr;
    // Follow the system's devices through udev; when that cannot be had, the
    // simulated devices' notifications are still followed.
    bool followSystem = true;
    // The link's write-progress sink.
    ZK_ProgressCallback progress = nullptr;
    void* progressUser = nullptr;
};

enum ZK_WatchStart {
    ZK_WATCH_STARTED = 0,
    ZK_WATCH_SIMULATED_ONLY = 1, // udev could not be had: only the simulator is followed
    ZK_WATCH_NO_LINK = 2,        // out of memory: nothing runs
};

class DeviceWatch {
  public:
    DeviceWatch(DeviceWatchHost& host, DeviceWatchOptions options);
    ~DeviceWatch(); // stop()
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    // Registers for notifications, starts the timer service, creates the
    // link and looks for the device (the status is shown once). Returns
    // ZK_WatchStart; *why (optional) says what could not be had.
    [[nodiscard]] int start(std::string* why = nullptr);
    // An event the host posted, on the owner's thread.
    void handle(const WatchEvent& event);
    // No more notifications, the timer service shut down (pending searches
    // dropped), the link released. Safe to call twice.
    void stop();

    DeviceLink* link() const { return link_; }
    DeviceStatus& status() { return *status_; }

  private:
    class Relay;
    static void receive(void* self, const ZK_DeviceNotification* notification);
    static void searchDue(void* self);

    DeviceWatchHost& host_;
    DeviceWatchOptions options_;
    std::unique_ptr<Relay> relay_;
    DeviceLink* link_ = nullptr;
    std::unique_ptr<DeviceStatus> status_;
    ZK_DetectRegistration* registration_ = nullptr;
    bool timers_ = false;
};
