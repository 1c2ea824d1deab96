// The one way the command line asks the user: a question on stderr, an
// answer line from stdin.
#pragma once

#include <string>

// Asks `question` followed by " [y/N] " and reads one line. True only for
// "y" or "yes" (any case, blanks around ignored); anything else, an empty
// line or the end of input is no.
bool KorvanaCli_askYesNo(const std::string& question);
// Prints `prompt` and reads one line into *line. False at the end of input.
bool KorvanaCli_readLine(const std::string& prompt, std::string* line);
