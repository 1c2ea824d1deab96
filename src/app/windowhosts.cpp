#include "app/windowhosts.h"

#include "app/korvanadlg.h"

#include <cstring>
#include <memory>

bool WindowUpdateHost::fetchPackage(std::string* path, std::string* error) {
    return FetchPackage(*this, window_.m_download, window_.m_workerSource, &window_.m_downloadFiles,
                        path, error) == 1;
}

void WindowUpdateHost::discardDownloadFiles() {
    DiscardDownloadFiles(&window_.m_downloadFiles);
}

void WindowUpdateHost::downloadEvent(const DownloadEvent& event) {
    ZK_Window_postDownloadEvent(window_.m_messages.get(), event);
}

std::string WindowUpdateHost::downloadResult() {
    window_.m_workerDownloadError.clear();
    // Queued behind the transfer's posted messages: its FINISHED is handled first.
    bool failed = window_.m_messages->send(MSG_DOWNLOAD_RESULT, 0, 0, 1) != 0;
    if (failed && window_.m_workerDownloadError.empty())
        return ZK_TEXT_DOWNLOAD_FAILED;
    return window_.m_workerDownloadError;
}

UpdatePackage* WindowUpdateHost::openPackage(const std::string& path) {
    UpdatePackage* package = UpdateHost::openPackage(path);
    if (record)
        record->package(path, package);
    return package;
}

DeviceLink* WindowUpdateHost::link() {
    return window_.link();
}

bool WindowUpdateHost::closing() {
    return window_.m_bClosing.load();
}

void WindowUpdateHost::setButtonsEnabled(bool enabled) {
    window_.m_messages->send(MSG_ENABLE_BUTTONS, enabled ? 1 : 0, 0, 0);
}

void WindowUpdateHost::setProgressText(const char* text) {
    window_.m_messages->send(WM_SETTEXT_MSG, 0, reinterpret_cast<intptr_t>(text ? text : ""), 0);
}

void WindowUpdateHost::setProgressRange(uint32_t maximum) {
    window_.m_messages->send(PBM_SETRANGE32_MSG, 0, (intptr_t)maximum, 0);
}

void WindowUpdateHost::setProgressPosition(uint32_t position) {
    window_.m_messages->send(PBM_SETPOS_MSG, position, 0, 0);
}

int WindowUpdateHost::selectProvinces(UpdatePackage* package, uint32_t capacity, int32_t* flags,
                                      int* chosen) {
    // Cancelled when closing: the run then ends without writing.
    intptr_t r = window_.m_messages->send(
        MSG_SELECT_PROVINCES, reinterpret_cast<uintptr_t>(package), (intptr_t)capacity, 1);
    if (r != 0)
        return 1;
    // Set by the window's thread while this one waited for the answer.
    std::memcpy(flags, window_.m_aProvinceFlags, sizeof window_.m_aProvinceFlags);
    *chosen = window_.m_bProvincesChosen;
    return 0;
}

void WindowUpdateHost::showResult(bool success, const std::string& text) {
    window_.m_messages->send(MSG_SHOW_RESULT, success ? 1 : 0,
                             reinterpret_cast<intptr_t>(text.c_str()), 0);
}

void WindowUpdateHost::showOutcome(const UpdateOutcome& outcome) {
    window_.m_messages->send(MSG_SHOW_OUTCOME, 0, reinterpret_cast<intptr_t>(&outcome), 0);
}

bool WindowUpdateHost::confirmOlder(const UpdatePlan& plan) {
    // Closing answers No: nothing is written.
    return window_.m_messages->send(MSG_CONFIRM_OLDER, 0, reinterpret_cast<intptr_t>(&plan), 0) !=
           0;
}

void WindowUpdateHost::progressEvent(const ProgressEvent& e) {
    if (e.kind == ZK_PROGRESS_STARTED) {
        UpdateHost::progressEvent(e);
        lastProgressTick_ = e.nowTick;
        return;
    }
    // The bar cannot show more than every few milliseconds anyway; a message
    // per 4 KiB would make the redraws cost more than the write.
    if (e.kind == ZK_PROGRESS_VALUE && e.value < 10000 && e.nowTick - lastProgressTick_ < 20)
        return;
    lastProgressTick_ = e.nowTick;
    std::string text = ZK_Update_progressText(e, progressWord);
    window_.m_messages->send(MSG_WRITE_PROGRESS, e.value, reinterpret_cast<intptr_t>(text.c_str()),
                             0);
}

void WindowWatchHost::post(const WatchEvent& event) {
    if (event.kind == ZK_WATCH_DELAYED_SEARCH) {
        window_.m_messages->post(MSG_DELAYED_SEARCH, 0, 0);
        return;
    }
    auto copy = std::make_shared<ZK_DeviceNotification>(event.notification);
    window_.m_messages->post(WM_DEVICECHANGE_MSG, 0, 0, copy);
}

void WindowWatchHost::statusChanged(const StatusView& view) {
    window_.statusChanged(view);
}
