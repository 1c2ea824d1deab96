// korvana-cli update as a careful user meets it: the question on a terminal
// (a pseudo-terminal here) and the refusal without one, the settings kept
// across an update, Ctrl-C during the write, JSON lines, and the command
// line's conventions.
#include "clichild.h"
#include "package/sample.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using testutil::runCli;

constexpr uint32_t kParamSector = 0x19000; // new-502's user-settings sector
constexpr uint32_t kGroup = 0x1E000;       // and its main-setting group

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
    if (at + n > v.size())
        return {};
    return std::vector<uint8_t>(v.begin() + (long)at, v.begin() + (long)(at + n));
}

std::vector<nlohmann::json> jsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line)); // throws on a line that is no JSON
    return lines;
}

class CliSafe : public ::testing::Test {
  protected:
    std::string flashFile() const { return dir.file("flash.bin"); }
    std::string flash() const { return "--simulate=" + flashFile(); }
    std::vector<uint8_t> flashBytes() const { return testutil::readFile(flashFile()); }
    std::string sample() {
        std::string path = dir.file("sample.dzk");
        if (testutil::readFile(path).empty()) {
            EXPECT_EQ(ZK_Sample_build(path.c_str()), 1);
        }
        return path;
    }
    // The flash file as the profile makes it (a read creates it).
    std::vector<uint8_t> freshFlash() {
        std::remove(flashFile().c_str());
        EXPECT_EQ(runCli({flash(), "info"}).exitCode, 0);
        return flashBytes();
    }
    testutil::TempDir dir;
};

TEST_F(CliSafe, RefusesWithoutTerminalOrYesBeforeTouchingTheDevice) {
    auto r = runCli({flash(), "update", sample()});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "not asking without a terminal; pass --yes\n");
    EXPECT_TRUE(testutil::readFile(flashFile()).empty()) << "the device was opened";
    // The package is checked first: a file that is none says so, still exit 2.
    testutil::writeText(dir.file("text.dzk"), "not a package");
    r = runCli({flash(), "update", dir.file("text.dzk")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("Open update file failed!\ncause: "), std::string::npos) << r.err;
}

TEST_F(CliSafe, QuestionOnTerminalShowsWhatHappensAndNoWritesNothing) {
    auto before = freshFlash();
    {
        testutil::CliChild child;
        child.startOnTerminal({flash(), "update", sample()});
        std::string screen;
        ASSERT_TRUE(testutil::CliChild::readUntil(child.master(), screen, "[y/N] ")) << screen;
        // Each region with the device's and the package's dates; the voice
        // data of the sample is older than the profile's.
        for (const char* row :
             {"gps          0x04F9000     3.0 MiB  2024-05-20  2024-06-15",
              "voice        0x00A1000     1.2 MiB  2024-03-15  2024-03-01    * older",
              "radar mute   0x01E1000    64.0 KiB  2024-01-10  2024-05-20",
              "program      0x0009000", "boot         0x0000000"})
            EXPECT_NE(screen.find(row), std::string::npos) << row << "\n" << screen;
        EXPECT_NE(screen.find("user settings (radar bands, time zone, screens, units) will be "
                              "reset"),
                  std::string::npos)
            << screen;
        EXPECT_NE(screen.find("Expected time: "), std::string::npos) << screen;
        EXPECT_NE(screen.find("ms per 64-byte report"), std::string::npos) << screen;
        ASSERT_EQ(write(child.master(), "n\n", 2), 2);
        testutil::CliChild::readUntil(child.master(), screen, "Nothing was written.");
        EXPECT_EQ(child.wait(), 1);
        EXPECT_NE(screen.find("Nothing was written."), std::string::npos) << screen;
    }
    EXPECT_EQ(flashBytes(), before);
    {
        // Ctrl-C at the question: nothing was written, 130.
        testutil::CliChild child;
        child.startOnTerminal({flash(), "update", sample()});
        std::string screen;
        ASSERT_TRUE(testutil::CliChild::readUntil(child.master(), screen, "[y/N] ")) << screen;
        ASSERT_EQ(write(child.master(), "\x03", 1), 1);
        testutil::CliChild::readAll(child.master(), screen);
        EXPECT_EQ(child.wait(), 130) << screen;
        EXPECT_NE(screen.find("Interrupted; nothing was written to the device."), std::string::npos)
            << screen;
    }
    EXPECT_EQ(flashBytes(), before);

    // Yes: the bar is drawn in place, with bytes, time left and the region.
    testutil::CliChild child;
    child.startOnTerminal({flash(), "update", sample()});
    std::string screen;
    ASSERT_TRUE(testutil::CliChild::readUntil(child.master(), screen, "[y/N] ")) << screen;
    ASSERT_EQ(write(child.master(), "y\n", 2), 2);
    EXPECT_TRUE(testutil::CliChild::readUntil(child.master(), screen, "Update Successfully!"))
        << screen;
    EXPECT_EQ(child.wait(), 0);
    EXPECT_NE(screen.find("\r[##"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" / 4.4 MiB"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" left  gps"), std::string::npos) << screen;
    EXPECT_NE(screen.find("100.00%"), std::string::npos) << screen;
    EXPECT_NE(flashBytes(), before);
}

TEST_F(CliSafe, SettingsSurviveAnUpdate) {
    auto before = freshFlash();
    auto settings = slice(before, kParamSector, 256);
    auto server = slice(before, kGroup + 256, 256);
    std::string kept = dir.file("kept.settings");

    // save, update (which resets them), restore.
    auto r = runCli({flash(), "settings", "save", kept});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(testutil::readFile(kept).size(), 480u);
    ASSERT_EQ(runCli({flash(), "update", "--yes", sample()}).exitCode, 0);
    EXPECT_EQ(slice(flashBytes(), kParamSector, 256), std::vector<uint8_t>(256, 0xFF));
    r = runCli({flash(), "settings", "restore", kept});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Configuration success!\n");
    auto after = flashBytes();
    EXPECT_EQ(slice(after, kParamSector, 256), settings);
    EXPECT_EQ(slice(after, kGroup + 256, 182), slice(server, 0, 182)) << "the mobile-data record";

    // In one go: update --save-settings.
    before = freshFlash();
    r = runCli(
        {flash(), "update", "--yes", "--save-settings", dir.file("again.settings"), sample()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("The settings were restored from "), std::string::npos) << r.err;
    EXPECT_EQ(slice(flashBytes(), kParamSector, 256), slice(before, kParamSector, 256));
    EXPECT_EQ(testutil::readFile(dir.file("again.settings")), testutil::readFile(kept));
}

TEST_F(CliSafe, SettingsGoOnlyOntoTheirBoardAndFromAnIntactFile) {
    freshFlash();
    std::string kept = dir.file("kept.settings");
    ASSERT_EQ(runCli({flash(), "settings", "save", kept}).exitCode, 0);

    std::string other = "--simulate=" + dir.file("legacy.bin");
    ASSERT_EQ(runCli({other, "--sim-profile", "new-legacy", "info"}).exitCode, 0);
    auto legacy = testutil::readFile(dir.file("legacy.bin"));
    auto r = runCli({other, "--sim-profile", "new-legacy", "settings", "restore", kept});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("saved from a board GHW7 device; this device is board TQMB"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(testutil::readFile(dir.file("legacy.bin")), legacy);

    // A damaged or cut file is refused before the device is opened.
    auto bytes = testutil::readFile(kept);
    auto before = flashBytes();
    struct Case {
        std::vector<uint8_t> bytes;
        const char* why;
    } cases[] = {
        {std::vector<uint8_t>(bytes.begin(), bytes.begin() + 300), "cut short"},
        {[&] {
             auto b = bytes;
             b[100] ^= 1;
             return b;
         }(),
         "damaged"},
        {std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}, "not a settings file"},
    };
    for (const Case& c : cases) {
        testutil::writeFile(dir.file("bad.settings"), c.bytes);
        r = runCli(
            {flash(), "--sim-fault", "no-reply", "settings", "restore", dir.file("bad.settings")});
        EXPECT_EQ(r.exitCode, 2) << c.why;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    }
    EXPECT_EQ(flashBytes(), before);

    // A device that cannot keep the record's write back reports it: nothing is success.
    r = runCli({flash(), "--sim-fault", "status:0xF3", "settings", "restore", kept});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("The settings were not restored"), std::string::npos) << r.err;
}

// Ctrl-C twice during the GPS write: the first only warns, the second stops
// the run after the command under way. The flash then holds whole writes: the
// GPS region as the package has it, the voice region as before.
TEST_F(CliSafe, SecondInterruptStopsBetweenCommands) {
    std::string cleanFile = dir.file("clean.bin");
    ASSERT_EQ(runCli({"--simulate=" + cleanFile, "update", "--yes", sample()}).exitCode, 0);
    auto clean = testutil::readFile(cleanFile);
    auto info = nlohmann::json::parse(runCli({"--simulate=" + cleanFile, "info", "--json"}).out);
    uint32_t gpsAt = info["regions"]["gps"]["address"], gpsSize = info["regions"]["gps"]["size"];
    uint32_t voiceAt = info["regions"]["voice"]["address"],
             voiceSize = info["regions"]["voice"]["size"];
    // Two presses of Ctrl-C; or one SIGTERM (or the terminal's SIGHUP), which
    // stops at once the same way.
    for (bool terminate : {false, true}) {
        SCOPED_TRACE(terminate ? "SIGTERM" : "SIGINT twice");
        auto before = freshFlash();
        testutil::CliChild child;
        child.startOnPipes({flash(), "update", "--yes", "--json", sample()}, true);
        // The first progress line: the write has begun. Reading stops here,
        // so the run soon waits in its output, inside the GPS write.
        std::string out, err;
        ASSERT_TRUE(testutil::CliChild::readUntil(child.out(), out, "\"type\":\"progress\""))
            << out;
        if (!terminate) {
            kill(child.pid(), SIGINT);
            ASSERT_TRUE(testutil::CliChild::readUntil(child.err(), err, "Press Ctrl-C again"))
                << err;
            EXPECT_NE(err.find("leaves the device needing a new update"), std::string::npos) << err;
        }
        kill(child.pid(), terminate ? SIGTERM : SIGINT);
        ASSERT_TRUE(
            testutil::CliChild::readUntil(child.err(), err, "Stopping after the current command"))
            << err;
        testutil::CliChild::readAll(child.out(), out);
        testutil::CliChild::readAll(child.err(), err);
        EXPECT_EQ(child.wait(), 130) << err;

        auto lines = jsonLines(out);
        ASSERT_FALSE(lines.empty());
        const nlohmann::json& result = lines.back();
        EXPECT_EQ(result["type"], "result");
        EXPECT_EQ(result["success"], false);
        EXPECT_EQ(result["text"], "Update Failed!  -4"); // the voice write was not sent
        EXPECT_EQ(result["cause"], "the run was stopped before the voice write");
        EXPECT_EQ(result["exitCode"], 130);

        auto after = flashBytes();
        EXPECT_EQ(slice(after, gpsAt, gpsSize), slice(clean, gpsAt, gpsSize));
        EXPECT_EQ(slice(after, voiceAt, voiceSize), slice(before, voiceAt, voiceSize));
        EXPECT_EQ(slice(after, 0, 0x1000), slice(before, 0, 0x1000)) << "no boot write";
    }
}

TEST_F(CliSafe, JsonLinesParseAndEndWithTheResult) {
    auto r = runCli({flash(), "update", "--yes", "--json", sample()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto lines = jsonLines(r.out);
    ASSERT_GE(lines.size(), 10u);
    double last = -1;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["schema"], 1);
        if (lines[i]["type"] != "progress")
            continue;
        EXPECT_GE(lines[i]["percent"].get<double>(), last);
        last = lines[i]["percent"];
        EXPECT_LE(lines[i]["bytesDone"], lines[i]["bytesTotal"]);
    }
    EXPECT_EQ(last, 100.0);
    EXPECT_EQ(lines.back(), nlohmann::json::parse(R"({"schema":1,"type":"result","success":true,
        "text":"Update Successfully!","code":0,"cause":null,"exitCode":0})"));

    // A failure ends the same way, with the workflow's text, code and cause.
    r = runCli({flash(), "--sim-fault", "status:0xF3:1", "update", "--yes", "--json", sample()});
    EXPECT_EQ(r.exitCode, 1);
    lines = jsonLines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["text"], "Update Failed!  -7");
    EXPECT_EQ(lines.back()["code"], -7);
    EXPECT_EQ(lines.back()["cause"], "the device refused the command (status 0xEE) during the gps "
                                     "write");

    // So does a run that never reached a device.
    r = runCli({"--device", "sim:absent#vid_0416&pid_b500", "update", "--yes", "--json", sample()});
    EXPECT_EQ(r.exitCode, 1);
    lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["text"], "   No hardware connected!");
    EXPECT_EQ(lines[0]["success"], false);
}

TEST_F(CliSafe, Conventions) {
    // -v: the log on stderr, stdout only the result; -q: nothing but the result.
    auto r = runCli({flash(), "-v", "update", "--yes", sample()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Update Successfully!\n");
    EXPECT_NE(r.err.find("write gps data[0x"), std::string::npos);
    r = runCli({flash(), "-q", "update", "--yes", sample()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Update Successfully!\n");
    EXPECT_EQ(r.err, "");

    struct Usage {
        std::vector<std::string> args;
        const char* text;
    } usage[] = {
        {{"updat", "x.dzk"}, "unknown command 'updat'; did you mean 'update'?"},
        {{"settings", "restor", "x"},
         "unknown command 'settings restor'; did you mean "
         "'settings restore'?"},
        {{"frobnicate"}, "unknown command 'frobnicate'\n"},
        {{"--sim-profile", "new-legacy", "info"}, "--sim-profile: needs --simulate"},
        {{"--sim-flash-size", "16M", "info"}, "--sim-flash-size: needs --simulate"},
        {{"--simulate", "--sim-profile", "old", "info"},
         "unknown profile 'old'; the profiles are: new-502, new-legacy, no-main-setting, "
         "refused-client, blank"},
        {{"--simulate", "--sim-flash-size", "1000", "info"}, "a multiple of 4096 bytes"},
        {{"--simulate", "--sim-flash-size", "512M", "info"}, "at most 256M"},
    };
    for (const Usage& u : usage) {
        r = runCli(u.args);
        EXPECT_EQ(r.exitCode, 2) << u.text;
        EXPECT_NE(r.err.find(u.text), std::string::npos) << r.err;
    }

    // A device that does not answer fails every device command.
    for (const char* command : {"info", "settings"}) {
        std::vector<std::string> args{"--simulate", "--sim-fault", "no-reply", command};
        if (std::string(command) == "settings") {
            args.push_back("save");
            args.push_back(dir.file("s.settings"));
        }
        EXPECT_EQ(runCli(args).exitCode, 1) << command;
    }
    EXPECT_TRUE(testutil::readFile(dir.file("s.settings")).empty());

    // devices --json: listing worked, so 0, even with nothing found.
    testutil::TempDir empty; // a system with no removable disk and nothing mounted
    std::filesystem::create_directories(empty.file("sys/block"));
    std::filesystem::create_directories(empty.file("proc/self"));
    testutil::writeText(empty.file("proc/self/mountinfo"), "");
    r = runCli({"devices", "--json", "--sys-root", empty.path()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["schema"], 1);
    EXPECT_TRUE(j["hid"].is_array());

    // package info: each province with the index --provinces takes, and an
    // English name beside the Chinese one.
    r = runCli({"package", "info", sample()});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("   0  北京"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Beijing"), std::string::npos);
    r = runCli({"package", "info", "--json", sample()});
    j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["schema"], 1);
    EXPECT_EQ(j["province"]["entries"][0]["index"], 0);
    EXPECT_EQ(j["province"]["entries"][0]["name"], "北京");
}

} // namespace
