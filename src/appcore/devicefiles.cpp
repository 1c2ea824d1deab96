#include "appcore/devicefiles.h"

#include "appcore/progress.h"
#include "device/serverdata.h"

#include <cerrno>
#include <cstring>

namespace {

// The refusals both files share. OK when the file may be written.
int usable(const DeviceLink* link, std::string& why) {
    if (!ZK_Link_isAttached(link))
        return ZK_DEVICEFILE_NO_DEVICE;
    if (!ZK_Link_infoComplete(link)) {
        char text[160];
        ZK_Link_infoFailureText(link, text, sizeof text);
        why = std::string("the device did not answer: ") + text;
        return ZK_DEVICEFILE_INCOMPLETE;
    }
    return ZK_DEVICEFILE_OK;
}

} // namespace

int ZK_DeviceFiles_dumpInfo(DeviceLink* link, const std::string& path, std::string* cause) {
    std::string ignored;
    std::string& why = cause ? *cause : ignored;
    why.clear();
    if (int r = usable(link, why))
        return r;
    errno = 0;
    if (!ZK_Link_dumpInfo(path.c_str(), link)) {
        why = path + ": " + (errno ? std::strerror(errno) : "cannot be written");
        return ZK_DEVICEFILE_WRITE_FAILED;
    }
    return ZK_DEVICEFILE_OK;
}

int ZK_DeviceFiles_readServer(DeviceLink* link, const std::string& path, std::string* cause) {
    std::string ignored;
    std::string& why = cause ? *cause : ignored;
    why.clear();
    if (int r = usable(link, why))
        return r;
    errno = 0;
    switch (ZK_ServerData_read(link, path.c_str())) {
    case ZK_SERVERDATA_OK:
        return ZK_DEVICEFILE_OK;
    case ZK_SERVERDATA_NO_DEVICE:
        return ZK_DEVICEFILE_NO_DEVICE;
    case ZK_SERVERDATA_OPEN_FAIL:
        why = path + ": " + (errno ? std::strerror(errno) : "cannot be written");
        return ZK_DEVICEFILE_WRITE_FAILED;
    default:
        why = ZK_Progress_causeText(link);
        if (why.empty())
            why = "the device has no server-data region to read";
        return ZK_DEVICEFILE_READ_FAILED;
    }
}
