// korvana-cli verify, backup, restore and history against the simulator,
// its flash kept in a file that the tests read and damage between runs.
#include "appcore/digest.h"
#include "device/setting.h"
#include "package/sample.h"
#include "testpackages.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testutil::runCli;

uint32_t u32(const std::vector<uint8_t>& v, size_t at) {
    return (uint32_t)v[at] | (uint32_t)v[at + 1] << 8 | (uint32_t)v[at + 2] << 16 |
           (uint32_t)v[at + 3] << 24;
}

std::vector<nlohmann::json> jsonLines(const std::string& text) {
    std::vector<nlohmann::json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(nlohmann::json::parse(line));
    return out;
}

class CliTrust : public ::testing::Test {
  protected:
    std::string flashFile() const { return dir.file("flash.bin"); }
    std::string flash() const { return "--simulate=" + flashFile(); }
    std::vector<uint8_t> flashBytes() const { return testutil::readFile(flashFile()); }
    void flipFlashByte(uint32_t address) {
        auto f = flashBytes();
        ASSERT_LT(address, f.size());
        f[address] ^= 0x5A;
        testutil::writeFile(flashFile(), f);
    }
    std::string sample() {
        std::string path = dir.file("sample.dzk");
        if (testutil::readFile(path).empty()) {
            EXPECT_EQ(ZK_Sample_build(path.c_str()), 1);
        }
        return path;
    }
    // Where the device's main setting (502 layout) puts the GPS data.
    uint32_t gpsAddress() const { return u32(flashBytes(), 0x1E000 + 4 + 95); }
    testutil::TempDir dir;
};

// The case: after an update the device holds what the package
// writes; one byte changed in the GPS region is found there, and only there.
TEST_F(CliTrust, VerifyAfterAnUpdateAndAfterOneChangedByte) {
    ASSERT_EQ(runCli({flash(), "update", "--yes", sample()}).exitCode, 0);
    auto ok = runCli({flash(), "verify", sample()});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_NE(ok.out.find("The device holds what"), std::string::npos) << ok.out;
    for (const char* region : {"gps", "voice", "app flag", "program", "boot"})
        EXPECT_NE(ok.out.find(std::string("  ") + region), std::string::npos) << region;

    const uint32_t changed = gpsAddress() + 0x1234;
    flipFlashByte(changed);
    auto bad = runCli({flash(), "verify", sample()});
    EXPECT_EQ(bad.exitCode, 1);
    char row[64];
    std::snprintf(row, sizeof row, "differs at 0x%07X: 1 byte", changed);
    size_t gpsRow = bad.out.find("  gps ");
    ASSERT_NE(gpsRow, std::string::npos) << bad.out;
    EXPECT_EQ(bad.out.find(row), bad.out.find(row, gpsRow)) << bad.out;
    EXPECT_NE(bad.out.find(row), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("1 of 7 regions differ"), std::string::npos) << bad.out;

    auto json = runCli({flash(), "verify", "--json", sample()});
    EXPECT_EQ(json.exitCode, 1);
    auto j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["equal"], false);
    EXPECT_EQ(j["result"], "differs");
    ASSERT_EQ(j["regions"][0]["region"], "gps");
    EXPECT_EQ(j["regions"][0]["firstDifference"], changed);
    EXPECT_EQ(j["regions"][0]["differingBytes"], 1);
    EXPECT_EQ(j["regions"][1]["equal"], true);
}

// Verify plans as the update does: the province package needs the provinces
// that were written, as the update did.
TEST_F(CliTrust, VerifyOfAProvincePackageNeedsItsProvinces) {
    std::string path = testutil::provincePackage(dir.file("provinces.dzk"));
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(runCli({flash(), "update", "--yes", "--provinces", "0,27", path}).exitCode, 0);
    auto without = runCli({flash(), "verify", path});
    EXPECT_EQ(without.exitCode, 2);
    EXPECT_NE(without.err.find("--provinces"), std::string::npos) << without.err;
    EXPECT_EQ(runCli({flash(), "verify", "--provinces", "0,27", path}).exitCode, 0);
    EXPECT_EQ(runCli({flash(), "verify", "--provinces", "0,26", path}).exitCode, 1);
}

// A device that stores a write wrongly yet answers success: only the
// read-back notices, and then the update fails.
TEST_F(CliTrust, UpdateVerifyFailsWhenTheDeviceCorruptsAWrite) {
    // The check writes the main setting first; the next write is the GPS data.
    const std::string corrupt = "corrupt-write:0xF3:1";
    auto unnoticed = runCli({flash(), "--sim-fault", corrupt, "update", "--yes", sample()});
    EXPECT_EQ(unnoticed.exitCode, 0) << unnoticed.err;

    auto r = runCli({flash(), "--sim-fault", corrupt, "update", "--yes", "--verify", sample()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Update Failed!\ncause: the device does not hold what was written: gps "
                         "differs at"),
              std::string::npos)
        << r.err;

    auto json = runCli(
        {flash(), "--sim-fault", corrupt, "update", "--yes", "--verify", "--json", sample()});
    EXPECT_EQ(json.exitCode, 1);
    auto lines = jsonLines(json.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["type"], "result");
    EXPECT_EQ(lines.back()["success"], false);
    EXPECT_EQ(lines.back()["verified"], false);

    auto clean = runCli({flash(), "update", "--yes", "--verify", sample()});
    EXPECT_EQ(clean.exitCode, 0) << clean.err;
    EXPECT_NE(clean.err.find("Read back: every region written holds what was sent."),
              std::string::npos);

    // A fixed-layout board (TQMB) keeps no main setting, and the update erases
    // its settings record: afterwards it names no board, so only the update's
    // own read-back knows what went where.
    std::string legacy = "--simulate=" + dir.file("legacy.bin");
    auto fixed =
        runCli({legacy, "--sim-profile", "new-legacy", "update", "--yes", "--verify", sample()});
    EXPECT_EQ(fixed.exitCode, 0) << fixed.err;
    EXPECT_NE(fixed.err.find("Read back: every region"), std::string::npos) << fixed.err;
    auto later = runCli({legacy, "--sim-profile", "new-legacy", "verify", sample()});
    EXPECT_EQ(later.exitCode, 1);
    EXPECT_NE(later.err.find("the device names no board"), std::string::npos) << later.err;
}

// The case: backup, damage the flash, restore: the flash is the
// backup's image again, byte for byte.
TEST_F(CliTrust, BackupThenDamageThenRestore) {
    ASSERT_EQ(runCli({flash(), "update", "--yes", sample()}).exitCode, 0);
    std::string backup = dir.file("device.backup");
    auto b = runCli({flash(), "backup", backup});
    ASSERT_EQ(b.exitCode, 0) << b.err;
    EXPECT_NE(b.err.find("expected time"), std::string::npos) << b.err;
    auto file = testutil::readFile(backup);
    ASSERT_EQ(file.size(), 512u + 0x800000u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "KORVBKUP");
    EXPECT_EQ(std::string(file.begin() + 16, file.begin() + 20), "GHW7");
    EXPECT_EQ(u32(file, 24), 0x800000u);
    EXPECT_EQ(u32(file, 28), 1u);
    std::vector<uint8_t> image(file.begin() + 512, file.end());
    EXPECT_EQ(image, flashBytes());
    uint8_t digest[ZK_SHA256_BYTES];
    ASSERT_TRUE(ZK_Digest_sha256(image.data(), image.size(), digest));
    EXPECT_EQ(std::memcmp(digest, file.data() + 48, sizeof digest), 0);
    EXPECT_NE(b.out.find(ZK_Digest_hex(digest, sizeof digest)), std::string::npos);

    for (uint32_t at : {0x100u, 0x9010u, gpsAddress() + 7, 0x7FFFFFu})
        flipFlashByte(at);
    ASSERT_NE(flashBytes(), image);
    auto r = runCli({flash(), "restore", "--yes", backup});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "The backup was restored: the flash reads back as the image.\n");
    EXPECT_EQ(flashBytes(), image);
    EXPECT_EQ(runCli({flash(), "verify", sample()}).exitCode, 0);

    // A damaged main setting leaves the device without the board it had: only
    // the user can say it is the same device.
    flipFlashByte(0x1E010);
    auto refused = runCli({flash(), "restore", "--yes", backup});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("give --other-board"), std::string::npos) << refused.err;
    auto forced = runCli({flash(), "restore", "--yes", "--other-board", backup});
    ASSERT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_EQ(flashBytes(), image);
}

// Another board, another flash size: refused with both named, exit 2, and the
// flash file exactly as it was (the unit tests check that not one command is
// sent).
TEST_F(CliTrust, RestoreRefusesAnotherBoardAndAnotherFlashSize) {
    std::string backup = dir.file("ghw7.backup");
    ASSERT_EQ(runCli({flash(), "backup", backup}).exitCode, 0);
    struct Case {
        std::vector<std::string> device;
        const char* thisDevice;
    } cases[] = {
        {{"--sim-profile", "new-legacy"},
         "this device is board TQMB, 8 MiB of flash, legacy layout"},
        {{"--sim-flash-size", "16M"}, "this device is board GHW7, 16 MiB of flash, 502 layout"},
    };
    for (const Case& c : cases) {
        std::string other = dir.file("other.bin");
        std::remove(other.c_str());
        std::vector<std::string> args{"--simulate=" + other};
        args.insert(args.end(), c.device.begin(), c.device.end());
        std::vector<std::string> info = args;
        info.push_back("info");
        ASSERT_EQ(runCli(info).exitCode, 0);
        auto before = testutil::readFile(other);
        args.insert(args.end(), {"restore", "--yes", backup});
        auto r = runCli(args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("taken from a device of board GHW7, 8 MiB of flash, 502 layout"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.thisDevice), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Nothing was written."), std::string::npos);
        EXPECT_EQ(testutil::readFile(other), before);
    }
    // Another flash size is never overridden.
    std::string other = dir.file("other.bin");
    auto r = runCli({"--simulate=" + other, "--sim-flash-size", "16M", "restore", "--yes",
                     "--other-board", backup});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err.find("give --other-board"), std::string::npos) << r.err;
}

// A backup that is not whole or not intact reaches no device.
TEST_F(CliTrust, DamagedBackupsWriteNothing) {
    std::string backup = dir.file("device.backup");
    ASSERT_EQ(runCli({flash(), "backup", backup}).exitCode, 0);
    const auto good = testutil::readFile(backup);
    struct Case {
        const char* what;
        size_t flip; // SIZE_MAX: cut the last byte instead
        const char* why;
    } cases[] = {
        {"header", 20, "header is damaged"},
        {"image", 512 + 0x400000, "SHA-256"},
        {"cut", SIZE_MAX, "cut short"},
    };
    auto before = flashBytes();
    for (const Case& c : cases) {
        auto bytes = good;
        if (c.flip == SIZE_MAX)
            bytes.pop_back();
        else
            bytes[c.flip] ^= 1;
        std::string path = dir.file(std::string(c.what) + ".backup");
        testutil::writeFile(path, bytes);
        auto r = runCli({flash(), "restore", "--yes", path});
        EXPECT_EQ(r.exitCode, 2) << c.what;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(flashBytes(), before) << c.what;
    }
    // Without a terminal it asks nothing and writes nothing.
    auto r = runCli({flash(), "restore", backup});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("pass --yes"), std::string::npos);
    EXPECT_EQ(runCli({flash(), "restore", "--yes", dir.file("missing.backup")}).exitCode, 2);
}

// A reply lost in the middle of a restore: the run ends with that cause and
// never says it restored anything.
TEST_F(CliTrust, ALostReplyDuringRestoreEndsWithItsCause) {
    std::string backup = dir.file("device.backup");
    ASSERT_EQ(runCli({flash(), "backup", backup}).exitCode, 0);
    struct Case {
        const char* fault;
        const char* cause;
    } cases[] = {
        {"no-reply:0xF3:1", "the device did not answer within 1000 ms during the data write"},
        // The information read at the start takes eight reads; the ninth reads back.
        {"no-reply:0xF2:8",
         "the device did not answer within 1000 ms while reading the flash area"},
        // Some 50 reports read the information; the first write takes 514.
        {"disconnect:200", "the device was unplugged during the settings write"},
    };
    for (const Case& c : cases) {
        auto r = runCli({flash(), "--sim-fault", c.fault, "restore", "--yes", backup});
        EXPECT_EQ(r.exitCode, 1) << c.fault << r.err;
        EXPECT_EQ(r.out, "") << c.fault;
        EXPECT_NE(r.err.find(std::string("cause: ") + c.cause), std::string::npos)
            << c.fault << ": " << r.err;
        EXPECT_NE(r.err.find("The backup was not restored."), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("before using it"), std::string::npos) << r.err;
    }
    // And the next restore puts it right.
    ASSERT_EQ(runCli({flash(), "restore", "--yes", backup}).exitCode, 0);
}

// The case: every action in the history with the package's digest,
// read past a truncated last line.
TEST_F(CliTrust, HistoryListsEachActionAndSurvivesATruncatedLine) {
    const std::string state = "XDG_STATE_HOME=" + dir.file("state");
    auto cli = [&](const std::vector<std::string>& args) { return runCli(args, {state}); };
    std::string backup = dir.file("device.backup"), settings = dir.file("device.settings");
    // Saving the settings reads only: it leaves no entry.
    ASSERT_EQ(cli({flash(), "settings", "save", settings}).exitCode, 0);
    ASSERT_EQ(cli({flash(), "update", "--yes", "--backup", backup, "--verify", sample()}).exitCode,
              0);
    ASSERT_EQ(cli({flash(), "verify", sample()}).exitCode, 0);
    ASSERT_EQ(cli({flash(), "settings", "restore", settings}).exitCode, 0);
    ASSERT_EQ(cli({flash(), "settings", "set", "timezone=3"}).exitCode, 0);
    ASSERT_EQ(cli({flash(), "restore", "--yes", backup}).exitCode, 0);
    // The information read takes the first eight reads; the ninth is the backup's.
    ASSERT_EQ(cli({flash(), "--sim-fault", "no-reply:0xF2:8", "backup", dir.file("b2")}).exitCode,
              1);

    uint8_t digest[ZK_SHA256_BYTES];
    ASSERT_TRUE(ZK_Digest_sha256File(sample(), digest, nullptr, nullptr));
    const std::string sha = ZK_Digest_hex(digest, sizeof digest);
    auto h = cli({"history", "--json"});
    ASSERT_EQ(h.exitCode, 0) << h.err;
    auto lines = jsonLines(h.out);
    std::vector<std::string> actions;
    for (const auto& j : lines) {
        EXPECT_EQ(j["schema"], 1);
        EXPECT_EQ(j["program"], "korvana-cli");
        EXPECT_EQ(j["device"]["board"], "GHW7");
        EXPECT_EQ(j["device"]["flashSize"], 0x800000);
        EXPECT_NE(j["device"]["path"].get<std::string>().find("vid_0416&pid_b500"),
                  std::string::npos);
        actions.push_back(j["action"]);
    }
    EXPECT_EQ(actions,
              (std::vector<std::string>{"backup", "update", "verify", "verify", "settings-restore",
                                        "settings-write", "restore", "backup"}));
    for (size_t i : {1, 2, 3}) {
        EXPECT_EQ(lines[i]["package"]["sha256"], sha) << i;
        EXPECT_EQ(lines[i]["result"]["success"], true) << i;
    }
    EXPECT_EQ(lines[1]["result"]["text"], "Update Successfully!");
    EXPECT_FALSE(lines[1]["package"]["regionDates"].empty());
    EXPECT_EQ(lines[0]["file"], backup);
    EXPECT_EQ(lines.back()["result"]["success"], false);
    EXPECT_NE(lines.back()["result"]["cause"].get<std::string>().find("did not answer"),
              std::string::npos);

    // A line cut short: the rest is still listed, with a warning.
    std::string path = dir.file("state/korvana/history.jsonl");
    auto bytes = testutil::readFile(path);
    bytes.resize(bytes.size() - 30);
    testutil::writeFile(path, bytes);
    auto table = cli({"history"});
    EXPECT_EQ(table.exitCode, 0);
    EXPECT_NE(table.err.find("line 8 is damaged"), std::string::npos) << table.err;
    EXPECT_NE(table.out.find("settings-write"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find(sha.substr(0, 12)), std::string::npos) << table.out;
    // The device holds what it held before the update again: verify says so.
    ASSERT_EQ(cli({flash(), "verify", sample()}).exitCode, 1);
    auto newest = cli({"history", "--json", "-n", "2"});
    auto two = jsonLines(newest.out);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0]["action"], "restore");
    EXPECT_EQ(two[1]["action"], "verify");
    EXPECT_EQ(two[1]["result"]["success"], false);
}

} // namespace
