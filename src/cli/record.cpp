#include "record.h"

#include "device/link.h"
#include "platform/hid.h"
#include "support/clock.h"

#include <cstdio>
#include <filesystem>

namespace {

std::string absolutePath(const std::string& path) {
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(path, error);
    return error ? path : full.lexically_normal().string();
}

} // namespace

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

CliRecord::CliRecord(const char* action) : startTick_(ZK_Clock_tickMs()) {
    entry_.time = ZK_History_now();
    entry_.program = "korvana-cli";
    entry_.action = action;
}

void CliRecord::device(const CliSession& s) {
    entry_.device = ZK_History_device(s.link, KorvanaCli_devicePath(s));
}

void CliRecord::package(const std::string& path, const UpdatePackage* package) {
    entry_.package = ZK_History_package(path, package);
}

void CliRecord::file(const std::string& path) {
    entry_.file = absolutePath(path);
}

CliRecord CliRecord::step(const char* action, bool withPackage) const {
    CliRecord step(action);
    step.entry_.time = entry_.time;
    step.entry_.device = entry_.device;
    if (withPackage)
        step.entry_.package = entry_.package;
    return step;
}

void CliRecord::finish(bool success, const std::string& text, int code, const std::string& cause,
                       int64_t durationMs) {
    if (done_)
        return;
    done_ = true;
    entry_.result = {success, text, code, cause};
    entry_.durationMs =
        durationMs >= 0 ? (uint64_t)durationMs : (uint64_t)(ZK_Clock_tickMs() - startTick_);
    std::string why;
    if (!ZK_History_append(entry_, &why))
        std::fprintf(stderr, "warning: the history was not written: %s\n", why.c_str());
}
