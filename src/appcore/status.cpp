#include "appcore/status.h"

#include "platform/hid.h"
#include "support/text.h"

#include <algorithm>
#include <vector>

namespace {

// The node of the first interface that names the device (for the hint of a
// refused open); empty when none is listed.
std::string firstDeviceNode() {
    std::vector<ZK_HidDeviceInfo> found(8);
    int n = ZK_Hid_enumerate(ZK_DEVICE_VENDOR_ID, ZK_DEVICE_PRODUCT_ID, found.data(),
                             (int)found.size());
    for (int i = 0; i < n && i < (int)found.size(); ++i) {
        char node[ZK_HID_PATH_CAPACITY];
        if (ZK_Detect_matchHidPath(found[i].path) &&
            ZK_Hid_pathNode(found[i].path, node, sizeof node))
            return node;
    }
    return {};
}

// Interfaces of the device attached now.
int countDevices() {
    std::vector<ZK_HidDeviceInfo> found(16);
    int n = ZK_Hid_enumerate(ZK_DEVICE_VENDOR_ID, ZK_DEVICE_PRODUCT_ID, found.data(),
                             (int)found.size());
    int matching = 0;
    for (int i = 0; i < n && i < (int)found.size(); ++i)
        matching += ZK_Detect_matchHidPath(found[i].path) ? 1 : 0;
    return matching + (n > (int)found.size() ? n - (int)found.size() : 0);
}

} // namespace

DeviceStatus::DeviceStatus(DeviceLink* link, StatusHost& host, const char* root,
                           const ZK_StorageOps* ops)
    : link_(link), host_(host), root_(root ? root : "/"), ops_(ops) {}

void DeviceStatus::findHidDevice() {
    int hid = 0;
    int rc = ZK_Detect_findHidDevice(link_, &hid);
    problem_.clear();
    // A device of another client stays attached (it was told so) but is never used.
    refused_ = rc == ZK_ATTACH_REFUSED;
    if (rc == ZK_ATTACH_OPEN_FAILED) {
        std::string node = firstDeviceNode();
        problem_ = hid == ZK_HID_ERR_ACCESS
                       ? std::string(ZK_TEXT_HINT_ACCESS) + (node.empty() ? "the device" : node) +
                             ZK_TEXT_HINT_ACCESS_FIX
                       : std::string(ZK_Hid_describe(hid));
    } else if (rc == ZK_ATTACH_REFUSED) {
        char client[ZK_CLIENT_TEXT_CAPACITY];
        ZK_Link_clientText(link_, client);
        problem_ = std::string(ZK_TEXT_HINT_OTHER_CLIENT) + ZK_Text_gbkToUtf8(client) +
                   ZK_TEXT_HINT_OTHER_CLIENT_END;
    }
    if (rc == ZK_ATTACH_OPEN_FAILED || rc == ZK_ATTACH_REFUSED)
        host_.attachProblem(rc, hid);
}

bool DeviceStatus::probeDiskForm() {
    ZK_DiskProbe probe{};
    if (!ZK_Detect_probeUsbDiskAt(root_.c_str(), ops_, &probe))
        return false;
    host_.diskFormFound(probe);
    return true;
}

void DeviceStatus::show(int state) {
    view_.state = state;
    view_.title = ZK_TEXT_TITLE;
    view_.hint.clear();
    switch (state) {
    case ZK_DEVICE_CONNECTED:
        view_.title += std::string(ZK_TEXT_CONNECTED) + ZK_TEXT_VERSION_PREFIX + view_.date;
        break;
    case ZK_DEVICE_UNREAD: {
        view_.title += ZK_TEXT_READ_INCOMPLETE;
        char why[160];
        ZK_Link_infoFailureText(link_, why, sizeof why);
        view_.hint = std::string(ZK_TEXT_HINT_REREAD) + " (" + why + ")";
        break;
    }
    case ZK_DEVICE_CONNECTING:
        view_.title += ZK_TEXT_CONNECTING;
        view_.hint = ZK_TEXT_HINT_DISK_FORM;
        break;
    default:
        view_.title += ZK_TEXT_NO_HARDWARE;
        view_.hint = problem_.empty() ? ZK_TEXT_HINT_PLUG : problem_;
        break;
    }
    // A device that lost a reply can be tried again: Update and Setting read it anew.
    const bool present = state == ZK_DEVICE_CONNECTED || state == ZK_DEVICE_UNREAD;
    view_.others = present ? std::max(0, countDevices() - 1) : 0;
    view_.settingsEnabled = present;
    view_.updateEnabled = present && havePackage_;
    host_.statusChanged(view_);
}

void DeviceStatus::start() {
    if (probeDiskForm()) {
        show(ZK_DEVICE_CONNECTING);
        (void)host_.scheduleDelayedSearch(ZK_DELAYED_SEARCH_MS);
        return;
    }
    findHidDevice();
    refresh();
}

void DeviceStatus::refresh() {
    if (!ZK_Link_isAttached(link_) || refused_) {
        show(ZK_DEVICE_NONE);
        return;
    }
    // During work the worker owns `info`: keep what was shown before it began.
    if (working_) {
        show(view_.state == ZK_DEVICE_UNREAD ? ZK_DEVICE_UNREAD : ZK_DEVICE_CONNECTED);
        return;
    }
    char date[16];
    ZK_Link_dateText(&link_->info.gpsDate, date, sizeof date);
    view_.date = date;
    show(ZK_Link_infoComplete(link_) ? ZK_DEVICE_CONNECTED : ZK_DEVICE_UNREAD);
}

bool DeviceStatus::readAgain() {
    if (!ZK_Link_isAttached(link_) || working_ || refused_)
        return false;
    if (ZK_Link_infoComplete(link_))
        return true;
    if (!ZK_Link_readInfo(link_))
        refused_ = ZK_Link_isAttached(link_);
    refresh();
    return ZK_Link_infoComplete(link_);
}

void DeviceStatus::setHavePackage(bool have) {
    havePackage_ = have;
    view_.updateEnabled =
        (view_.state == ZK_DEVICE_CONNECTED || view_.state == ZK_DEVICE_UNREAD) && havePackage_;
}

void DeviceStatus::delayedSearch() {
    if (working_) {
        deferredSearch_ = true;
        return;
    }
    findHidDevice();
    refresh();
}

void DeviceStatus::notification(const ZK_DeviceNotification& n) {
    int cls = ZK_Detect_classifyInterface(&n);
    if (n.event == ZK_DETECT_ARRIVAL) {
        if (cls == ZK_CLASS_HID && ZK_Detect_matchHidPath(n.path)) {
            if (working_) {
                deferredSearch_ = true;
                return;
            }
            // Another device beside the one in use is only counted.
            if (!ZK_Link_isAttached(link_) || refused_)
                findHidDevice();
            refresh();
        } else if (cls == ZK_CLASS_VOLUME && probeDiskForm()) {
            show(ZK_DEVICE_CONNECTING);
        }
    } else if (n.event == ZK_DETECT_REMOVE_COMPLETE && cls == ZK_CLASS_HID &&
               ZK_Detect_matchHidPath(n.path)) {
        // Only our device's removal closes the port; it never waits: the
        // running command fails at its next report.
        if (ZK_Link_isAttached(link_) && link_->channel &&
            ZK_Channel_portIs(link_->channel, n.path)) {
            ZK_Detect_detach(link_);
            problem_.clear();
            refused_ = false;
        }
        refresh();
    }
}

bool DeviceStatus::beginWork() {
    if (working_ || refused_ || !ZK_Link_isAttached(link_) || !ZK_Link_claim(link_))
        return false;
    working_ = true;
    return true;
}

void DeviceStatus::endWork() {
    if (!working_)
        return;
    working_ = false;
    ZK_Link_unclaim(link_);
    if (deferredSearch_) {
        deferredSearch_ = false;
        findHidDevice();
    }
    refresh();
}
