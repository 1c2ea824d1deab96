// check-online and update --online: the version server's verdict for the
// attached device, and the update from the package it names.
#include "cli.h"
#include "format.h"
#include "prompt.h"
#include "session.h"

#include "appcore/fetch.h"
#include "appcore/update.h"
#include "appcore/versioncheck.h"
#include "net/url.h"
#include "support/identity.h"
#include "support/str.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

int noServer() {
    std::fprintf(stderr,
                 "This build (client %s) has no version server: there is nothing to check "
                 "online. Update from a package file instead.\n",
                 CLIENT_TAG);
    return CLI_EXIT_USAGE;
}

// The download's progress on stderr: redrawn in place on a terminal, a line
// a second (as the downloader reports its speed) in a log.
class DownloadPrinter : public FetchHost {
  public:
    DownloadPrinter() { tty_ = isatty(STDERR_FILENO) != 0; }
    ~DownloadPrinter() override { endLine(); }
    void setProgressText(const char* text) override {
        if (text && *text)
            line(text, true);
    }
    void setProgressRange(uint32_t) override {}
    void setProgressPosition(uint32_t) override {}
    void downloadEvent(const DownloadEvent& e) override {
        if (e.kind == ZK_DOWNLOAD_EVENT_PROGRESS && e.rateMeasured) {
            line(ZK_Fetch_progressText(e.rate, e.received, e.total), false);
        } else if (e.kind == ZK_DOWNLOAD_EVENT_FINISHED) {
            endCode_ = e.code;
            value_ = e.error;
        }
    }
    std::string downloadResult() override {
        endLine();
        if (endCode_ == ZK_DOWNLOAD_OK)
            return {};
        char why[128];
        std::snprintf(why, sizeof why, "the download ended with code %d (%ld)", endCode_, value_);
        cause_ = why;
        return ZK_TEXT_DOWNLOAD_FAILED;
    }
    const std::string& cause() const { return cause_; }
    void endLine() {
        if (open_)
            std::fputc('\n', stderr);
        open_ = false;
    }

  private:
    void line(const std::string& text, bool own) {
        if (tty_ && !own) {
            std::fprintf(stderr, "\r\033[K%s", text.c_str());
            open_ = true;
        } else {
            endLine();
            std::fprintf(stderr, "%s\n", text.c_str());
        }
        std::fflush(stderr);
    }
    bool tty_ = false;
    bool open_ = false;
    int endCode_ = -1;
    long value_ = 0;
    std::string cause_;
};

// The version check against this build's server, run to its end.
// CLI_EXIT_OK with `check` parsed, else the reason on stderr and
// CLI_EXIT_FAILED.
int checkVersion(const std::string& url, VersionCheck* check) {
    CHttpDownload download;
    if (!check->run(download, url)) {
        const std::string& text = check->statusText();
        std::fprintf(stderr, "%s\n", text.empty() ? ZK_VERSION_TEXT_FAILED : text.c_str());
        if (!check->cause().empty() && check->cause() != text)
            std::fprintf(stderr, "cause: %s (%s)\n", check->cause().c_str(),
                         ZK_Url_mask(url).c_str());
        return CLI_EXIT_FAILED;
    }
    return CLI_EXIT_OK;
}

std::string serverUrl() {
    char url[ZK_PATH_TEMP_CAPACITY];
    return GetVersionInfoUrl(url, sizeof url) ? url : "";
}

// The device's GPS data date as the version check compares it, or 0 with
// the exit code in *rc.
uint32_t deviceValue(const CliContext& ctx, int* rc) {
    CliSession s;
    *rc = KorvanaCli_openSession(ctx, s);
    if (*rc != CLI_EXIT_OK)
        return 0;
    if (KorvanaCli_reportIncomplete(s)) {
        *rc = CLI_EXIT_FAILED;
        return 0;
    }
    return ZK_Version_deviceValue(&s.link->info.gpsDate);
}

// The start both commands share: the server's URL, the device's GPS data
// date and the version file. CLI_EXIT_OK, or the exit code (said on stderr).
int startOnline(const CliContext& ctx, std::string* url, uint32_t* device, VersionCheck* check) {
    *url = serverUrl();
    if (url->empty())
        return noServer();
    int rc = CLI_EXIT_OK;
    *device = deviceValue(ctx, &rc);
    if (rc != CLI_EXIT_OK)
        return rc;
    return checkVersion(*url, check);
}

int runCheckOnline(const CliContext& ctx, bool json) {
    std::string url;
    uint32_t device = 0;
    VersionCheck check;
    if (int rc = startOnline(ctx, &url, &device, &check); rc != CLI_EXIT_OK)
        return rc;
    const VersionInfo& info = check.info();
    bool newest = check.newestOnDevice(device, false);
    bool available = check.newer(device);
    // Credentials in a URL are never shown.
    std::string server = ZK_Url_mask(url), package = ZK_Url_mask(info.packageUrl);
    if (json) {
        nlohmann::json j;
        j["server"] = server;
        j["form"] = info.listMode ? "list" : "single";
        j["deviceVersion"] = device;
        if (info.listMode) {
            j["entries"] = info.entryCount;
        } else {
            j["onlineVersion"] = info.onlineVersion;
            j["packageUrl"] = package;
        }
        j["newest"] = newest;
        j["updateAvailable"] = available;
        KorvanaCli_printJson(j, 2);
        return CLI_EXIT_OK;
    }
    std::printf("Server:          %s\n", server.c_str());
    if (info.listMode) {
        std::printf("The version file lists %u entr%s: no single package to update from.\n",
                    info.entryCount, info.entryCount == 1 ? "y" : "ies");
        return CLI_EXIT_OK;
    }
    std::printf("Online version:  %d\n", (int)info.onlineVersion);
    std::printf("Package:         %s\n", package.c_str());
    std::printf("Device GPS data: %u\n", device);
    if (newest)
        std::printf("The device already has the newest version.\n");
    else
        std::printf("A newer version is available: korvana-cli update --online\n");
    return CLI_EXIT_OK;
}

} // namespace

int KorvanaCli_runOnlineUpdate(const CliContext& ctx, bool yes,
                               const std::function<int(const std::string&)>& update) {
    std::string url;
    uint32_t device = 0;
    VersionCheck check;
    int rc = startOnline(ctx, &url, &device, &check);
    if (rc != CLI_EXIT_OK)
        return rc;
    PackageSource source = ZK_Fetch_source(check.info());
    if (!check.packageOffered()) {
        std::fprintf(stderr, "%s\ncause: the version file names no single package\n",
                     ZK_TEXT_OPEN_FAILED);
        return CLI_EXIT_FAILED;
    }
    if (check.newestOnDevice(device, false) && !yes) {
        if (!isatty(STDIN_FILENO) || !isatty(STDERR_FILENO)) {
            std::printf("Already the newest version (%d); nothing was written. Give --yes to "
                        "write it again.\n",
                        (int)check.info().onlineVersion);
            return CLI_EXIT_OK;
        }
        if (!KorvanaCli_askYesNo(ZK_VERSION_TEXT_NEWEST)) {
            std::fprintf(stderr, "Nothing was written.\n");
            return CLI_EXIT_OK;
        }
    }
    std::fprintf(stderr, "Downloading version %d from %s\n", (int)check.info().onlineVersion,
                 ZK_Url_mask(source.packageUrl).c_str());
    CHttpDownload download;
    DownloadPrinter printer;
    DownloadFiles files;
    std::string path, error;
    int fetched = FetchPackage(printer, download, source, &files, &path, &error);
    printer.endLine();
    if (!fetched) {
        std::fprintf(stderr, "%s\n", error.c_str());
        if (!printer.cause().empty())
            std::fprintf(stderr, "cause: %s\n", printer.cause().c_str());
        DiscardDownloadFiles(&files);
        return CLI_EXIT_FAILED;
    }
    rc = update(path);
    DiscardDownloadFiles(&files);
    // A package the server sent that cannot be used is the update's failure,
    // not a usage error of this command line.
    return rc == CLI_EXIT_USAGE ? CLI_EXIT_FAILED : rc;
}

void KorvanaCli_addOnlineCommands(CLI::App& app, CliContext& ctx) {
    auto json = std::make_shared<bool>(false);
    auto* cmd = app.add_subcommand(
        "check-online", "Ask this build's version server for the newest package and compare it "
                        "with the device's GPS data");
    cmd->add_flag("--json", *json, "Print the verdict as JSON");
    cmd->callback([&ctx, json] { ctx.exitCode = runCheckOnline(ctx, *json); });
}
