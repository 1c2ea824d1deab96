// The kinds of file the front-ends read and write, checked before any work
// starts, with one wording for why a file cannot be used.
#pragma once

#include <string>

// A file to read: a regular file that can be opened. False with *why set to
// "PATH: reason"; a FIFO, device node or directory is refused at once rather
// than read or waited on.
[[nodiscard]] bool ZK_Files_checkInput(const std::string& path, std::string* why);
// A file to write: absent, or a regular file. False with *why as above.
[[nodiscard]] bool ZK_Files_checkOutput(const std::string& path, std::string* why);
