// The kinds of file the commands take, checked before any work starts.
#include "cli.h"

#include "appcore/files.h"

#include <cstdio>

int KorvanaCli_checkInputFile(const std::string& path) {
    std::string why;
    if (ZK_Files_checkInput(path, &why))
        return CLI_EXIT_OK;
    std::fprintf(stderr, "%s\n", why.c_str());
    return CLI_EXIT_USAGE;
}

int KorvanaCli_checkOutputFile(const std::string& path) {
    std::string why;
    if (ZK_Files_checkOutput(path, &why))
        return CLI_EXIT_OK;
    std::fprintf(stderr, "%s\n", why.c_str());
    return CLI_EXIT_USAGE;
}
