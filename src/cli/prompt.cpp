#include "prompt.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>

bool KorvanaCli_readLine(const std::string& prompt, std::string* line) {
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    if (std::getline(std::cin, *line))
        return true;
    std::fputc('\n', stderr); // the terminal's line was left open
    return false;
}

bool KorvanaCli_askYesNo(const std::string& question) {
    std::string answer;
    if (!KorvanaCli_readLine(question + " [y/N] ", &answer))
        return false;
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    answer.erase(answer.begin(), std::find_if_not(answer.begin(), answer.end(), blank));
    answer.erase(std::find_if_not(answer.rbegin(), answer.rend(), blank).base(), answer.end());
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return (char)std::tolower(c); });
    return answer == "y" || answer == "yes";
}
