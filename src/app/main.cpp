// korvana: the desktop window.
#include "app/korvanaapp.h"
#include "support/identity.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    // Answered before Qt starts, so that they work without a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Korvana_printUsage();
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("korvana %s (tool version %d, client %s)\n", PACKAGE_VERSION, TOOL_VERSION,
                        CLIENT_TAG);
            return 0;
        }
    }
    return Korvana_main(argc, argv);
}
