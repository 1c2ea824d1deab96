// The device's contents written to files the user chose: the information
// dump and the server-data copy. One rule for both front-ends: nothing is
// written from an information read that lost a reply, since its defaults
// would pass for what the device holds.
#pragma once

#include "device/link.h"

#include <string>

enum ZK_DeviceFileResult {
    ZK_DEVICEFILE_OK = 0,
    ZK_DEVICEFILE_NO_DEVICE = 1,    // no device attached
    ZK_DEVICEFILE_INCOMPLETE = 2,   // the last information read lost a reply (cause names it)
    ZK_DEVICEFILE_READ_FAILED = 3,  // the device did not give the data (cause says why)
    ZK_DEVICEFILE_WRITE_FAILED = 4, // the file could not be written (cause: "PATH: reason")
};

// Writes the information dump (GBK text) to `path`. An existing file is
// replaced whole or left as it was. Sends nothing. ZK_DeviceFileResult;
// *cause (optional) says why for results other than OK.
[[nodiscard]] int ZK_DeviceFiles_dumpInfo(DeviceLink* link, const std::string& path,
                                          std::string* cause);
// Copies the server-data region to `path` (ZK_ServerData_read: progress
// through the link's callback, step texts on failure). Blocks for the read,
// each command bounded by the report time-out. ZK_DeviceFileResult.
[[nodiscard]] int ZK_DeviceFiles_readServer(DeviceLink* link, const std::string& path,
                                            std::string* cause);
