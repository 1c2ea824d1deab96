// The settings dialog's rules (load, store, carrier presets) and the
// write-back through the simulator.
#include "appcore/settings.h"

#include "device/cmd.h"
#include "sim.h"
#include "support/log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies a text with its terminating zero into a sector or record field.
template <typename T> void putText(T* at, const char* text) {
    std::memcpy(reinterpret_cast<char*>(at), text, std::strlen(text) + 1);
}

struct Sector {
    uint8_t b[256] = {};
    uint8_t& operator[](size_t i) { return b[i]; }
};

SettingsSnapshot snapshot(int type, const Sector& sector) {
    SettingsSnapshot s{};
    s.paramType = type;
    s.bootVersion = 1046;
    std::memcpy(s.sector, sector.b, 256);
    std::memcpy(s.mainSetting.board, "GHW7", 4);
    s.mainSetting.programVersion = 1203;
    s.radarType = type >= 3 ? (int8_t)sector.b[52] : 0;
    return s;
}

// A type 3 sector: the given group counts, every band on, mobile data set.
Sector type3(int x, int ku, int k, int ka, int laser, int mtr) {
    Sector s;
    const int counts[] = {x, ku, k, ka, laser};
    for (int g = 0; g < 5; ++g)
        s[19 + g] = (uint8_t)counts[g];
    s[46] = (uint8_t)mtr;
    for (int i = 24; i < 46; ++i)
        s[i] = 1;
    s[16] = 0xC0; // frequency shown and available
    s[18] = 1;
    s[50] = 7;
    s[51] = 19;
    s[52] = 1;
    putText(s.b + 53, "telefonica.es");
    putText(s.b + 81, "gps.example");
    putText(s.b + 101, "8800");
    putText(s.b + 108, "telefonica");
    putText(s.b + 136, "telefonica");
    return s;
}

std::vector<uint8_t> changedOffsets(const uint8_t* before, const uint8_t* after) {
    std::vector<uint8_t> at;
    for (int i = 0; i < 256; ++i)
        if (before[i] != after[i])
            at.push_back((uint8_t)i);
    return at;
}

TEST(SettingsForm, TypeTwoTwelveBoxesInTwoColumnsAndOneSwitchStored) {
    Sector s;
    for (int i = 11; i <= 22; ++i)
        s[i] = 1;
    s[10] = 8;
    s[24] = 6;
    s[25] = 18;
    SettingsForm f;
    ZK_Settings_load(snapshot(2, s), "TAVO", "TAVO", &f);
    ASSERT_EQ(f.bands.count, 12);
    EXPECT_EQ(f.secondColumnFrom, 6);
    for (int i = 0; i < 12; ++i)
        EXPECT_TRUE(f.bandTicked[i]) << i;
    EXPECT_STREQ(f.bands.labels[0], "X Band(10.480~10.720)");
    EXPECT_STREQ(f.bands.labels[11], "Laser Band(0.000~0.000)");
    EXPECT_EQ(f.caption, "Setting              GHW7    Boot:1046     Program Version:1203");
    f.bandTicked[3] = false;
    Sector out = s;
    ASSERT_EQ(ZK_Settings_store(f, out.b, nullptr, nullptr), ZK_SETTINGS_STORED);
    EXPECT_EQ(changedOffsets(s.b, out.b), std::vector<uint8_t>{14});
    EXPECT_EQ(out[14], 0);
}

TEST(SettingsForm, TypeFiveTimeZoneIsFiveSignedBits) {
    Sector s = type3(1, 1, 1, 3, 1, 0);
    s[18] = 0xE5;
    SettingsForm f;
    ZK_Settings_load(snapshot(5, s), "TAVO", "TAVO", &f);
    EXPECT_TRUE(f.timeZoneVisible);
    EXPECT_EQ(f.timeZone, "5");
    EXPECT_EQ(f.secondColumnFrom, 7);
    f.timeZone = "-3";
    ASSERT_EQ(ZK_Settings_store(f, s.b, nullptr, nullptr), ZK_SETTINGS_STORED);
    EXPECT_EQ(s[18], 0xFD);
    // 0x0F is zone 15: outside -12..13, so the zone is hidden and kept.
    s[18] = 0x2F;
    ZK_Settings_load(snapshot(5, s), "TAVO", "TAVO", &f);
    EXPECT_FALSE(f.timeZoneVisible);
    ASSERT_EQ(ZK_Settings_store(f, s.b, nullptr, nullptr), ZK_SETTINGS_STORED);
    EXPECT_EQ(s[18], 0x2F);
}

TEST(SettingsForm, MtrCountsOnlyAsZeroOrOne) {
    SettingsForm f;
    ZK_Settings_load(snapshot(3, type3(1, 1, 3, 0, 1, 7)), "TAVO", "TAVO", &f);
    EXPECT_EQ(f.bands.count, 6);
    EXPECT_STREQ(f.bands.labels[5], "Laser Band");
    ZK_Settings_load(snapshot(3, type3(1, 0, 3, 2, 1, 1)), "TAVO", "TAVO", &f);
    EXPECT_EQ(f.bands.count, 8);
    EXPECT_STREQ(f.bands.labels[7], "Mtr Band");
}

TEST(SettingsForm, VisibilityFollowsTheSector) {
    struct Case {
        const char* what;
        int type;
        int day, night, zone, radar;
        uint8_t flags;
        bool dayShown, nightShown, zoneShown, frequencyShown, milesShown;
    } cases[] = {
        {"type 3 all shown", 3, 7, 19, 1, 1, 0xC0, true, true, true, true, true},
        {"day start -1", 3, -1, 19, 1, 1, 0xC0, false, true, true, true, true},
        {"night start -2", 4, 7, -2, 1, 1, 0xC0, true, false, true, true, false},
        {"zone 14", 4, 7, 19, 14, 1, 0xC0, true, true, false, true, false},
        {"zone -13", 4, 7, 19, -13, 1, 0xC0, true, true, false, true, false},
        {"no frequency display", 4, 7, 19, 0, 1, 0x40, true, true, true, false, false},
        {"radar type 0", 5, 7, 19, 0, 0, 0xC0, true, true, true, false, false},
        {"radar type -1", 5, 7, 19, 0, -1, 0xC0, true, true, true, true, false},
    };
    for (const Case& c : cases) {
        Sector s = type3(1, 1, 1, 1, 1, 0);
        s[50] = (uint8_t)c.day;
        s[51] = (uint8_t)c.night;
        s[18] = (uint8_t)c.zone;
        s[52] = (uint8_t)c.radar;
        s[16] = c.flags;
        SettingsForm f;
        ZK_Settings_load(snapshot(c.type, s), "TAVO", "TAVO", &f);
        EXPECT_EQ(f.dayVisible, c.dayShown) << c.what;
        EXPECT_EQ(f.nightVisible, c.nightShown) << c.what;
        EXPECT_EQ(f.timeZoneVisible, c.zoneShown) << c.what;
        EXPECT_EQ(f.frequencyVisible, c.frequencyShown) << c.what;
        EXPECT_EQ(f.milesVisible, c.milesShown) << c.what;
        EXPECT_FALSE(f.clock12Visible) << c.what;
        // OK without edits changes nothing that is hidden, and nothing else either.
        Sector out = s;
        ASSERT_EQ(ZK_Settings_store(f, out.b, nullptr, nullptr), ZK_SETTINGS_STORED) << c.what;
        EXPECT_TRUE(changedOffsets(s.b, out.b).empty()) << c.what;
    }
}

TEST(SettingsForm, DayStartHiddenKeepsItsByte) {
    for (int type : {1, 2, 3, 4, 5}) {
        Sector s = type3(1, 1, 1, 1, 1, 0);
        const size_t at = type <= 2 ? 24 : 50;
        s[at] = 0xFF;
        SettingsForm f;
        ZK_Settings_load(snapshot(type, s), "TAVO", "TAVO", &f);
        EXPECT_FALSE(f.dayVisible) << type;
        f.dayStart = "9"; // an edit of a hidden control is not stored
        ASSERT_EQ(ZK_Settings_store(f, s.b, nullptr, nullptr), ZK_SETTINGS_STORED);
        EXPECT_EQ(s[at], 0xFF) << type;
    }
}

TEST(SettingsForm, StoresBitsWithoutTouchingTheOthers) {
    Sector s = type3(1, 1, 1, 1, 1, 0);
    s[16] = 0xC0 | 0x2B;
    s[17] = 0x85;
    SettingsForm f;
    ZK_Settings_load(snapshot(3, s), "TAVO", "TAVO", &f);
    EXPECT_TRUE(f.frequency);
    EXPECT_TRUE(f.miles);
    f.frequency = false;
    f.miles = false;
    f.dayStart = " 4 ";
    f.nightStart = "300"; // no range check: stored as one byte, as the device's tool does
    ASSERT_EQ(ZK_Settings_store(f, s.b, nullptr, nullptr), ZK_SETTINGS_STORED);
    EXPECT_EQ(s[16], 0x80 | 0x2B);
    EXPECT_EQ(s[17], 0x05);
    EXPECT_EQ(s[50], 4);
    EXPECT_EQ(s[51], (uint8_t)300);
}

TEST(SettingsForm, NotAnIntegerStoresNothing) {
    for (const char* bad : {"", "abc", "7x", "99999999999", "0x7"}) {
        Sector s = type3(1, 1, 1, 1, 1, 0);
        Sector before = s;
        SettingsForm f;
        ZK_Settings_load(snapshot(3, s), "Vexaro", "TAVO", &f);
        f.bandTicked[0] = false;
        f.nightStart = bad;
        std::string message;
        EXPECT_EQ(ZK_Settings_store(f, s.b, nullptr, &message), ZK_SETTINGS_NOT_INTEGER) << bad;
        EXPECT_EQ(message, "请输入一个整数。");
        EXPECT_TRUE(changedOffsets(before.b, s.b).empty()) << bad;
    }
}

TEST(SettingsCarrier, HiddenForOtherBrandsAndFieldsKept) {
    ServerSetting ss{};
    putText(ss.apn, "cmnet");
    putText(ss.server, "gps.example");
    ss.port = 8800;
    ss.magic = ZK_SETTING_MAGIC;
    for (int type : {3, 5}) {
        Sector s = type3(1, 1, 1, 1, 1, 0);
        SettingsSnapshot snap = snapshot(type, s);
        snap.serverSetting = ss;
        SettingsForm f;
        ZK_Settings_load(snap, "TAVO", "TAVO", &f);
        EXPECT_FALSE(f.carrierVisible) << type;
        f.apn = "changed";
        f.port = "1";
        ServerSetting out = ss;
        ASSERT_EQ(ZK_Settings_store(f, s.b, &out, nullptr), ZK_SETTINGS_STORED);
        EXPECT_EQ(std::memcmp(&out, &ss, sizeof ss), 0) << type;
        EXPECT_STREQ((char*)s.b + 53, "telefonica.es") << type;
    }
}

TEST(SettingsCarrier, VexaroTypeThreeChecksInOrderAndStillStoresTheBands) {
    Sector s = type3(1, 1, 1, 1, 1, 0);
    SettingsForm f;
    ZK_Settings_load(snapshot(3, s), "Vexaro", "TAVO", &f);
    ASSERT_TRUE(f.carrierVisible);
    EXPECT_EQ(ZK_Settings_presetName(f, f.presetRow), "Movistar");
    EXPECT_EQ(f.server, "gps.example");
    EXPECT_EQ(f.port, "8800");
    struct Case {
        std::string apn, user, password, server, port, message;
    } cases[] = {
        {std::string(28, 'a'), "u", "p", "s", "1", "APN设置出错！"},
        {std::string(28, 'a'), std::string(28, 'u'), "p", "s", "1", "APN设置出错！"},
        {"a", std::string(28, 'u'), std::string(28, 'p'), "s", "1", "用户名出错！"},
        {"a", "u", std::string(28, 'p'), "s", "1", "密码出错！"},
        {"a", "u", "p", std::string(20, 's'), "1", "服务器出错！"},
        {"a", "u", "p", "s", "1234567", "端口出错！"},
        {"a", "u", "p", "s", "\xF0\x9F\x98\x80", "端口出错！"}, // no GBK form
    };
    for (const Case& c : cases) {
        Sector out = s;
        SettingsForm g = f;
        g.apn = c.apn;
        g.user = c.user;
        g.password = c.password;
        g.server = c.server;
        g.port = c.port;
        g.bandTicked[1] = false;
        std::string message;
        EXPECT_EQ(ZK_Settings_store(g, out.b, nullptr, &message), ZK_SETTINGS_MOBILE_FAILED);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(changedOffsets(s.b, out.b), std::vector<uint8_t>{25}) << c.message;
    }
    // At the limits everything is stored, each field cleared first.
    f.apn = std::string(27, 'a');
    f.server = "srv";
    f.port = "123456";
    f.user = "";
    f.password = "pw";
    ASSERT_EQ(ZK_Settings_store(f, s.b, nullptr, nullptr), ZK_SETTINGS_STORED);
    EXPECT_EQ(std::string((char*)s.b + 53), std::string(27, 'a'));
    EXPECT_EQ(s[53 + 27], 0);
    EXPECT_STREQ((char*)s.b + 81, "srv");
    EXPECT_EQ(s[85], 0); // the rest of the old server text is cleared
    EXPECT_STREQ((char*)s.b + 101, "123456");
    EXPECT_STREQ((char*)s.b + 108, "");
    EXPECT_EQ(s[109], 0);
    EXPECT_STREQ((char*)s.b + 136, "pw");
}

TEST(SettingsCarrier, PresetRowsFillAndLockTheCredentials) {
    Sector s = type3(1, 1, 1, 1, 1, 0);
    SettingsForm f;
    ZK_Settings_load(snapshot(3, s), "Vexaro", "TAVO", &f);
    ZK_Settings_selectPreset(&f, 16);
    EXPECT_EQ(ZK_Settings_presetName(f, 16), "RACC Tel");
    EXPECT_EQ(f.apn, "internet.racc.net");
    EXPECT_EQ(f.user, "CLIENTERACC");
    EXPECT_EQ(f.password, "RACC");
    EXPECT_FALSE(f.credentialsEditable);
    ZK_Settings_selectPreset(&f, 29);
    EXPECT_EQ(ZK_Settings_presetName(f, 29), "Others");
    EXPECT_EQ(f.apn, "");
    EXPECT_EQ(f.user, "");
    EXPECT_EQ(f.password, "");
    EXPECT_TRUE(f.credentialsEditable);
    EXPECT_EQ(ZK_Settings_presetName(f, 9), "Másmovil");
    // The sector's APN picks its row; an unknown one row 0.
    putText(s.b + 53, "INTERNET.RACC.NET");
    ZK_Settings_load(snapshot(3, s), "Vexaro", "TAVO", &f);
    EXPECT_EQ(f.presetRow, 16);
    putText(s.b + 53, "nowhere");
    ZK_Settings_load(snapshot(3, s), "Vexaro", "TAVO", &f);
    EXPECT_EQ(f.presetRow, 0);
}

TEST(SettingsCarrier, ServerSettingOfOtherTypes) {
    Sector s = type3(1, 1, 1, 1, 1, 0);
    SettingsSnapshot snap = snapshot(5, s);
    SettingsForm f;
    ZK_Settings_load(snap, "Vexaro", "TAVO", &f);
    EXPECT_FALSE(f.carrierVisible);              // no valid record: nothing to edit
    putText(snap.serverSetting.apn, "internet"); // Yoigo's; the last row with it is Oceans
    putText(snap.serverSetting.server, "gps.example");
    snap.serverSetting.port = 9000;
    snap.serverSetting.magic = ZK_SETTING_MAGIC;
    ZK_Settings_load(snap, "Vexaro", "TAVO", &f);
    ASSERT_TRUE(f.carrierVisible);
    EXPECT_FALSE(f.serverEditable);
    EXPECT_EQ(f.port, "9000");
    EXPECT_EQ(ZK_Settings_presetName(f, f.presetRow), "Oceans");
    f.apn = std::string(49, 'x');
    f.port = " 8801x";
    ServerSetting out = snap.serverSetting;
    ASSERT_EQ(ZK_Settings_store(f, s.b, &out, nullptr), ZK_SETTINGS_STORED);
    EXPECT_EQ(std::string(out.apn), std::string(49, 'x'));
    EXPECT_EQ(+out.port, 8801u); // a copy: the record is packed
    EXPECT_EQ(+out.magic, ZK_SETTING_MAGIC);
    f.apn = std::string(50, 'x');
    std::string message;
    EXPECT_EQ(ZK_Settings_store(f, s.b, &out, &message), ZK_SETTINGS_MOBILE_FAILED);
    EXPECT_EQ(message, "APN设置出错！");
}

TEST(SettingsNumbers, LeadingIntAndWholeInt) {
    EXPECT_EQ(ZK_Settings_leadingInt("-3"), -3);
    EXPECT_EQ(ZK_Settings_leadingInt("  +12abc"), 12);
    EXPECT_EQ(ZK_Settings_leadingInt("abc"), 0);
    EXPECT_EQ(ZK_Settings_leadingInt("99999999999999"), INT32_MAX);
    int32_t v = 0;
    EXPECT_TRUE(ZK_Settings_parseInt(" -1 ", &v));
    EXPECT_EQ(v, -1);
    EXPECT_FALSE(ZK_Settings_parseInt("1.5", &v));
}

// What the labels state: each value in and just out of its range, words
// where a number belongs, and fields the form does not show.
TEST(SettingsValidate, RangesOfTheLabels) {
    SettingsForm shown;
    shown.timeZoneVisible = shown.dayVisible = shown.nightVisible = true;
    shown.timeZone = "0";
    shown.dayStart = "7";
    shown.nightStart = "19";
    struct Case {
        std::string SettingsForm::*field;
        const char* value;
        int refused; // ZK_SettingsField, ZK_FIELD_NONE when taken
        const char* says;
    } cases[] = {
        {&SettingsForm::timeZone, "-12", ZK_FIELD_NONE, ""},
        {&SettingsForm::timeZone, "13", ZK_FIELD_NONE, ""},
        {&SettingsForm::timeZone, "-13", ZK_FIELD_TIME_ZONE, "time zone: -13 is outside -12 to 13"},
        {&SettingsForm::timeZone, "99", ZK_FIELD_TIME_ZONE, "outside -12 to 13"},
        {&SettingsForm::timeZone, "zz", ZK_FIELD_TIME_ZONE, "(time zone: enter a whole number)"},
        {&SettingsForm::dayStart, "3", ZK_FIELD_NONE, ""},
        {&SettingsForm::dayStart, "10", ZK_FIELD_NONE, ""},
        {&SettingsForm::dayStart, "12", ZK_FIELD_DAY_START,
         "daytime screen start: 12 is outside 3 to 10"},
        {&SettingsForm::dayStart, "", ZK_FIELD_DAY_START, "请输入一个整数。"},
        {&SettingsForm::nightStart, "23", ZK_FIELD_NONE, ""},
        {&SettingsForm::nightStart, "14", ZK_FIELD_NIGHT_START, "outside 15 to 23"},
        {&SettingsForm::nightStart, "2x", ZK_FIELD_NIGHT_START, "nighttime screen start"},
    };
    for (const Case& c : cases) {
        SettingsForm form = shown;
        form.*c.field = c.value;
        std::string message;
        EXPECT_EQ(ZK_Settings_validate(form, &message), c.refused) << c.value;
        EXPECT_NE(message.find(c.says), std::string::npos) << c.value << ": " << message;
    }
    // Hidden fields are the device's own business; the port only with the carrier group.
    SettingsForm hidden;
    hidden.timeZone = "99";
    hidden.dayStart = "-1";
    hidden.port = "80a";
    EXPECT_EQ(ZK_Settings_validate(hidden, nullptr), ZK_FIELD_NONE);
    hidden.carrierVisible = true;
    std::string message;
    EXPECT_EQ(ZK_Settings_validate(hidden, &message), ZK_FIELD_PORT);
    EXPECT_EQ(message, "port: digits only");
    hidden.port = "8080";
    EXPECT_EQ(ZK_Settings_validate(hidden, nullptr), ZK_FIELD_NONE);
}

// Through the simulator: the button's checks and the write-back.
class SettingsDevice : public ::testing::Test {
  protected:
    void TearDown() override {
        ZK_Link_release(link);
        ZK_Sim_destroy(sim);
        ZK_Log_setSink(ZK_Log_consoleSink, nullptr);
    }
    void start(const char* profile) {
        ZK_Log_setSink(nullptr, nullptr);
        SimConfig config;
        config.name = "settings-test";
        config.profile = profile;
        sim = ZK_Sim_create(config);
        ASSERT_NE(sim, nullptr);
        ZK_Sim_plug(sim);
        link = ZK_Link_create(nullptr, nullptr, nullptr, nullptr);
        int hid = 0;
        ASSERT_EQ(ZK_Link_attach(link, ZK_Sim_path(sim).c_str(), &hid), ZK_ATTACH_OK);
        ZK_Sim_clearTraffic(sim);
    }
    size_t writes() const {
        size_t n = 0;
        for (const auto& t : ZK_Sim_traffic(sim))
            n += t.code == ZK_CMD_WRITE || t.code == ZK_CMD_ERASE;
        return n;
    }
    SimDevice* sim = nullptr;
    DeviceLink* link = nullptr;
};

TEST_F(SettingsDevice, PrecheckOfEveryProfile) {
    struct Case {
        const char* profile;
        int result;
        const char* text;
    } cases[] = {
        {"new-502", ZK_SETTINGS_READY, ""},
        {"param-type3", ZK_SETTINGS_READY, ""},
        {"radar-unknown", ZK_SETTINGS_ASK_RADAR, ""},
        {"tool-426", ZK_SETTINGS_UPGRADE_TOOL, "Please upgrade the current update tool!"},
        {"uninitialised", ZK_SETTINGS_NOT_INITIALISED,
         "Please start the machine to initialization parameter!!!!! P[GHW7]"},
    };
    for (const Case& c : cases) {
        start(c.profile);
        SettingsSnapshot snap;
        std::string text;
        EXPECT_EQ(ZK_Settings_precheck(link, &snap, &text), c.result) << c.profile;
        EXPECT_EQ(text, c.text) << c.profile;
        EXPECT_EQ(writes(), 0u);
        TearDown();
        link = nullptr;
        sim = nullptr;
    }
    SettingsSnapshot snap;
    EXPECT_EQ(ZK_Settings_precheck(nullptr, &snap, nullptr), ZK_SETTINGS_NO_HARDWARE);
}

TEST_F(SettingsDevice, RoundTripKeepsAValidSectorAndTheServerRecord) {
    start("param-type3");
    SettingsSnapshot snap;
    ASSERT_EQ(ZK_Settings_precheck(link, &snap, nullptr), ZK_SETTINGS_READY);
    SettingsForm f;
    ZK_Settings_load(snap, "Vexaro", "TAVO", &f);
    f.bandTicked[0] = false;
    f.timeZone = "-3";
    ZK_Settings_selectPreset(&f, 16);
    ASSERT_EQ(ZK_Settings_store(f, snap.sector, &snap.serverSetting, nullptr), ZK_SETTINGS_STORED);
    std::string cause;
    ASSERT_EQ(ZK_Settings_writeBack(link, snap.sector, &snap.serverSetting, &cause),
              ZK_SETTINGS_WRITTEN)
        << cause;
    // A fresh link reads what a restarted tool would.
    DeviceLink* again = ZK_Link_create(nullptr, nullptr, nullptr, nullptr);
    int hid = 0;
    ZK_Link_release(link);
    link = nullptr;
    ASSERT_EQ(ZK_Link_attach(again, ZK_Sim_path(sim).c_str(), &hid), ZK_ATTACH_OK);
    link = again;
    EXPECT_EQ(link->info.paramType, 3); // the sum word matched
    EXPECT_EQ(link->info.paramSector[24], 0);
    EXPECT_EQ(link->info.paramSector[18], 0xFD);
    EXPECT_STREQ((const char*)link->info.paramSector + 53, "internet.racc.net");
    EXPECT_EQ(+link->info.serverSetting.magic, ZK_SETTING_MAGIC);
    EXPECT_STREQ(link->info.serverSetting.apn, "cmnet");
}

TEST_F(SettingsDevice, NoMainSettingLeavesTheGroupAddressAlone) {
    start("no-main-setting");
    auto before = ZK_Sim_readFlash(sim, 0x16000, 768);
    SettingsSnapshot snap;
    ASSERT_EQ(ZK_Settings_precheck(link, &snap, nullptr), ZK_SETTINGS_READY);
    snap.sector[24] = 0;
    std::string cause;
    ASSERT_EQ(ZK_Settings_writeBack(link, snap.sector, &snap.serverSetting, &cause),
              ZK_SETTINGS_WRITTEN)
        << cause;
    EXPECT_EQ(ZK_Sim_readFlash(sim, 0x16000, 768), before);
    EXPECT_EQ(ZK_Sim_readFlash(sim, 0x11000 + 24, 1)[0], 0);
}

TEST_F(SettingsDevice, FailuresAreNeverSuccess) {
    start("new-502");
    SettingsSnapshot snap;
    ASSERT_EQ(ZK_Settings_precheck(link, &snap, nullptr), ZK_SETTINGS_READY);
    snap.sector[24] = 0;
    // The group write is refused: no success, the cause is kept.
    SimFault f;
    f.kind = SIM_FAULT_STATUS;
    f.onCode = ZK_CMD_WRITE;
    f.skipCommands = 1;
    ZK_Sim_injectFault(sim, f);
    std::string cause;
    EXPECT_EQ(ZK_Settings_writeBack(link, snap.sector, &snap.serverSetting, &cause),
              ZK_SETTINGS_FAILED);
    EXPECT_FALSE(cause.empty());
    // The sector write is lost: the group is not written after it.
    ZK_Sim_clearFaults(sim);
    ASSERT_EQ(ZK_Link_readInfo(link), 1);
    ZK_Sim_clearTraffic(sim);
    f.kind = SIM_FAULT_NO_REPLY;
    f.skipCommands = 0;
    ZK_Sim_injectFault(sim, f);
    EXPECT_EQ(ZK_Settings_writeBack(link, snap.sector, &snap.serverSetting, &cause),
              ZK_SETTINGS_FAILED);
    EXPECT_EQ(writes(), 1u);
    // The device left: nothing is written.
    ZK_Sim_clearFaults(sim);
    ZK_Sim_unplug(sim);
    ZK_Link_detach(link);
    ZK_Sim_clearTraffic(sim);
    EXPECT_EQ(ZK_Settings_writeBack(link, snap.sector, &snap.serverSetting, &cause),
              ZK_SETTINGS_GONE);
    EXPECT_EQ(writes(), 0u);
}

} // namespace
