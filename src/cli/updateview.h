// What `update` prints before it writes: the plan (--plan) and the question.
// Both only print the core's plan (ZK_Update_plan); nothing is decided here.
#pragma once

#include "appcore/update.h"

#include <string>

// --plan on stdout: the device, the layout, every region (written, or reset
// by the check) by address, what does not fit, the room left, the provinces
// and the expected time. Returns the exit code: 0 when the plan writes and
// needs no provinces chosen later, 1 otherwise.
int KorvanaCli_printPlan(DeviceLink* link, const UpdatePlan& plan);

struct QuestionNotes {
    std::string package;      // the file to write
    std::string settingsFile; // --save-settings, empty when not given
    bool provincesGiven = false;
    size_t unreadable = 0; // regions of the package that cannot be read
};
// The question's text on stderr: each region with the device's and the
// package's dates (older data marked), the settings reset, the provinces,
// the expected time and the warning not to unplug.
void KorvanaCli_printQuestion(const UpdatePlan& plan, const QuestionNotes& notes);
