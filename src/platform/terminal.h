// The terminal a front-end prints to: how wide it is.
#pragma once

// Columns of the terminal behind `fd`; 80 when it is no terminal or does
// not say.
int ZK_Terminal_columns(int fd);
