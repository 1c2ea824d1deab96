#include "record.h"

#include "device/link.h"
#include "platform/hid.h"

#include <cstdio>

std::string KorvanaCli_devicePath(const CliSession& s) {
    if (s.app.sim)
        return ZK_Sim_path(s.app.sim);
    if (s.ctx && !s.ctx->devicePath.empty())
        return s.ctx->devicePath;
    ZK_HidDeviceInfo list[8];
    int n = ZK_Hid_enumerate(ZK_DEVICE_VENDOR_ID, ZK_DEVICE_PRODUCT_ID, list, 8);
    for (int i = 0; i < n && i < 8; ++i)
        if (ZK_Link_matchHidPath(list[i].path))
            return list[i].path;
    return {};
}

void CliRecord::device(const CliSession& s) {
    record_.device(s.link, KorvanaCli_devicePath(s));
}

void CliRecord::finish(bool success, const std::string& text, int code, const std::string& cause,
                       int64_t durationMs) {
    std::string why;
    if (!record_.finish({success, text, code, cause}, durationMs, &why))
        std::fprintf(stderr, "warning: the history was not written: %s\n", why.c_str());
}
