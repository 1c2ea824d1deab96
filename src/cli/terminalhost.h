// The terminal as the update workflow's host: progress on stderr (a bar, log
// lines or JSON lines), the provinces from the command line or a prompt, and
// the final text.
#pragma once

#include "progress.h"

#include "appcore/update.h"

#include <string>
#include <vector>

class TerminalHost : public UpdateHost {
  public:
    // `package` is the file to write; `link` the session's (it may be
    // attached after the host is made). Provinces given up front (`picked`,
    // with `havePicked`) answer the selection without a prompt.
    TerminalHost(std::string package, DeviceLink*& link, ProgressStyle style);
    ~TerminalHost() override;

    void setProvinces(const std::vector<int>& picked) {
        picked_ = picked;
        havePicked_ = true;
    }
    // The package checked before the device was opened: handed to the run
    // instead of reading the file a second time. The host owns it until then.
    void handOver(UpdatePackage* checked) { checked_ = checked; }
    TerminalProgress& progress() { return progress_; }

    std::string localFile() override { return package_; }
    UpdatePackage* openPackage(const std::string& path) override;
    DeviceLink* link() override { return link_; }
    void setButtonsEnabled(bool) override {}
    void setProgressRange(uint32_t) override {}
    void setProgressPosition(uint32_t) override {}
    // Only the workflow's own texts come here ("updating", the backup and
    // read-back steps, or empty before the final text); the progress comes
    // as events, its log lines worded after the step.
    void setProgressText(const char* text) override;
    void progressEvent(const ProgressEvent& event) override { progress_.event(event); }
    int selectProvinces(UpdatePackage* package, uint32_t capacity, int32_t* flags,
                        int* chosen) override;
    void showResult(bool success, const std::string& text) override;

  private:
    void listProvinces(UpdatePackage* package);
    // The province dialog's rules, as the application core keeps them.
    bool accept(UpdatePackage* package, uint32_t capacity, const std::vector<int>& picked,
                int32_t* flags, int* chosen);

    std::string package_;
    DeviceLink*& link_;
    TerminalProgress progress_;
    bool interactive_ = false;
    std::vector<int> picked_;
    bool havePicked_ = false;
    UpdatePackage* checked_ = nullptr;
};
