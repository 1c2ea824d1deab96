// A trust job of the window (verify, backup, restore): what the window's
// thread hands the worker and what the worker leaves for the final box. The
// worker writes the results; the window reads them only after the job's end
// message.
#pragma once

#include "appcore/backup.h"
#include "appcore/history.h"
#include "appcore/restore.h"
#include "appcore/verify.h"

#include <string>
#include <vector>

enum TrustKind { TRUST_VERIFY, TRUST_BACKUP, TRUST_RESTORE };

struct TrustJob {
    TrustJob(TrustKind k, const char* action) : kind(k), record("korvana", action) {}

    TrustKind kind;
    std::string path;           // the package (verify), or the backup file
    std::vector<int> provinces; // verify: the provinces the last update wrote
    bool withProvinces = false;
    BackupImage image; // restore: the backup, read and checked on the window's thread
    HistoryRecord record;

    int result = -1;
    VerifyReport verify;
    BackupOutcome backup;
    RestoreOutcome restore;
};
