// The history file: its lines and their parser, the damaged lines a reader
// skips, the trim to the newest entries, and two writers at once.
#include "appcore/history.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

HistoryEntry entry(const std::string& action, const std::string& file) {
    HistoryEntry e;
    e.time = "2026-05-01T14:03:07+02:00";
    e.program = "korvana-cli";
    e.action = action;
    e.file = file;
    e.result = {true, "Update Successfully!", 0, ""};
    e.durationMs = 1234;
    return e;
}

std::vector<std::string> lines(const std::string& path) {
    auto bytes = testutil::readFile(path);
    std::vector<std::string> out;
    std::string line;
    for (uint8_t b : bytes) {
        if (b == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += (char)b;
        }
    }
    if (!line.empty())
        out.push_back(line);
    return out;
}

TEST(History, LineRoundTrip) {
    HistoryEntry e = entry("update", "");
    e.device = {true,    "sim:korvana0#vid_0416&pid_b500", "GHW7", "TAVO GPS Warner GHW7", 1046,
                0x800000};
    e.package = {true,
                 "/tmp/sample.dzk",
                 "TAVO sample",
                 8501196,
                 std::string(64, 'a'),
                 {{"gps3", "2024-07-01T08:30:00"}, {"voice", "2024-06-01T00:00:00"}}};
    e.result = {false, "Update Failed!  -7", -7, "the device did not answer within 1000 ms"};
    std::string line = ZK_History_line(e);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.rfind("{\"schema\":1,", 0), 0u) << line;
    HistoryEntry back;
    std::string why;
    ASSERT_TRUE(ZK_History_parseLine(line, &back, &why)) << why;
    EXPECT_EQ(back.time, e.time);
    EXPECT_EQ(back.action, "update");
    EXPECT_EQ(back.device.board, "GHW7");
    EXPECT_EQ(back.device.flashSize, 0x800000u);
    EXPECT_EQ(back.package.sha256, e.package.sha256);
    ASSERT_EQ(back.package.dates.size(), 2u);
    EXPECT_EQ(back.package.dates[0].region, "gps3");
    EXPECT_EQ(back.result.code, -7);
    EXPECT_EQ(back.result.cause, e.result.cause);
    EXPECT_FALSE(back.result.success);
    EXPECT_EQ(back.durationMs, 1234u);
    EXPECT_EQ(ZK_History_line(back), line);
}

TEST(History, BytesThatAreNotUtf8NeverBreakTheLine) {
    HistoryEntry e = entry("update", "/tmp/\xB9\xE3\xB6\xAB\xff.dzk");
    HistoryEntry back;
    std::string why;
    ASSERT_TRUE(ZK_History_parseLine(ZK_History_line(e), &back, &why)) << why;
    EXPECT_NE(back.file.find("\\xFF"), std::string::npos) << back.file;
}

TEST(History, RefusesLinesThatAreNoEntry) {
    const char* bad[] = {
        "{\"schema\":1,\"time\":\"2026-05-01T14:03:07+02:00\",\"action\":\"upd", // cut short
        "[1,2,3]",
        "{\"schema\":2,\"time\":\"t\",\"action\":\"update\"}",
        "{\"schema\":\"1\",\"time\":\"t\",\"action\":\"update\"}",
        "{\"schema\":1,\"action\":\"update\"}",
        "{\"schema\":1,\"time\":7,\"action\":\"update\"}",
        "not json at all",
    };
    for (const char* line : bad) {
        HistoryEntry out;
        std::string why;
        EXPECT_FALSE(ZK_History_parseLine(line, &out, &why)) << line;
        EXPECT_FALSE(why.empty());
    }
    // Fields of the wrong kind are left empty, not fatal.
    HistoryEntry out;
    std::string why;
    EXPECT_TRUE(ZK_History_parseLine("{\"schema\":1,\"time\":\"t\",\"action\":\"verify\","
                                     "\"device\":7,\"result\":{\"success\":\"yes\"}}",
                                     &out, &why))
        << why;
    EXPECT_FALSE(out.device.present);
    EXPECT_FALSE(out.result.success);
}

TEST(History, AppendMakesAPrivateFolderAndReadsBack) {
    testutil::TempDir dir;
    std::string path = dir.file("state/korvana/history.jsonl");
    std::string why;
    ASSERT_TRUE(ZK_History_append(entry("backup", "/a"), &why, path)) << why;
    ASSERT_TRUE(ZK_History_append(entry("restore", "/b"), &why, path)) << why;
    struct stat st;
    ASSERT_EQ(stat(dir.file("state/korvana").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    HistoryRead read;
    ASSERT_TRUE(ZK_History_read(&read, &why, path)) << why;
    ASSERT_EQ(read.entries.size(), 2u);
    EXPECT_EQ(read.entries[0].action, "backup");
    EXPECT_EQ(read.entries[1].file, "/b");
    EXPECT_TRUE(read.warnings.empty());
    // No file yet is an empty history, not a failure.
    ASSERT_TRUE(ZK_History_read(&read, &why, dir.file("none/history.jsonl")));
    EXPECT_TRUE(read.entries.empty());
}

// A line cut short (a full disk, a crash) is skipped with a warning, and the
// next line starts on a line of its own rather than being glued to it.
TEST(History, SurvivesATruncatedLastLine) {
    testutil::TempDir dir;
    std::string path = dir.file("history.jsonl");
    std::string why;
    ASSERT_TRUE(ZK_History_append(entry("update", "/1"), &why, path));
    ASSERT_TRUE(ZK_History_append(entry("verify", "/2"), &why, path));
    auto bytes = testutil::readFile(path);
    bytes.resize(bytes.size() - 40); // the second line loses its end and its newline
    testutil::writeFile(path, bytes);

    HistoryRead read;
    ASSERT_TRUE(ZK_History_read(&read, &why, path));
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].file, "/1");
    ASSERT_EQ(read.warnings.size(), 1u);
    EXPECT_NE(read.warnings[0].find("line 2 is damaged"), std::string::npos) << read.warnings[0];

    ASSERT_TRUE(ZK_History_append(entry("backup", "/3"), &why, path));
    ASSERT_TRUE(ZK_History_read(&read, &why, path));
    ASSERT_EQ(read.entries.size(), 2u);
    EXPECT_EQ(read.entries[1].file, "/3");
    EXPECT_EQ(read.warnings.size(), 1u);
}

TEST(History, KeepsTheNewestThousand) {
    testutil::TempDir dir;
    std::string path = dir.file("history.jsonl");
    std::string text;
    for (int i = 0; i < 1005; ++i)
        text += ZK_History_line(entry("update", "/old-" + std::to_string(i))) + "\n";
    testutil::writeText(path, text);
    std::string why;
    ASSERT_TRUE(ZK_History_append(entry("backup", "/new"), &why, path)) << why;
    HistoryRead read;
    ASSERT_TRUE(ZK_History_read(&read, &why, path));
    ASSERT_EQ(read.entries.size(), ZK_HISTORY_KEEP);
    EXPECT_EQ(read.entries.front().file, "/old-6");
    EXPECT_EQ(read.entries.back().file, "/new");
    EXPECT_EQ(lines(path).size(), ZK_HISTORY_KEEP);
}

// Two programs append while the file is at its limit, so that every append
// trims: no line is lost or mixed with another, and each writer's lines
// keep their order.
TEST(History, TwoWritersAtTheLimitLoseNothing) {
    testutil::TempDir dir;
    std::string path = dir.file("history.jsonl");
    std::string text;
    for (int i = 0; i < 990; ++i)
        text += ZK_History_line(entry("update", "/old-" + std::to_string(i))) + "\n";
    testutil::writeText(path, text);
    constexpr int kEach = 100;
    std::vector<pid_t> children;
    for (const char* name : {"a", "b"}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            for (int i = 0; i < kEach; ++i)
                ok = ZK_History_append(
                         entry("verify", std::string("/") + name + "-" + std::to_string(i)),
                         nullptr, path) &&
                     ok;
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    HistoryRead read;
    std::string why;
    ASSERT_TRUE(ZK_History_read(&read, &why, path)) << why;
    EXPECT_TRUE(read.warnings.empty()) << read.warnings.front();
    ASSERT_EQ(read.entries.size(), ZK_HISTORY_KEEP);
    int next[2] = {0, 0};
    for (const HistoryEntry& e : read.entries) {
        if (e.action != "verify")
            continue;
        int writer = e.file[1] == 'a' ? 0 : 1;
        EXPECT_EQ(e.file.substr(3), std::to_string(next[writer])) << e.file;
        ++next[writer];
    }
    EXPECT_EQ(next[0], kEach);
    EXPECT_EQ(next[1], kEach);
}

// What both programs use: a step shares its run's time and device, each
// entry is appended once, a relative file is made absolute.
TEST(History, RecordsOfARunAndItsSteps) {
    testutil::TempDir dir;
    std::string path = dir.file("history.jsonl");
    HistoryRecord update("korvana", ZK_HISTORY_UPDATE);
    update.package(dir.file("missing.dzk"), nullptr);
    HistoryRecord verify = update.step(ZK_HISTORY_VERIFY, true);
    HistoryRecord backup = update.step(ZK_HISTORY_BACKUP, false);
    backup.file("relative.backup");
    std::string why;
    ASSERT_TRUE(backup.finish({true, "written", 0, ""}, 5, &why, path)) << why;
    ASSERT_TRUE(update.finish({true, "Update Successfully!", 0, ""}, -1, &why, path)) << why;
    ASSERT_TRUE(update.finish({false, "again", 1, ""}, -1, &why, path)); // once only
    ASSERT_TRUE(verify.finish({false, "differs", 1, "gps differs"}, 7, &why, path)) << why;
    HistoryRead read;
    ASSERT_TRUE(ZK_History_read(&read, &why, path));
    ASSERT_EQ(read.entries.size(), 3u);
    EXPECT_EQ(read.entries[0].action, "backup");
    EXPECT_EQ(read.entries[0].file.front(), '/');
    EXPECT_FALSE(read.entries[0].package.present);
    EXPECT_EQ(read.entries[0].durationMs, 5u);
    EXPECT_EQ(read.entries[1].result.text, "Update Successfully!");
    EXPECT_EQ(read.entries[2].program, "korvana");
    EXPECT_EQ(read.entries[2].time, read.entries[1].time);
    EXPECT_TRUE(read.entries[2].package.present);
    EXPECT_TRUE(read.entries[2].package.sha256.empty()); // the file cannot be read
}

// $XDG_STATE_HOME when it is absolute, else the home's .local/state.
TEST(History, PathFollowsXdgStateHome) {
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    const std::string savedState = state ? state : "", savedHome = home ? home : "";
    setenv("HOME", "/home/someone", 1);
    setenv("XDG_STATE_HOME", "/var/state", 1);
    EXPECT_EQ(ZK_History_path(), "/var/state/korvana/history.jsonl");
    setenv("XDG_STATE_HOME", "relative/state",
           1); // not absolute: ignored, as the XDG base directories ask
    EXPECT_EQ(ZK_History_path(), "/home/someone/.local/state/korvana/history.jsonl");
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(ZK_History_path(), "/home/someone/.local/state/korvana/history.jsonl");
    setenv("HOME", savedHome.c_str(), 1);
    if (savedState.empty())
        unsetenv("XDG_STATE_HOME");
    else
        setenv("XDG_STATE_HOME", savedState.c_str(), 1);
}

TEST(History, NowIsIsoLocalTimeWithOffset) {
    std::string now = ZK_History_now();
    ASSERT_EQ(now.size(), 25u) << now;
    EXPECT_EQ(now[10], 'T');
    EXPECT_TRUE(now[19] == '+' || now[19] == '-') << now;
    EXPECT_EQ(now[22], ':');
}

} // namespace
