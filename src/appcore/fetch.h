// The package download of an update run: the newest package named by the
// version information file, fetched into a folder of the private temporary
// directory, unpacked when it is an archive, and deleted when the run ends.
//
// Qt-free. FetchPackage runs on the update worker's thread, and the transfer
// runs synchronously on that thread; its events go to the host, which
// forwards them to its own thread as it needs.
#pragma once

#include "net/http.h"
#include "net/version.h"

#include <cstdint>
#include <string>

inline constexpr char ZK_TEXT_CANNOT_FIND[] = "Can not Find Update File!";
inline constexpr char ZK_TEXT_DOWNLOAD_FAILED[] = "Error! Please update by local file!";
inline constexpr char ZK_TEXT_DECOMPRESSING[] = "Decompressing database\xE2\x80\xA6";
// Name of the unpacked package inside the download folder.
inline constexpr char ZK_FETCH_TMP_PACKAGE[] = "tmp.dzk";
// Folder used when the URL's file name gives no base name.
inline constexpr char ZK_FETCH_DEFAULT_FOLDER[] = "download";

// Where the package comes from: the version check's last single-form answer.
struct PackageSource {
    bool listMode = false;
    std::string packageUrl;
};
PackageSource ZK_Fetch_source(const VersionInfo& info);

// What a downloaded file is, by the extension of its name (any case).
enum ZK_FetchKind {
    ZK_FETCH_UNKNOWN = 0, // neither an archive nor a package: not fetched
    ZK_FETCH_ARCHIVE = 1, // "zip", "rar" or "7z": unpacked as a zip archive
    ZK_FETCH_PACKAGE = 2, // "dzk": used as it is
};

// The local names for a package URL. The file name is the last segment of
// the URL's path (query and fragment dropped), percent-decoded, with every
// '/', '\\' and control character replaced by '_'; "", "." and ".." give an
// empty name (kind unknown). The base name is the file name up to its last
// '.', or ZK_FETCH_DEFAULT_FOLDER when that is empty. Neither name can leave
// the folder it is joined to.
struct DownloadNames {
    std::string fileName;
    std::string baseName;
    int kind = ZK_FETCH_UNKNOWN;
};
DownloadNames ZK_Fetch_names(const std::string& url);

// The files one run's download wrote, deleted by DiscardDownloadFiles.
struct DownloadFiles {
    std::string downloadTarget; // the downloaded file; empty: none
    std::string tmpPackagePath; // the unpacked package; empty: none
};

// What the download needs from the front-end that runs it. Every call is
// made on the thread that runs FetchPackage.
class FetchHost {
  public:
    virtual ~FetchHost() = default;
    virtual void setProgressText(const char* text) = 0;
    virtual void setProgressRange(uint32_t maximum) = 0;
    virtual void setProgressPosition(uint32_t position) = 0;
    // Every event of the package's transfer, as it comes.
    virtual void downloadEvent(const DownloadEvent& event) = 0;
    // Called once the transfer has ended: returns only after the host has
    // handled that transfer's finished event, with the error text its
    // handler left (empty when it left none).
    virtual std::string downloadResult() = 0;
};

// Downloads the package of `source` with `download` (synchronously, on this
// thread) into `files`, unpacking an archive into "tmp.dzk" beside it.
// Returns 1 with *packagePath set, or 0 with *errorText set:
// "Open update file failed!" with no URL (list mode) or a failed extraction,
// "Can not Find Update File!" when the URL names neither an archive nor a
// package (nothing is fetched then), the downloader's start error, or, when
// the transfer did not end with code 0 (aborted included), the text the
// host's handler left, else "Error! Please update by local file!".
// The reply may not exceed ZK_PACKAGE_MAX_FILE_SIZE. Whatever the result,
// `files` names what was written, for DiscardDownloadFiles.
[[nodiscard]] int FetchPackage(FetchHost& host, CHttpDownload& download,
                               const PackageSource& source, DownloadFiles* files,
                               std::string* packagePath, std::string* errorText);

// Deletes the files FetchPackage wrote and clears `files`. The folder stays.
void DiscardDownloadFiles(DownloadFiles* files);

// The download's progress text: "Updated percent%.02f%% Speed%.02fKb/s  "
// "Remaining time[%dHour][%dMinute]%dSecond" for `rate` (bytes per second,
// shown in KB/s), `received` of `total` bytes. With no length known or no
// rate yet the remaining time is left out.
std::string ZK_Fetch_progressText(double rate, uint64_t received, uint64_t total);
