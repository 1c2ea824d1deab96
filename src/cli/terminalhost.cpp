#include "terminalhost.h"

#include "prompt.h"

#include "appcore/provinces.h"

#include <cstdio>
#include <unistd.h>

TerminalHost::TerminalHost(std::string package, DeviceLink*& link, ProgressStyle style)
    : package_(std::move(package)), link_(link), progress_(style) {
    interactive_ = isatty(STDIN_FILENO) != 0 && style != PROGRESS_JSON;
}

TerminalHost::~TerminalHost() {
    ZK_Package_close(checked_);
}

UpdatePackage* TerminalHost::openPackage(const std::string& path) {
    if (!checked_ || path != package_)
        return UpdateHost::openPackage(path);
    UpdatePackage* p = checked_;
    checked_ = nullptr;
    return p;
}

int TerminalHost::selectProvinces(UpdatePackage* package, uint32_t capacity, int32_t* flags,
                                  int* chosen) {
    progress_.endLine();
    std::fprintf(stderr, "The GPS data does not fit the device: choose provinces (at most %uK).\n",
                 capacity / 1024);
    if (havePicked_)
        return accept(package, capacity, picked_, flags, chosen) ? 0 : 1;
    if (!interactive_) {
        std::fprintf(stderr, "Give them with --provinces (indexes or names).\n");
        return 1;
    }
    listProvinces(package);
    for (;;) {
        std::string line;
        if (!KorvanaCli_readLine("Provinces to write (indexes or names, comma-separated; "
                                 "empty line cancels): ",
                                 &line) ||
            line.find_first_not_of(" \t\r") == std::string::npos)
            return 1;
        std::vector<int> picked;
        std::string bad;
        if (!ZK_Provinces_parseList(line, &picked, &bad)) {
            std::fprintf(stderr, "Unknown province: %s\n", bad.c_str());
            continue;
        }
        if (accept(package, capacity, picked, flags, chosen))
            return 0;
    }
}

void TerminalHost::setProgressText(const char* text) {
    std::string step = text ? text : "";
    if (step == ZK_TEXT_BACKING_UP)
        progress_.setWord("Read");
    else if (step == ZK_TEXT_VERIFYING)
        progress_.setWord("Verified");
    else if (!step.empty())
        progress_.setWord(nullptr);
    progress_.message(step);
}

void TerminalHost::showResult(bool success, const std::string& text) {
    progress_.endLine();
    if (progress_.style() == PROGRESS_JSON) // the result line carries it
        return;
    std::fprintf(success ? stdout : stderr, "%s\n", text.c_str());
    std::fflush(stdout);
}

void TerminalHost::listProvinces(UpdatePackage* package) {
    for (int i = 0; i < ZK_PROVINCE_COUNT; ++i)
        std::fprintf(stderr, "  %2d  %s (%s)  %uK\n", i, ZK_Provinces_name(i).c_str(),
                     ZK_Provinces_englishName(i), ZK_Provinces_kilobytes(package, i));
}

bool TerminalHost::accept(UpdatePackage* package, uint32_t capacity, const std::vector<int>& picked,
                          int32_t* flags, int* chosen) {
    ProvinceSelection selection(package, capacity);
    if (selection.setList(picked) == ZK_PROVINCES_TOO_LARGE) {
        uint64_t total = 0;
        for (int i : picked)
            total += ZK_Provinces_bytes(package, i);
        std::fprintf(stderr, "%s (%lluK > %uK)\n%s\n", ZK_TEXT_PROVINCE_TOO_LARGE,
                     (unsigned long long)(total / 1024), capacity / 1024,
                     ZK_Text_english(ZK_TEXT_PROVINCE_TOO_LARGE));
        return false;
    }
    if (selection.confirm(flags) == ZK_PROVINCES_NONE) {
        std::fprintf(stderr, "%s\n%s\n", ZK_TEXT_PROVINCE_AT_LEAST_ONE,
                     ZK_Text_english(ZK_TEXT_PROVINCE_AT_LEAST_ONE));
        return false;
    }
    *chosen = 1;
    std::fprintf(stderr, "Chosen: %lluK of %uK\n",
                 (unsigned long long)(selection.totalBytes() / 1024), capacity / 1024);
    return true;
}
