#include "platform/terminal.h"

#include <sys/ioctl.h>

int ZK_Terminal_columns(int fd) {
    struct winsize ws {};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}
