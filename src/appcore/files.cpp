#include "appcore/files.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool refuse(const std::string& path, const char* reason, std::string* why) {
    if (why)
        *why = path + ": " + reason;
    return false;
}

const char* kindText(mode_t mode) {
    if (S_ISDIR(mode))
        return "is a directory";
    if (S_ISFIFO(mode))
        return "is a FIFO, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "is a device node, not a regular file";
    return "is not a regular file";
}

} // namespace

bool ZK_Files_checkInput(const std::string& path, std::string* why) {
    struct stat st;
    if (path.empty())
        return refuse(path, "no file name given", why);
    if (stat(path.c_str(), &st) != 0)
        return refuse(path, std::strerror(errno), why);
    if (!S_ISREG(st.st_mode))
        return refuse(path, kindText(st.st_mode), why);
    if (access(path.c_str(), R_OK) != 0)
        return refuse(path, std::strerror(errno), why);
    return true;
}

bool ZK_Files_checkOutput(const std::string& path, std::string* why) {
    struct stat st;
    if (path.empty())
        return refuse(path, "no file name given", why);
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? true : refuse(path, std::strerror(errno), why);
    if (!S_ISREG(st.st_mode))
        return refuse(path, kindText(st.st_mode), why);
    return true;
}
