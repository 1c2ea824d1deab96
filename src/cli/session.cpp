#include "session.h"

#include "platform/hid.h"
#include "support/text.h"

#include <cstdio>
#include <string>

CliSession::~CliSession() {
    if (!ZK_Session_close(&app) && ctx) {
        std::fprintf(stderr, "%s\n", app.error.c_str());
        ctx->simSaveFailed = true;
    }
}

SessionOptions KorvanaCli_sessionOptions(const CliContext& ctx) {
    SessionOptions o;
    o.simulate = ctx.simulate;
    o.simFlashFile = ctx.simFlashFile;
    o.simProfile = ctx.simProfile;
    o.simDeviceProfiles = ctx.simDeviceProfiles;
    o.simFaults = ctx.simFaults;
    o.simBootVersion = ctx.simBootVersion;
    o.simFlashSize = ctx.simFlashSize;
    o.simReportUs = ctx.simReportUs;
    o.simCount = ctx.simCount;
    o.devicePath = ctx.devicePath;
    o.recordFile = ctx.recordFile;
    o.replayFile = ctx.replayFile;
    return o;
}

SimDevice* KorvanaCli_startSimulator(const CliContext& ctx) {
    std::string why;
    SimDevice* sim = ZK_Session_startSimulator(KorvanaCli_sessionOptions(ctx), &why);
    if (!sim)
        std::fprintf(stderr, "Cannot start the simulated device: %s\n", why.c_str());
    return sim;
}

bool KorvanaCli_startSimulators(const CliContext& ctx, std::vector<SimDevice*>* devices) {
    std::string why;
    if (ZK_Session_startSimulators(KorvanaCli_sessionOptions(ctx), devices, &why))
        return true;
    std::fprintf(stderr, "Cannot start the simulated device: %s\n", why.c_str());
    return false;
}

void KorvanaCli_stopSimulators(const CliContext& ctx, std::vector<SimDevice*>* devices) {
    std::string why;
    if (!ZK_Session_stopSimulators(devices, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        ctx.simSaveFailed = true;
    }
}

void KorvanaCli_stopSimulator(const CliContext& ctx, SimDevice* sim) {
    std::string why;
    if (!ZK_Sim_destroy(sim, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        ctx.simSaveFailed = true;
    }
}

int KorvanaCli_openSession(const CliContext& ctx, CliSession& s, ZK_ProgressCallback progress,
                           void* progressUser) {
    s.ctx = &ctx;
    SessionOptions options = KorvanaCli_sessionOptions(ctx);
    options.progress = progress;
    options.progressUser = progressUser;
    auto fail = [&s](const std::string& text, int code) {
        s.failure = text;
        std::fprintf(stderr, "%s\n", text.c_str());
        return code;
    };
    switch (ZK_Session_open(options, &s.app)) {
    case ZK_SESSION_OK:
        return CLI_EXIT_OK;
    case ZK_SESSION_BAD_SIMULATOR:
        return fail("Cannot start the simulated device: " + s.app.error, CLI_EXIT_USAGE);
    case ZK_SESSION_NO_LINK:
        return fail("Error", CLI_EXIT_FAILED);
    case ZK_SESSION_REFUSED: {
        char client[ZK_CLIENT_TEXT_CAPACITY];
        ZK_Link_clientText(s.link, client);
        return fail("This device belongs to another client (" + ZK_Text_gbkToUtf8(client) +
                        "); it was refused.",
                    CLI_EXIT_FAILED);
    }
    case ZK_SESSION_ACCESS:
    case ZK_SESSION_BUSY:
        return fail(ZK_Hid_describe(s.app.hidResult), CLI_EXIT_FAILED);
    default:
        return fail(ZK_TEXT_NO_HARDWARE, CLI_EXIT_FAILED);
    }
}

bool KorvanaCli_reportIncomplete(const CliSession& s) {
    if (ZK_Link_infoComplete(s.link))
        return false;
    char why[160];
    ZK_Link_infoFailureText(s.link, why, sizeof why);
    std::fprintf(stderr, "The device did not answer: %s (code %d).\n", why,
                 (int)s.link->info.readResult);
    char replay[ZK_TRACE_WHY_CAPACITY];
    if (ZK_Trace_channelProblem(s.link->channel, replay, sizeof replay))
        std::fprintf(stderr, "cause: %s\n", replay);
    return true;
}
