// The simulated device's disk form: a removable "korvtag" disk behind a
// storage operation table, so that the disk-form probe, its marker and its
// eject run on the simulator exactly as on a real disk.
#include "platform/storage.h"
#include "sim.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace {

constexpr char kName[] = "sdz";
constexpr char kDevnode[] = "/dev/sdz";
constexpr char kPartition[] = "/dev/sdz1";
constexpr char kMountPoint[] = "/media/korvana-simulated";
constexpr char kVendor[] = "korvtag ";
// The device takes about this long to come back from its disk form.
constexpr auto kReturnDelay = std::chrono::milliseconds(1000);

std::mutex g_callbackLock;
SimDiskCallback g_callback = nullptr;
void* g_callbackUser = nullptr;

void tell(bool arrived) {
    SimDiskCallback callback;
    void* user;
    {
        std::lock_guard<std::mutex> guard(g_callbackLock);
        callback = g_callback;
        user = g_callbackUser;
    }
    if (callback)
        callback(user, kPartition, arrived);
}

void copyText(char* out, size_t capacity, const char* text) {
    std::memset(out, 0, capacity);
    std::strncpy(out, text, capacity - 1);
}

} // namespace

struct SimDisk {
    SimDevice* device = nullptr;
    ZK_StorageOps ops{};
    mutable std::mutex lock;
    std::condition_variable wake;
    bool shown = false;
    bool stopping = false;
    bool returning = false; // the device comes back once kReturnDelay has passed
    int ejects = 0;
    std::map<std::string, std::string> files;
    std::thread returner; // runs while a return is pending
};

namespace {

int listDisks(void* user, const char*, ZK_BlockDisk* out, int capacity) {
    auto* disk = static_cast<SimDisk*>(user);
    std::lock_guard<std::mutex> guard(disk->lock);
    if (!disk->shown)
        return 0;
    if (capacity < 1)
        return 1;
    std::memset(out, 0, sizeof *out);
    copyText(out->name, sizeof out->name, kName);
    copyText(out->devnode, sizeof out->devnode, kDevnode);
    out->removable = 1;
    out->hasVendor = 1;
    copyText(out->vendor, sizeof out->vendor, kVendor);
    return 1;
}

int findMount(void* user, const char*, const char* diskName, ZK_MountEntry* out) {
    auto* disk = static_cast<SimDisk*>(user);
    std::lock_guard<std::mutex> guard(disk->lock);
    if (!disk->shown || std::strcmp(diskName, kName) != 0)
        return ZK_STORAGE_ERR_NOT_FOUND;
    std::memset(out, 0, sizeof *out);
    copyText(out->devnode, sizeof out->devnode, kPartition);
    copyText(out->mountPoint, sizeof out->mountPoint, kMountPoint);
    return ZK_STORAGE_OK;
}

int writeFile(void* user, const char*, const char* mountPoint, const char* name, const void* data,
              size_t length) {
    auto* disk = static_cast<SimDisk*>(user);
    std::lock_guard<std::mutex> guard(disk->lock);
    if (!disk->shown || std::strcmp(mountPoint, kMountPoint) != 0)
        return ZK_STORAGE_ERR_NOT_FOUND;
    disk->files[name] = std::string(static_cast<const char*>(data), length);
    return ZK_STORAGE_OK;
}

void returnLater(SimDisk* disk) {
    std::unique_lock<std::mutex> guard(disk->lock);
    bool stopped = disk->wake.wait_for(guard, kReturnDelay, [disk] { return disk->stopping; });
    disk->returning = false;
    guard.unlock();
    if (!stopped)
        ZK_Sim_plug(disk->device);
}

int eject(void* user, const ZK_BlockDisk* which, const ZK_MountEntry*) {
    auto* disk = static_cast<SimDisk*>(user);
    {
        std::lock_guard<std::mutex> guard(disk->lock);
        if (!disk->shown || !which || std::strcmp(which->name, kName) != 0)
            return ZK_STORAGE_ERR_NOT_FOUND;
        disk->shown = false;
        ++disk->ejects;
        if (disk->returning || disk->stopping)
            return ZK_STORAGE_OK;
        disk->returning = true;
    }
    if (disk->returner.joinable())
        disk->returner.join();
    disk->returner = std::thread(returnLater, disk);
    tell(false);
    return ZK_STORAGE_OK;
}

} // namespace

SimDisk* ZK_SimDisk_create(SimDevice* device) {
    if (!device)
        return nullptr;
    auto* disk = new SimDisk;
    disk->device = device;
    disk->ops = {listDisks, findMount, writeFile, eject, disk};
    return disk;
}

void ZK_SimDisk_destroy(SimDisk* disk) {
    if (!disk)
        return;
    {
        std::lock_guard<std::mutex> guard(disk->lock);
        disk->stopping = true;
    }
    disk->wake.notify_all();
    if (disk->returner.joinable())
        disk->returner.join();
    delete disk;
}

void ZK_SimDisk_show(SimDisk* disk) {
    if (!disk)
        return;
    ZK_Sim_unplug(disk->device);
    {
        std::lock_guard<std::mutex> guard(disk->lock);
        disk->shown = true;
    }
    tell(true);
}

bool ZK_SimDisk_shown(const SimDisk* disk) {
    if (!disk)
        return false;
    std::lock_guard<std::mutex> guard(disk->lock);
    return disk->shown;
}

const ZK_StorageOps* ZK_SimDisk_storageOps(SimDisk* disk) {
    return disk ? &disk->ops : nullptr;
}

std::string ZK_SimDisk_file(const SimDisk* disk, const std::string& name) {
    if (!disk)
        return {};
    std::lock_guard<std::mutex> guard(disk->lock);
    auto it = disk->files.find(name);
    return it == disk->files.end() ? std::string() : it->second;
}

int ZK_SimDisk_ejects(const SimDisk* disk) {
    if (!disk)
        return 0;
    std::lock_guard<std::mutex> guard(disk->lock);
    return disk->ejects;
}

void ZK_Sim_setDiskCallback(SimDiskCallback callback, void* user) {
    std::lock_guard<std::mutex> guard(g_callbackLock);
    g_callback = callback;
    g_callbackUser = user;
}
