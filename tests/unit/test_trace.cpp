// Traffic recordings: the line format both ways, the recorder on the
// simulator through the real protocol code, and the player standing in for
// the device.
#include "device/cmd.h"
#include "device/port.h"
#include "device/trace.h"
#include "sim.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using testutil::TempDir;

TraceEvent transfer(uint8_t op, int result, std::vector<uint8_t> bytes, int timeoutMs = 1000,
                    uint32_t ms = 7) {
    TraceEvent e;
    std::memset(&e, 0, sizeof e);
    e.op = op;
    e.result = result;
    e.ms = ms;
    e.timeoutMs = op == ZK_TRACE_READ ? timeoutMs : 0;
    e.length = (uint8_t)bytes.size();
    if (!bytes.empty())
        std::memcpy(e.data, bytes.data(), bytes.size());
    e.count = op == ZK_TRACE_WRITE && result == ZK_HID_OK ? e.length : 0;
    return e;
}

TraceEvent marker(uint8_t op, uint32_t ms = 9) {
    TraceEvent e;
    std::memset(&e, 0, sizeof e);
    e.op = op;
    e.ms = ms;
    return e;
}

std::vector<uint8_t> report(uint8_t first, size_t n = ZK_HID_REPORT_SIZE) {
    std::vector<uint8_t> r(n);
    for (size_t i = 0; i < n; ++i)
        r[i] = (uint8_t)(first + i * 7);
    return r;
}

TraceHeader header(const char* path = "sim:korvana0#vid_0416&pid_b500") {
    TraceHeader h;
    std::memset(&h, 0, sizeof h);
    h.version = ZK_TRACE_VERSION;
    std::snprintf(h.tool, sizeof h.tool, "korvana-cli");
    h.toolVersion = 425;
    std::snprintf(h.client, sizeof h.client, "TAVO");
    std::snprintf(h.path, sizeof h.path, "%s", path);
    h.vendorId = 0x0416;
    h.productId = 0xB500;
    std::snprintf(h.start, sizeof h.start, "2026-12-01T10:20:30.123Z");
    return h;
}

std::string line(const TraceHeader& h) {
    char out[ZK_TRACE_LINE_MAX];
    EXPECT_GT(ZK_Trace_formatHeader(&h, out, sizeof out), 0u);
    return out;
}

std::string line(const TraceEvent& e) {
    char out[ZK_TRACE_LINE_MAX];
    EXPECT_GT(ZK_Trace_formatEvent(&e, out, sizeof out), 0u);
    return out;
}

std::string textOf(const TraceHeader& h, const std::vector<TraceEvent>& events) {
    std::string text = line(h);
    for (const TraceEvent& e : events)
        text += line(e);
    return text;
}

bool sameEvent(const TraceEvent& a, const TraceEvent& b) {
    return a.op == b.op && a.result == b.result && a.length == b.length && a.count == b.count &&
           a.ms == b.ms && (a.op != ZK_TRACE_READ || a.timeoutMs == b.timeoutMs) &&
           std::memcmp(a.data, b.data, a.length) == 0;
}

// Owns a parsed or loaded trace.
struct Loaded {
    Trace trace{};
    char why[ZK_TRACE_WHY_CAPACITY] = "";
    ~Loaded() { ZK_Trace_free(&trace); }
    int parse(const std::string& text) {
        return ZK_Trace_parse(text.data(), text.size(), &trace, why, sizeof why);
    }
    int load(const std::string& path) {
        return ZK_Trace_load(path.c_str(), &trace, why, sizeof why);
    }
};

const std::vector<TraceEvent>& everyKind() {
    static const std::vector<TraceEvent> events = {
        transfer(ZK_TRACE_READ, ZK_HID_ERR_TIMEOUT, {}, 0),
        transfer(ZK_TRACE_WRITE, ZK_HID_OK, report(0)),
        transfer(ZK_TRACE_READ, ZK_HID_OK, report(0x80)),
        transfer(ZK_TRACE_READ, ZK_HID_OK, report(3, 20)), // a short report
        transfer(ZK_TRACE_READ, ZK_HID_OK, {}),            // nothing but a count of 0
        transfer(ZK_TRACE_READ, ZK_HID_ERR_TIMEOUT, {}),
        transfer(ZK_TRACE_READ, ZK_HID_ERR_IO, {}, -1),
        transfer(ZK_TRACE_WRITE, ZK_HID_ERR_NO_DEVICE, report(9)),
        transfer(ZK_TRACE_WRITE, ZK_HID_ERR_REPLAY, report(1, 12)),
        marker(ZK_TRACE_CLOSE),
        marker(ZK_TRACE_OPEN, 4000000000u),
    };
    return events;
}

TEST(TraceFormat, EveryKindOfLineReadsBackAsWritten) {
    for (const TraceEvent& e : everyKind()) {
        std::string text = line(e);
        ASSERT_EQ(text.back(), '\n');
        TraceEvent back;
        char why[ZK_TRACE_WHY_CAPACITY] = "";
        ASSERT_EQ(ZK_Trace_parseEvent(text.data(), text.size() - 1, &back, why, sizeof why), 1)
            << text << why;
        EXPECT_TRUE(sameEvent(e, back)) << text;
        EXPECT_EQ(line(back), text);
    }
    TraceHeader h = header("/dev/hidraw3#vid_0416&pid_b500");
    std::string text = line(h);
    TraceHeader back;
    ASSERT_EQ(ZK_Trace_parseHeader(text.data(), text.size() - 1, &back, nullptr, 0), 1) << text;
    EXPECT_EQ(std::memcmp(&h, &back, sizeof h), 0);
    EXPECT_EQ(text.rfind("{\"format\":\"korvana-trace\",\"version\":1,", 0), 0u) << text;
}

TEST(TraceFormat, AWholeTraceReadsBackWithLineNumbers) {
    Loaded t;
    ASSERT_EQ(t.parse(textOf(header(), everyKind())), 1) << t.why;
    EXPECT_EQ(t.trace.lines, everyKind().size() + 1);
    EXPECT_EQ(t.trace.truncated, 0);
    ASSERT_EQ(t.trace.count, everyKind().size());
    for (size_t i = 0; i < t.trace.count; ++i) {
        EXPECT_TRUE(sameEvent(everyKind()[i], t.trace.events[i])) << i;
        EXPECT_EQ(t.trace.events[i].line, i + 2);
    }
    EXPECT_STREQ(t.trace.header.path, "sim:korvana0#vid_0416&pid_b500");
}

TEST(TraceFormat, ReadersTakeWhatTheyMayMeet) {
    // Keys in another order, keys they do not know, CRLF and upper-case hex.
    std::string text = "{\"version\":1,\"path\":\"x#vid_0416&pid_b500\",\"vendorId\":\"0416\","
                       "\"productId\":\"B500\",\"format\":\"korvana-trace\",\"note\":[1]}\r\n"
                       "{\"data\":\"00FF\",\"count\":2,\"result\":\"ok\",\"op\":\"read\",\"t\":1,"
                       "\"extra\":true}\r\n";
    Loaded t;
    ASSERT_EQ(t.parse(text), 1) << t.why;
    ASSERT_EQ(t.trace.count, 1u);
    EXPECT_EQ(t.trace.header.productId, 0xB500);
    EXPECT_EQ(t.trace.events[0].data[1], 0xFF);
    EXPECT_EQ(t.trace.events[0].timeoutMs, -1); // not given
}

TEST(TraceFormat, DamagedHeaderOrLineIsRefusedWithItsNumber) {
    const std::string good = line(header());
    const std::string write = line(transfer(ZK_TRACE_WRITE, ZK_HID_OK, report(0)));
    const std::string longLine =
        "{\"t\":1,\"op\":\"close\",\"pad\":\"" + std::string(9000, 'a') + "\"}\n";
    struct Case {
        std::string text;
        const char* why;
    } cases[] = {
        {"", "line 1: the file is empty"},
        {"not json\n", "line 1: the header is no JSON object"},
        {"{\"format\":\"other\",\"version\":1}\n", "line 1: not a recording of this tool"},
        {"{\"format\":\"korvana-trace\",\"version\":2,\"path\":\"p\",\"vendorId\":\"0416\","
         "\"productId\":\"b500\"}\n",
         "line 1: the recording's version 2 is newer than this tool reads (1)"},
        {"{\"format\":\"korvana-trace\",\"version\":1}\n", "line 1: \"path\" is missing"},
        {"{\"format\":\"korvana-trace\",\"version\":1,\"path\":\"p\",\"vendorId\":\"416\","
         "\"productId\":\"b500\"}\n",
         "line 1: \"vendorId\" is not four hex digits"},
        {good + write + "{\"t\":1,\"op\":\"read\"\n", "line 3: not a JSON object"},
        {good + "{\"t\":-1,\"op\":\"close\"}\n", "line 2: \"t\" is not a whole number"},
        {good + "{\"t\":1,\"op\":\"erase\"}\n", "line 2: \"op\" is not write, read, open or close"},
        {good + "{\"t\":1,\"op\":\"write\",\"result\":\"ok\",\"count\":1,\"data\":\"0g\"}\n",
         "line 2: \"data\" is not hex"},
        {good + "{\"t\":1,\"op\":\"write\",\"result\":\"ok\",\"count\":1,\"data\":\"" +
             std::string(132, '0') + "\"}\n",
         "line 2: \"data\" is not hex of at most 65 bytes"},
        {good + "{\"t\":1,\"op\":\"read\",\"result\":\"ok\",\"count\":3,\"data\":\"00\"}\n",
         "line 2: \"count\" is 3 but \"data\" holds 1 bytes"},
        {good + "{\"t\":1,\"op\":\"read\",\"result\":\"error\"}\n",
         "line 2: an \"error\" without a negative \"code\""},
        {good + "{\"t\":1,\"op\":\"read\",\"result\":\"lost\"}\n", "line 2: \"result\" is not"},
        {good + "\n" + write, "line 2: an empty line"},
        {good + write + longLine, "line 3: longer than 8192 bytes"},
        {good.substr(0, 30), "line 1: the header is no JSON object"}, // a header cut short
    };
    for (const Case& c : cases) {
        Loaded t;
        EXPECT_EQ(t.parse(c.text), 0) << c.text;
        EXPECT_EQ(std::string(t.why).rfind(c.why, 0), 0u) << "got: " << t.why;
        EXPECT_EQ(t.trace.count, 0u);
    }
}

TEST(TraceFormat, ALastLineCutShortEndsTheTraceThere) {
    std::string text = textOf(header(), everyKind());
    std::string cut = text.substr(0, text.size() - 5); // inside the last line
    Loaded t;
    ASSERT_EQ(t.parse(cut), 1) << t.why;
    EXPECT_EQ(t.trace.truncated, 1);
    EXPECT_EQ(t.trace.count, everyKind().size() - 1);

    // A last line that is whole but has lost only its '\n' is kept.
    Loaded whole;
    ASSERT_EQ(whole.parse(text.substr(0, text.size() - 1)), 1) << whole.why;
    EXPECT_EQ(whole.trace.truncated, 0);
    EXPECT_EQ(whole.trace.count, everyKind().size());
}

TEST(TraceFormat, LoadRefusesWhatIsNoRecordingFile) {
    TempDir dir;
    Loaded missing, folder;
    EXPECT_EQ(missing.load(dir.file("absent.jsonl")), 0);
    EXPECT_NE(std::string(missing.why).find("No such file"), std::string::npos) << missing.why;
    EXPECT_EQ(folder.load(dir.path()), 0);
    EXPECT_STREQ(folder.why, "not a regular file");
}

// ------------------------------------------------------------ recorder

struct HotplugLog {
    std::vector<std::pair<std::string, bool>> seen;
    static void take(void* user, const char* path, bool arrived) {
        static_cast<HotplugLog*>(user)->seen.emplace_back(path, arrived);
    }
};

// A simulated device (blank flash) and the commands a short session sends.
class TraceOnSim : public ::testing::Test {
  protected:
    void SetUp() override {
        SimConfig c;
        c.profile = "blank";
        sim = ZK_Sim_create(c);
        ASSERT_NE(sim, nullptr);
        ZK_Sim_plug(sim);
    }
    void TearDown() override {
        ZK_Trace_setRecorder(nullptr);
        ZK_Trace_setHotplugCallback(nullptr, nullptr);
        ZK_Sim_destroy(sim);
    }
    // Opens `path` on a fresh channel (the device's status rule on).
    static CommandChannel* channelOn(const std::string& path) {
        CommandChannel* channel = ZK_Channel_create();
        ZK_Channel_attachPort(channel, ZK_Port_open(path.c_str()));
        channel->deviceVersion = 1046;
        return channel;
    }
    // The commands of the session, with what they gave.
    struct Results {
        uint32_t version = 0;
        int erase = 1, write = 1, read = 1;
        std::vector<uint8_t> page = std::vector<uint8_t>(256, 0);
        bool operator==(const Results&) const = default;
    };
    static Results session(CommandChannel* channel, uint32_t readAt = 0x20000) {
        Results r;
        r.version = ZK_Cmd_getVersion(channel);
        r.erase = ZK_Cmd_erase(channel, 0x20000, 4096);
        std::vector<uint8_t> data = report(0x11, 256);
        r.write = ZK_Flash_write(channel, 0x20000, data.data(), 256, 0, 0);
        r.read = ZK_Flash_read(channel, readAt, r.page.data(), 256, 0);
        return r;
    }
    // Records one session on the simulator into `file`.
    Results record(const std::string& file) {
        char why[ZK_TRACE_WHY_CAPACITY] = "";
        TraceRecorder* recorder = ZK_Trace_createRecorder(file.c_str(), "test", why, sizeof why);
        EXPECT_NE(recorder, nullptr) << why;
        ZK_Trace_setRecorder(recorder);
        CommandChannel* channel = channelOn(ZK_Sim_path(sim));
        Results r = session(channel);
        ZK_Channel_destroy(channel);
        EXPECT_EQ(ZK_Trace_closeRecorder(recorder, why, sizeof why), ZK_TRACE_RECORDED) << why;
        return r;
    }
    SimDevice* sim = nullptr;
    TempDir dir;
};

TEST_F(TraceOnSim, RecorderWritesEachTransferAsItHappens) {
    for (const char* name : {"plain.jsonl", "packed.jsonl.gz"}) {
        std::string file = dir.file(name);
        char why[ZK_TRACE_WHY_CAPACITY] = "";
        TraceRecorder* recorder = ZK_Trace_createRecorder(file.c_str(), "test", why, sizeof why);
        ASSERT_NE(recorder, nullptr) << why;
        ZK_Trace_setRecorder(recorder);
        CommandChannel* channel = channelOn(ZK_Sim_path(sim));
        EXPECT_EQ(ZK_Cmd_getVersion(channel), 1046u);

        // Read while the device is still open and the recorder running, as
        // after a crash: every line so far is in the file.
        Loaded now;
        ASSERT_EQ(now.load(file), 1) << name << ": " << now.why;
        EXPECT_STREQ(now.trace.header.path, ZK_Sim_path(sim).c_str());
        EXPECT_STREQ(now.trace.header.tool, "test");
        EXPECT_STREQ(now.trace.header.client, "TAVO");
        EXPECT_EQ(now.trace.header.vendorId, 0x0416);
        ASSERT_EQ(now.trace.count, 3u) << name; // late-reply check, command, reply
        EXPECT_EQ(now.trace.events[0].op, ZK_TRACE_READ);
        EXPECT_EQ(now.trace.events[0].timeoutMs, 0);
        EXPECT_EQ(now.trace.events[0].result, ZK_HID_ERR_TIMEOUT);
        EXPECT_EQ(now.trace.events[1].op, ZK_TRACE_WRITE);
        EXPECT_EQ(now.trace.events[1].length, ZK_HID_REPORT_SIZE);
        EXPECT_EQ(now.trace.events[1].data[1], ZK_CMD_GET_VERSION);
        EXPECT_EQ(now.trace.events[2].op, ZK_TRACE_READ);
        EXPECT_EQ(now.trace.events[2].result, ZK_HID_OK);
        EXPECT_EQ(now.trace.events[2].length, ZK_HID_REPORT_SIZE);

        ZK_Channel_destroy(channel);
        ASSERT_EQ(ZK_Trace_closeRecorder(recorder, why, sizeof why), ZK_TRACE_RECORDED) << why;
        Loaded done;
        ASSERT_EQ(done.load(file), 1) << done.why;
        EXPECT_EQ(done.trace.truncated, 0);
        ASSERT_EQ(done.trace.count, 4u);
        EXPECT_EQ(done.trace.events[3].op, ZK_TRACE_CLOSE);
        std::vector<uint8_t> bytes = testutil::readFile(file);
        ASSERT_GE(bytes.size(), 2u);
        EXPECT_EQ(bytes[0] == 0x1F && bytes[1] == 0x8B, std::strstr(name, ".gz") != nullptr);
    }
}

TEST_F(TraceOnSim, AnUnplugAndTheOpenAfterItAreRecorded) {
    std::string file = dir.file("unplug.jsonl");
    char why[ZK_TRACE_WHY_CAPACITY] = "";
    TraceRecorder* recorder = ZK_Trace_createRecorder(file.c_str(), "test", why, sizeof why);
    ASSERT_NE(recorder, nullptr);
    ZK_Trace_setRecorder(recorder);
    CommandChannel* channel = channelOn(ZK_Sim_path(sim));
    SimFault fault;
    fault.kind = SIM_FAULT_DISCONNECT;
    fault.afterReports = 0;
    ZK_Sim_injectFault(sim, fault);
    EXPECT_EQ(ZK_Cmd_getVersion(channel), 0u);
    ZK_Channel_destroy(channel);
    ZK_Sim_plug(sim);
    channel = channelOn(ZK_Sim_path(sim));
    EXPECT_EQ(ZK_Cmd_getVersion(channel), 1046u);
    ZK_Channel_destroy(channel);
    ASSERT_EQ(ZK_Trace_closeRecorder(recorder, why, sizeof why), ZK_TRACE_RECORDED);

    Loaded t;
    ASSERT_EQ(t.load(file), 1) << t.why;
    std::vector<std::pair<int, int>> seen;
    for (size_t i = 0; i < t.trace.count; ++i)
        seen.emplace_back(t.trace.events[i].op, t.trace.events[i].result);
    std::vector<std::pair<int, int>> expected = {{ZK_TRACE_READ, ZK_HID_ERR_TIMEOUT},
                                                 {ZK_TRACE_WRITE, ZK_HID_ERR_NO_DEVICE},
                                                 {ZK_TRACE_CLOSE, 0},
                                                 {ZK_TRACE_OPEN, 0},
                                                 {ZK_TRACE_READ, ZK_HID_ERR_TIMEOUT},
                                                 {ZK_TRACE_WRITE, ZK_HID_OK},
                                                 {ZK_TRACE_READ, ZK_HID_OK},
                                                 {ZK_TRACE_CLOSE, 0}};
    EXPECT_EQ(seen, expected);
}

TEST_F(TraceOnSim, AFileThatFailsNeverFailsTheDevice) {
    std::string file = dir.file("small.jsonl");
    char why[ZK_TRACE_WHY_CAPACITY] = "";
    TraceRecorder* recorder = ZK_Trace_createRecorder(file.c_str(), "test", why, sizeof why);
    ASSERT_NE(recorder, nullptr);
    ZK_Trace_setRecorder(recorder);
    // Room for the header and little more: the file system says no after it.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 400;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    CommandChannel* channel = channelOn(ZK_Sim_path(sim));
    Results r = session(channel);
    ZK_Channel_destroy(channel);
    int result = ZK_Trace_closeRecorder(recorder, why, sizeof why);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(r.version, 1046u);
    EXPECT_EQ(r.erase, 0);
    EXPECT_EQ(r.write, 1);
    EXPECT_EQ(r.read, 1);
    EXPECT_EQ(result, ZK_TRACE_FAILED);
    EXPECT_NE(std::string(why).find("File too large"), std::string::npos) << why;
    Loaded t; // what did get there is whole
    ASSERT_EQ(t.load(file), 1) << t.why;
    EXPECT_LE(testutil::readFile(file).size(), 400u);
}

TEST_F(TraceOnSim, ARecorderWithoutDeviceLeavesNoFile) {
    std::string file = dir.file("none.jsonl");
    testutil::writeText(file, "old contents");
    char why[ZK_TRACE_WHY_CAPACITY] = "";
    TraceRecorder* recorder = ZK_Trace_createRecorder(file.c_str(), "test", why, sizeof why);
    ASSERT_NE(recorder, nullptr);
    EXPECT_EQ(ZK_Trace_closeRecorder(recorder, why, sizeof why), ZK_TRACE_NOTHING);
    EXPECT_TRUE(testutil::readFile(file).empty());
    EXPECT_EQ(ZK_Trace_createRecorder(dir.path().c_str(), "test", why, sizeof why), nullptr);
    EXPECT_STREQ(why, "not a regular file");
}

// ------------------------------------------------------------ player

// A player plugged from `file`, closed with the test.
struct Played {
    TracePlayer* player = nullptr;
    char path[ZK_HID_PATH_CAPACITY] = "";
    explicit Played(const std::string& file) {
        char why[ZK_TRACE_WHY_CAPACITY] = "";
        player = ZK_Trace_createPlayer(file.c_str(), why, sizeof why);
        EXPECT_NE(player, nullptr) << why;
        ZK_Trace_plugPlayer(player);
        ZK_Trace_playerPath(player, path);
    }
    explicit Played(Trace* trace) {
        player = ZK_Trace_createPlayerFrom(trace, "made");
        ZK_Trace_plugPlayer(player);
        ZK_Trace_playerPath(player, path);
    }
    ~Played() { ZK_Trace_closePlayer(player); }
    TracePlayerState state() const {
        TracePlayerState s;
        ZK_Trace_playerState(player, &s);
        return s;
    }
};

TEST_F(TraceOnSim, ThePlayerAnswersAsTheRecordedDevice) {
    std::string file = dir.file("session.jsonl.gz");
    Results live = record(file);
    ASSERT_EQ(live.read, 1);
    ZK_Sim_unplug(sim); // only the recording answers now

    Played played(file);
    EXPECT_STREQ(played.path, "replay:session#vid_0416&pid_b500");
    ZK_HidDeviceInfo list[4];
    int n = ZK_Hid_enumerate(0x0416, 0xB500, list, 4);
    ASSERT_GE(n, 1);
    EXPECT_STREQ(list[0].path, played.path);
    EXPECT_STREQ(list[0].backend, "replay");

    CommandChannel* channel = channelOn(played.path);
    Results replayed = session(channel);
    ZK_Channel_destroy(channel);
    EXPECT_EQ(replayed, live);
    TracePlayerState s = played.state();
    EXPECT_EQ(s.differed, 0) << s.problem;
    EXPECT_EQ(s.played, s.total);
}

TEST_F(TraceOnSim, ADifferenceNamesTheReportItsCommandAndTheByte) {
    std::string file = dir.file("session.jsonl");
    record(file);
    Played played(file);
    CommandChannel* channel = channelOn(played.path);
    Results r = session(channel, 0x20100); // the last command reads elsewhere
    EXPECT_EQ(r.read, 0);
    char problem[ZK_TRACE_WHY_CAPACITY] = "";
    ASSERT_EQ(ZK_Trace_channelProblem(channel, problem, sizeof problem), 1);
    // Its command block is report 15: get-version 3, erase 3, write 3 + 4
    // data reports, then the read's late-reply check; line 16 of the file.
    EXPECT_STREQ(problem,
                 "the device's traffic differs from the recording at report 15 (line 16): the "
                 "command block of the read command (0xF2) at 0x20000, 256 bytes: byte 3 is 0x01, "
                 "the recording has 0x00 (sent 01 02 00 00 01 00 00 00 00 00 00 00 ...; recorded "
                 "00 02 00 00 01 00 00 00 00 00 00 00 ...); the tool sent the command block of the "
                 "read command (0xF2) at 0x20100, 256 bytes");
    // The run is over: every later call fails the same way.
    EXPECT_EQ(ZK_Cmd_getVersion(channel), 0u);
    HidPort* port = ZK_Channel_acquirePort(channel);
    uint8_t buffer[ZK_HID_REPORT_SIZE] = {};
    size_t count = 0;
    EXPECT_EQ(ZK_Hid_read(&port->device, buffer, sizeof buffer, 1000, &count), ZK_HID_ERR_REPLAY);
    ZK_Port_releaseRef(port);
    ZK_Channel_destroy(channel);
    EXPECT_EQ(played.state().differed, 1);
}

TEST_F(TraceOnSim, ADifferenceIsSeenThroughARecorderToo) {
    std::string file = dir.file("session.jsonl");
    record(file);
    Played played(file);
    char why[ZK_TRACE_WHY_CAPACITY] = "";
    TraceRecorder* again =
        ZK_Trace_createRecorder(dir.file("again.jsonl").c_str(), "test", why, sizeof why);
    ZK_Trace_setRecorder(again);
    CommandChannel* channel = channelOn(played.path);
    uint8_t page[256];
    EXPECT_EQ(ZK_Flash_read(channel, 0x30000, page, 256, 0), 0); // the recording erases first
    char problem[ZK_TRACE_WHY_CAPACITY] = "";
    EXPECT_EQ(ZK_Trace_channelProblem(channel, problem, sizeof problem), 1);
    EXPECT_NE(std::string(problem).find("at report 2 (line 3): the command block of the "
                                        "get-version command (0xF7): byte 1 is 0xF2"),
              std::string::npos)
        << problem;
    ZK_Channel_destroy(channel);
    EXPECT_EQ(ZK_Trace_closeRecorder(again, why, sizeof why), ZK_TRACE_RECORDED);
}

TEST_F(TraceOnSim, ReadingWhereTheRecordingWritesIsADifference) {
    std::vector<TraceEvent> events = {transfer(ZK_TRACE_WRITE, ZK_HID_OK, report(0))};
    Loaded t;
    ASSERT_EQ(t.parse(textOf(header(), events)), 1);
    Played played(&t.trace);
    ZK_HidDevice device;
    ASSERT_EQ(ZK_Hid_open(played.path, &device), ZK_HID_OK);
    uint8_t buffer[ZK_HID_REPORT_SIZE];
    size_t count = 0;
    EXPECT_EQ(ZK_Hid_read(&device, buffer, sizeof buffer, 1000, &count), ZK_HID_ERR_REPLAY);
    ZK_Hid_close(&device);
    EXPECT_STREQ(played.state().problem, "the device's traffic differs from the recording at "
                                         "report 1 (line 2): the tool read a report where the "
                                         "recording has a report sent");
}

TEST_F(TraceOnSim, AnUnplugOrTheEndOfTheRecordingTakesTheDeviceAway) {
    ZK_Sim_unplug(sim);
    HotplugLog log;
    ZK_Trace_setHotplugCallback(HotplugLog::take, &log);
    // Written, then unplugged; later opened again and written once more,
    // and the recording stops there.
    std::vector<TraceEvent> events = {
        transfer(ZK_TRACE_WRITE, ZK_HID_OK, report(0)),
        transfer(ZK_TRACE_READ, ZK_HID_OK, report(0x40)),
        transfer(ZK_TRACE_WRITE, ZK_HID_ERR_NO_DEVICE, report(1)),
        transfer(ZK_TRACE_READ, ZK_HID_ERR_NO_DEVICE, {}),
        marker(ZK_TRACE_CLOSE),
        marker(ZK_TRACE_OPEN),
        transfer(ZK_TRACE_WRITE, ZK_HID_OK, report(2)),
    };
    Loaded t;
    ASSERT_EQ(t.parse(textOf(header(), events)), 1);
    Played played(&t.trace);
    std::string path = played.path;
    ZK_HidDevice device;
    uint8_t buffer[ZK_HID_REPORT_SIZE];
    size_t count = 0;
    ASSERT_EQ(ZK_Hid_open(path.c_str(), &device), ZK_HID_OK);
    std::vector<uint8_t> r0 = report(0), r1 = report(1), r2 = report(2);
    EXPECT_EQ(ZK_Hid_write(&device, r0.data(), r0.size(), &count), ZK_HID_OK);
    EXPECT_EQ(count, ZK_HID_REPORT_SIZE);
    EXPECT_EQ(ZK_Hid_read(&device, buffer, sizeof buffer, 1000, &count), ZK_HID_OK);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + count), report(0x40));
    EXPECT_EQ(ZK_Hid_write(&device, r1.data(), r1.size(), &count), ZK_HID_ERR_NO_DEVICE);
    EXPECT_EQ(ZK_Hid_enumerate(0x0416, 0xB500, nullptr, 0), 0);
    EXPECT_EQ(ZK_Hid_read(&device, buffer, sizeof buffer, 1000, &count), ZK_HID_ERR_NO_DEVICE);
    EXPECT_EQ(ZK_Hid_read(&device, buffer, sizeof buffer, 1000, &count), ZK_HID_ERR_NO_DEVICE);
    ZK_Hid_close(&device); // the recording opens it again: it comes back
    ASSERT_EQ(ZK_Hid_open(path.c_str(), &device), ZK_HID_OK);
    EXPECT_EQ(ZK_Hid_write(&device, r2.data(), r2.size(), &count), ZK_HID_OK);
    EXPECT_EQ(ZK_Hid_read(&device, buffer, sizeof buffer, 1000, &count), ZK_HID_ERR_NO_DEVICE);
    ZK_Hid_close(&device);
    EXPECT_EQ(ZK_Hid_open(path.c_str(), &device), ZK_HID_ERR_NO_DEVICE);

    TracePlayerState s = played.state();
    EXPECT_EQ(s.differed, 0) << s.problem;
    EXPECT_EQ(s.played, s.total);
    std::vector<std::pair<std::string, bool>> expected = {
        {path, true}, {path, false}, {path, true}, {path, false}};
    EXPECT_EQ(log.seen, expected);
}

} // namespace
