// The window's adapters for the core: the update workflow's host on the
// worker thread and the device watch's host. Each only turns the core's calls
// into the window's messages (app/messages.h), so that other threads never
// touch a control; the window's thread does the drawing.
#pragma once

// The core's headers come before any of Qt's, whose keywords (slots) they use as names.
#include "appcore/fetch.h"
#include "appcore/history.h"
#include "appcore/update.h"
#include "appcore/watch.h"

#include <cstdint>
#include <string>

class CKorvanaDlg;

// UpdateHost and, for its package download, FetchHost on the worker thread:
// every call is a sent message that blocks the worker until the window has
// handled it (or returns at once once the window is closing); the
// download's events are posted as the window's download messages.
class WindowUpdateHost : public UpdateHost, public FetchHost {
  public:
    explicit WindowUpdateHost(CKorvanaDlg& window) : window_(window) {}

    // The chosen package as the worker reads it; set before the run starts.
    std::string file;
    // The word of the progress text: "Updated", or "Read" and "Restored" for
    // the trust jobs. Set by the window's thread while no job runs.
    const char* progressWord = "Updated";
    // The run's history entry, which takes the package the run opens; none
    // outside an update. The worker's.
    HistoryRecord* record = nullptr;

    std::string localFile() override { return file; }
    UpdatePackage* openPackage(const std::string& path) override;
    bool fetchPackage(std::string* path, std::string* error) override;
    void discardDownloadFiles() override;
    DeviceLink* link() override;
    bool closing() override;
    void setButtonsEnabled(bool enabled) override;
    void setProgressText(const char* text) override;
    void setProgressRange(uint32_t maximum) override;
    void setProgressPosition(uint32_t position) override;
    int selectProvinces(UpdatePackage* package, uint32_t capacity, int32_t* flags,
                        int* chosen) override;
    void showResult(bool success, const std::string& text) override;
    // The final box with the cause and what the device needs; blocks until it is closed.
    void showOutcome(const UpdateOutcome& outcome) override;
    bool confirmOlder(const UpdatePlan& plan) override;
    // The write's progress as the window shows it (position and text in one
    // sent message), at most every 20 ms but always the first and the last.
    void progressEvent(const ProgressEvent& event) override;
    // FetchHost: the result waits for the window's handling of the transfer's end.
    void downloadEvent(const DownloadEvent& event) override;
    std::string downloadResult() override;

  private:
    CKorvanaDlg& window_;
    uint32_t lastProgressTick_ = 0; // the worker's: when it last sent progress
};

// DeviceWatchHost: notifications and the delayed search are posted to the
// window (0x0219 and its delayed-search message); the status is drawn there.
class WindowWatchHost : public DeviceWatchHost {
  public:
    explicit WindowWatchHost(CKorvanaDlg& window) : window_(window) {}
    void post(const WatchEvent& event) override;
    void statusChanged(const StatusView& view) override;

  private:
    CKorvanaDlg& window_;
};
