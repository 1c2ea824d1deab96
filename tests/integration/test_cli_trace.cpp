// korvana-cli --record and --replay: the recorded simulator runs in
// tests/fixtures/traces/ (made by scripts/record-traces.py) replayed as the
// device, and what a replay does when the run or the recording differs.
#include "device/trace.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace {

using testutil::runCli;

const char* const kFixtures[] = {"update-small", "settings-write", "lost-reply",
                                 "unplug-mid-write"};

std::string tracePath(const std::string& name) {
    return testutil::fixture("traces/" + name + ".jsonl.gz");
}

// How a fixture's live run ended (its NAME.json).
struct LiveRun {
    std::vector<std::string> args;
    int exitCode = -1;
    std::string out, err;
};

LiveRun liveRun(const std::string& name) {
    std::vector<uint8_t> bytes = testutil::readFile(testutil::fixture("traces/" + name + ".json"));
    nlohmann::json j = nlohmann::json::parse(bytes.begin(), bytes.end());
    LiveRun run;
    run.args = j.at("args").get<std::vector<std::string>>();
    run.exitCode = j.at("exitCode").get<int>();
    run.out = j.at("stdout").get<std::string>();
    run.err = j.at("stderr").get<std::string>();
    return run;
}

// Output lines with the JSON lines' elapsed times left out, so that runs of
// any speed compare.
std::vector<std::string> withoutTimes(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.is_object()) {
            j.erase("elapsedMs");
            line = j.dump();
        }
        lines.push_back(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Owns a loaded recording.
struct Recording {
    Trace trace{};
    explicit Recording(const std::string& path) {
        char why[ZK_TRACE_WHY_CAPACITY] = "";
        EXPECT_EQ(ZK_Trace_load(path.c_str(), &trace, why, sizeof why), 1) << path << ": " << why;
    }
    ~Recording() { ZK_Trace_free(&trace); }
    // The file's text up to (not with) line `line`.
    std::string textBefore(uint32_t line) const {
        char out[ZK_TRACE_LINE_MAX];
        std::string text;
        if (ZK_Trace_formatHeader(&trace.header, out, sizeof out))
            text += out;
        for (size_t i = 0; i < trace.count && trace.events[i].line < line; ++i)
            if (ZK_Trace_formatEvent(&trace.events[i], out, sizeof out))
                text += out;
        return text;
    }
};

bool sameTraffic(const TraceEvent& a, const TraceEvent& b) {
    return a.op == b.op && a.result == b.result && a.length == b.length && a.count == b.count &&
           std::memcmp(a.data, b.data, a.length) == 0;
}

class CliTrace : public ::testing::Test {
  protected:
    void SetUp() override {
        package = dir.file("small.dzk");
        auto r =
            runCli({"package", "build", testutil::fixture("traces/small-package.json"), package});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    std::vector<std::string> withPackage(std::vector<std::string> args,
                                         const std::string& path) const {
        for (std::string& a : args)
            a = replaceAll(a, "{package}", path);
        return args;
    }
    // korvana-cli --replay FILE ARGS.
    testutil::CliResult replay(const std::string& file, const std::vector<std::string>& args,
                               const std::vector<std::string>& before = {}) const {
        std::vector<std::string> all = before;
        all.insert(all.end(), {"--replay", file});
        all.insert(all.end(), args.begin(), args.end());
        return runCli(all);
    }
    testutil::TempDir dir;
    std::string package;
};

TEST_F(CliTrace, EachRecordedRunReplaysAsItRanLive) {
    for (const char* name : kFixtures) {
        LiveRun live = liveRun(name);
        auto r = replay(tracePath(name), withPackage(live.args, package));
        EXPECT_EQ(r.exitCode, live.exitCode) << name << "\n" << r.err;
        // Result text, code and cause, and every progress line.
        EXPECT_EQ(withoutTimes(replaceAll(r.out, package, "{package}")), withoutTimes(live.out))
            << name;
        EXPECT_EQ(replaceAll(r.err, package, "{package}"), live.err) << name;
    }
}

TEST_F(CliTrace, TheFixturesShowWhatTheyAreFor) {
    // The runs the recordings stand for, so that a re-recording that lost
    // one of them shows here.
    EXPECT_NE(liveRun("update-small").out.find("\"text\":\"Update Successfully!\""),
              std::string::npos);
    EXPECT_EQ(liveRun("settings-write").out, "Configuration success!\n");
    EXPECT_NE(liveRun("lost-reply").out.find("did not answer within 1000 ms"), std::string::npos);
    EXPECT_NE(liveRun("unplug-mid-write").out.find("unplugged during the gps write"),
              std::string::npos);
    Recording lost(tracePath("lost-reply")), unplug(tracePath("unplug-mid-write"));
    int timeouts = 0, unplugs = 0;
    for (size_t i = 0; i < lost.trace.count; ++i)
        timeouts += lost.trace.events[i].timeoutMs == 1000 &&
                    lost.trace.events[i].result == ZK_HID_ERR_TIMEOUT;
    for (size_t i = 0; i < unplug.trace.count; ++i)
        unplugs += unplug.trace.events[i].result == ZK_HID_ERR_NO_DEVICE;
    EXPECT_EQ(timeouts, 1);
    EXPECT_GE(unplugs, 1);
}

TEST_F(CliTrace, AnotherPackageFailsAtTheFirstReportThatDiffers) {
    // The same package with other GPS data.
    std::vector<uint8_t> bytes = testutil::readFile(testutil::fixture("traces/small-package.json"));
    nlohmann::json manifest = nlohmann::json::parse(bytes.begin(), bytes.end());
    manifest["regions"]["gps3"]["seed"] = 77;
    testutil::writeText(dir.file("other.json"), manifest.dump());
    std::string other = dir.file("other.dzk");
    ASSERT_EQ(runCli({"package", "build", dir.file("other.json"), other}).exitCode, 0);

    // Where its traffic first leaves the recorded one, from a live run of it.
    std::string liveFile = dir.file("other.jsonl");
    LiveRun fixture = liveRun("update-small");
    std::vector<std::string> live = {"--simulate", "--record", liveFile};
    for (const std::string& a : withPackage(fixture.args, other))
        live.push_back(a);
    ASSERT_EQ(runCli(live).exitCode, 0);
    Recording recorded(tracePath("update-small")), changed(liveFile);
    size_t first = 0, reports = 0;
    while (first < recorded.trace.count && first < changed.trace.count &&
           sameTraffic(recorded.trace.events[first], changed.trace.events[first])) {
        uint8_t op = recorded.trace.events[first].op;
        reports += op == ZK_TRACE_WRITE || op == ZK_TRACE_READ;
        ++first;
    }
    ASSERT_LT(first, recorded.trace.count);
    ASSERT_EQ(recorded.trace.events[first].op, ZK_TRACE_WRITE);

    auto r = replay(tracePath("update-small"), withPackage(fixture.args, other));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    std::vector<std::string> lines = withoutTimes(r.out);
    ASSERT_FALSE(lines.empty());
    nlohmann::json result = nlohmann::json::parse(lines.back());
    EXPECT_EQ(result["success"], false);
    std::string cause = result["cause"].get<std::string>();
    std::string where = "the device's traffic differs from the recording at report " +
                        std::to_string(reports + 1) + " (line " +
                        std::to_string(recorded.trace.events[first].line) + "): ";
    EXPECT_EQ(cause.rfind(where, 0), 0u) << cause;
    EXPECT_NE(cause.find("of the write command (0xF3) at 0x"), std::string::npos) << cause;
    EXPECT_NE(cause.find(": byte "), std::string::npos) << cause;
    EXPECT_NE(cause.find("(sent "), std::string::npos) << cause;
    EXPECT_NE(cause.find("; recorded "), std::string::npos) << cause;

    // Without --json the cause is the last line on stderr.
    std::vector<std::string> text = {"update", "--yes", other};
    auto plain = replay(tracePath("update-small"), text);
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_NE(plain.err.find("cause: " + cause + "\n"), std::string::npos) << plain.err;
}

TEST_F(CliTrace, ARecordingThatStopsEarlyEndsAsAnUnplugWould) {
    // The full update's recording cut where the device went away in the
    // unplug run: the replay must end as that run did. Cut after a whole
    // line, and inside the next one as a crash would leave it.
    Recording unplugged(tracePath("unplug-mid-write")), full(tracePath("update-small"));
    uint32_t unplugLine = 0;
    for (size_t i = 0; i < unplugged.trace.count && !unplugLine; ++i)
        if (unplugged.trace.events[i].result == ZK_HID_ERR_NO_DEVICE)
            unplugLine = unplugged.trace.events[i].line;
    ASSERT_GT(unplugLine, 2u);
    LiveRun live = liveRun("unplug-mid-write");
    std::string whole = full.textBefore(unplugLine);
    for (const std::string& text : {whole, whole + "{\"t\":12,\"op\":\"wri"}) {
        std::string cut = dir.file("cut.jsonl");
        testutil::writeText(cut, text);
        auto r = replay(cut, withPackage(live.args, package));
        EXPECT_EQ(r.exitCode, live.exitCode) << r.err;
        EXPECT_EQ(withoutTimes(r.out), withoutTimes(live.out));
        EXPECT_EQ(r.err, live.err);
    }
}

TEST_F(CliTrace, ADamagedRecordingIsRefusedWithItsLineNumber) {
    Recording full(tracePath("settings-write"));
    std::string text = full.textBefore(4) + "{\"t\":3,\"op\":\"read\",\"result\":\"ok\"}\n";
    std::string file = dir.file("damaged.jsonl");
    testutil::writeText(file, text);
    auto r = replay(file, {"info"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "korvana-cli: --replay: " + file +
                         ": line 4: \"data\" is not hex of at most 65 bytes\n");

    testutil::writeText(file, "{\"format\":\"korvana-trace\",\"version\":9}\n");
    r = replay(file, {"info"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("line 1: the recording's version 9 is newer than this tool reads (1)"),
              std::string::npos)
        << r.err;
}

TEST_F(CliTrace, DevicesAndInfoSeeTheReplayedDevice) {
    auto devices = replay(tracePath("settings-write"), {"devices"});
    EXPECT_EQ(devices.exitCode, 0) << devices.err;
    EXPECT_NE(devices.out.find("hid   replay  replay:settings-write#vid_0416&pid_b500\n"),
              std::string::npos)
        << devices.out;

    // The settings run begins with the information read: info sees the
    // device the simulator was, and says that the recording goes on.
    auto info = replay(tracePath("settings-write"), {"info", "--json"});
    auto live = runCli({"--simulate", "info", "--json"});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_EQ(info.out, live.out);
    EXPECT_NE(info.err.find("--replay: the run ended before the recording did (line "),
              std::string::npos)
        << info.err;
}

TEST_F(CliTrace, RecordingAReplayGivesTheSameTraffic) {
    LiveRun live = liveRun("update-small");
    std::string again = dir.file("again.jsonl.gz");
    auto r =
        replay(tracePath("update-small"), withPackage(live.args, package), {"--record", again});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Recording first(tracePath("update-small")), second(again);
    ASSERT_EQ(first.trace.count, second.trace.count);
    for (size_t i = 0; i < first.trace.count; ++i)
        EXPECT_TRUE(sameTraffic(first.trace.events[i], second.trace.events[i])) << "event " << i;
    EXPECT_STREQ(second.trace.header.path, "replay:update-small#vid_0416&pid_b500");
    EXPECT_STREQ(second.trace.header.tool, "korvana-cli");
}

TEST_F(CliTrace, OptionsThatCannotWorkAreRefusedBeforeAnything) {
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"--record", dir.path(), "--simulate", "info"},
         "--record: ' + dir + ': not a regular file"},
        {{"--simulate", "--replay", tracePath("update-small"), "info"},
         "--replay cannot be used with --simulate"},
        {{"--replay", dir.file("absent.jsonl"), "info"}, "No such file or directory"},
    };
    for (const Case& c : cases) {
        auto r = runCli(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args[1];
        EXPECT_NE(r.err.find(replaceAll(c.err, "' + dir + '", dir.path())), std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
    }
    // A run that opens no device leaves no recording behind, and says so.
    std::string file = dir.file("nothing.jsonl");
    auto r = runCli({"--record", file, "package", "info", package});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("--record: no device was opened; nothing was recorded in " + file),
              std::string::npos);
    EXPECT_TRUE(testutil::readFile(file).empty());
}

} // namespace
