// The settings file: builder and parser round trip, every damaged form
// refused by name, and the rules for where saved settings may go back.
#include "appcore/settingsfile.h"
#include "support/mem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

SettingsFile sampleSettings(bool withServer) {
    SettingsFile f{};
    std::memcpy(f.board, "GHW7", 4);
    f.paramType = 5;
    f.layout502 = 1;
    f.bootVersion = 1046;
    f.programVersion = 1201;
    for (size_t i = 4; i < sizeof f.paramSector; ++i)
        f.paramSector[i] = (uint8_t)(i * 7);
    ZK_Bytes_putU32le(f.paramSector, ZK_Bytes_sum(f.paramSector + 4, 111));
    if (withServer) {
        f.hasServer = 1;
        std::strcpy(f.server.apn, "cmnet");
        std::strcpy(f.server.server, "10.0.0.1");
        f.server.port = 5000;
        f.server.magic = ZK_SETTING_MAGIC;
    }
    return f;
}

std::vector<uint8_t> bytesOf(const SettingsFile& f) {
    std::vector<uint8_t> b(ZK_SETTINGS_FILE_BYTES);
    ZK_SettingsFile_build(f, b.data());
    return b;
}

// Rewrites the check sum after a change, so that the field itself is judged.
void resum(std::vector<uint8_t>& b) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i + 4 < b.size(); ++i) {
        crc ^= b[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    ZK_Bytes_putU32le(b.data() + b.size() - 4, ~crc);
}

TEST(SettingsFile, RoundTrips) {
    for (bool withServer : {false, true}) {
        SettingsFile in = sampleSettings(withServer), out{};
        std::vector<uint8_t> b = bytesOf(in);
        std::string why;
        ASSERT_TRUE(ZK_SettingsFile_parse(b.data(), b.size(), &out, &why)) << why;
        EXPECT_EQ(std::memcmp(out.board, "GHW7", 4), 0);
        EXPECT_EQ(out.paramType, 5);
        EXPECT_EQ(out.layout502, 1u);
        EXPECT_EQ(out.bootVersion, 1046u);
        EXPECT_EQ(out.programVersion, 1201u);
        EXPECT_EQ(out.hasServer, withServer ? 1u : 0u);
        EXPECT_EQ(std::memcmp(out.paramSector, in.paramSector, sizeof in.paramSector), 0);
        EXPECT_EQ(std::memcmp(&out.server, &in.server, sizeof in.server), 0) << withServer;
        EXPECT_EQ(std::memcmp(b.data(), "KORVSETS", 8), 0);
    }
}

TEST(SettingsFile, DamagedFilesAreRefusedByName) {
    const std::vector<uint8_t> good = bytesOf(sampleSettings(true));
    struct Case {
        const char* why;
        std::function<void(std::vector<uint8_t>&)> change;
    } cases[] = {
        {"not a settings file", [](auto& b) { b[0] = 'X'; }},
        {"not a settings file", [](auto& b) { b.resize(20); }},
        {"cut short", [](auto& b) { b.resize(479); }},
        {"cut short", [](auto& b) { b.push_back(0); }},
        {"damaged", [](auto& b) { b[200] ^= 0x40; }},
        {"version 2", [](auto& b) { b[8] = 2; }},
        {"no known settings form (9)",
         [](auto& b) {
             b[20] = 9;
             resum(b);
         }},
        {"do not match their own sum",
         [](auto& b) {
             b[60] ^= 1;
             resum(b);
         }},
        {"mobile-data record in the file is not valid",
         [](auto& b) {
             b[296 + 174] = 0;
             resum(b);
         }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = good;
        c.change(b);
        SettingsFile out;
        std::string why;
        EXPECT_FALSE(ZK_SettingsFile_parse(b.data(), b.size(), &out, &why)) << c.why;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    SettingsFile out;
    std::string why;
    EXPECT_FALSE(ZK_SettingsFile_parse(nullptr, 0, &out, &why));
}

TEST(SettingsFile, GoesBackOnlyWhereItIsReadTheSameWay) {
    SettingsFile saved = sampleSettings(true);
    DeviceInfo device{};
    std::memcpy(device.mainSetting.board, "GHW7", 4);
    device.mainSetting.magic = ZK_SETTING_MAGIC;
    device.mainSetting.minToolVersion = 400;
    device.paramType = 5;
    struct Case {
        const char* what;
        std::function<void(DeviceInfo&)> change;
        int expected;
    } cases[] = {
        {"the same device", [](DeviceInfo&) {}, ZK_SETTINGSFILE_OK},
        {"its sector erased by an update", [](DeviceInfo& d) { d.paramType = -1; },
         ZK_SETTINGSFILE_OK},
        {"another board", [](DeviceInfo& d) { std::memcpy(d.mainSetting.board, "TQMB", 4); },
         ZK_SETTINGSFILE_OTHER_BOARD},
        {"another form", [](DeviceInfo& d) { d.paramType = 2; }, ZK_SETTINGSFILE_OTHER_TYPE},
        {"a newer tool asked for", [](DeviceInfo& d) { d.mainSetting.minToolVersion = 426; },
         ZK_SETTINGSFILE_TOOL_TOO_OLD},
        {"no main setting beside the record", [](DeviceInfo& d) { d.mainSetting.magic = 0; },
         ZK_SETTINGSFILE_NO_MAIN_SETTING},
    };
    for (const Case& c : cases) {
        DeviceInfo d = device;
        c.change(d);
        EXPECT_EQ(ZK_SettingsFile_checkRestore(d, saved), c.expected) << c.what;
        EXPECT_FALSE(ZK_SettingsFile_resultText(c.expected, d, saved).empty());
    }
    // Without a record to restore, no main setting is needed.
    saved.hasServer = 0;
    DeviceInfo bare = device;
    bare.mainSetting.magic = 0;
    EXPECT_EQ(ZK_SettingsFile_checkRestore(bare, saved), ZK_SETTINGSFILE_OK);
    EXPECT_NE(ZK_SettingsFile_resultText(ZK_SETTINGSFILE_OTHER_BOARD, bare, sampleSettings(false))
                  .find("board GHW7 device; this device is board GHW7"),
              std::string::npos);
}

} // namespace
