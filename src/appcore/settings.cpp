#include "appcore/settings.h"

#include "appcore/progress.h"
#include "device/cmd.h"
#include "support/identity.h"
#include "support/str.h"
#include "support/text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Sector offsets by layout (the record starts at 4, after the sum word).
constexpr size_t kFlags12 = 8, kTimeZone12 = 10, kDay12 = 24, kNight12 = 25;
constexpr size_t kFlags345 = 16, kFlags2Type3 = 17, kTimeZone345 = 18, kCounts = 19, kDay345 = 50,
                 kNight345 = 51, kRadarType = 52;
constexpr uint8_t kBitClock12 = 0x20, kBitFrequency = 0x40, kBitFrequencyAvailable = 0x80,
                  kBitMiles = 0x80;

// The mobile-data fields of a type 3 sector: offset and width.
struct Field {
    size_t offset, width;
};
constexpr Field kApn3{53, 28}, kServer3{81, 20}, kPort3{101, 7}, kUser3{108, 28},
    kPassword3{136, 28};

bool described(int32_t type) {
    return type >= 3 && type <= 5;
}

int32_t int8At(const uint8_t* sector, size_t offset) {
    return (int8_t)sector[offset];
}

// Bits 0 to 4 as a signed 5-bit value.
int32_t timeZone5(uint8_t byte) {
    int32_t v = byte & 0x1F;
    return v >= 16 ? v - 32 : v;
}

std::string stored(const void* bytes, size_t width) {
    return ZK_Text_display(bytes, width);
}

// Clears a field and copies `text` (GBK) into it, terminated within its width.
void putField(uint8_t* base, size_t width, const std::string& text) {
    std::memset(base, 0, width);
    std::memcpy(base, text.data(), std::min(text.size(), width - 1));
}

} // namespace

int ZK_Settings_precheck(const DeviceLink* link, SettingsSnapshot* out, std::string* text) {
    std::string ignored;
    std::string& message = text ? *text : ignored;
    message.clear();
    if (!out || !ZK_Link_isAttached(link))
        return ZK_SETTINGS_NO_HARDWARE;
    std::memset(out, 0, sizeof *out);
    if (!ZK_Link_infoComplete(link)) {
        char why[160];
        ZK_Link_infoFailureText(link, why, sizeof why);
        message = why;
        return ZK_SETTINGS_INCOMPLETE;
    }
    const DeviceInfo& info = link->info;
    out->bootVersion = (int32_t)info.bootVersion;
    out->paramType = info.paramType;
    std::memcpy(out->sector, info.paramSector, ZK_SECTOR_BYTES);
    std::memcpy(out->clientBlock, info.clientBlock, ZK_SECTOR_BYTES);
    out->mainSetting = info.mainSetting;
    out->serverSetting = info.serverSetting;
    out->radarType = described(info.paramType) ? int8At(info.paramSector, kRadarType) : 0;
    ZK_Link_boardText(link, out->board, 10 < sizeof out->board ? 10 : sizeof out->board);

    if (out->paramType <= 0) {
        message = std::string(ZK_TEXT_NOT_INITIALISED) + " P[" + out->board + "]";
        return ZK_SETTINGS_NOT_INITIALISED;
    }
    if (out->mainSetting.minToolVersion > (uint32_t)TOOL_VERSION) {
        message = ZK_TEXT_UPGRADE_TOOL;
        return ZK_SETTINGS_UPGRADE_TOOL;
    }
    if (out->paramType > 2 && out->radarType < 0)
        return ZK_SETTINGS_ASK_RADAR;
    return ZK_SETTINGS_READY;
}

void ZK_Settings_selectPreset(SettingsForm* form, int32_t row) {
    if (!form || !form->presets || row < 0 || row >= form->presetCount)
        return;
    const ApnPreset& p = form->presets[row];
    form->presetRow = row;
    form->apn = ZK_Text_display(p.apn, sizeof p.apn);
    form->user = ZK_Text_display(p.user, sizeof p.user);
    form->password = ZK_Text_display(p.password, sizeof p.password);
    form->credentialsEditable = p.editable != 0;
}

std::string ZK_Settings_presetName(const SettingsForm& form, int32_t row) {
    if (!form.presets || row < 0 || row >= form.presetCount)
        return {};
    const ApnPreset& p = form.presets[row];
    return ZK_Text_display(p.operatorName, sizeof p.operatorName);
}

void ZK_Settings_load(const SettingsSnapshot& s, const char* brand, const char* clientTag,
                      SettingsForm* form) {
    (void)clientTag; // the 12-hour box is hidden for every client anyway
    *form = SettingsForm{};
    const int32_t type = s.paramType;
    const uint8_t* sector = s.sector;
    form->paramType = type;

    char board[5] = {};
    std::memcpy(board, s.mainSetting.board, 4);
    form->caption = std::string(ZK_TEXT_SETTING_TITLE) + "              " +
                    ZK_Text_display(board, strnlen(board, 4)) +
                    "    Boot:" + std::to_string(s.bootVersion) +
                    "     Program Version:" + std::to_string(s.mainSetting.programVersion);

    // Carrier group.
    form->presets = ZK_Presets_lookup(brand, &form->presetCount);
    const bool vexaro = brand && std::strcmp(brand, ZK_PRESET_BRAND) == 0;
    if (type == 3 && form->presetCount > 0) {
        form->carrierVisible = true;
        form->mobileInSector = true;
        ZK_Settings_selectPreset(form,
                                 ZK_Presets_match(form->presets, form->presetCount,
                                                  (const char*)sector + kApn3.offset, kApn3.width));
        form->server = stored(sector + kServer3.offset, kServer3.width);
        form->port = stored(sector + kPort3.offset, kPort3.width);
    } else if (form->presetCount > 0 && s.serverSetting.magic == ZK_SETTING_MAGIC) {
        const ServerSetting& ss = s.serverSetting;
        form->carrierVisible = true;
        ZK_Settings_selectPreset(
            form, ZK_Presets_match(form->presets, form->presetCount, ss.apn, sizeof ss.apn));
        form->server = stored(ss.server, sizeof ss.server);
        form->port = std::to_string(ss.port);
        form->serverEditable = !vexaro;
    }

    // Bands.
    (void)ZK_Band_list(sector, ZK_SECTOR_BYTES, type, &form->bands);
    form->secondColumnFrom = described(type) ? 7 : 6;
    for (int32_t i = 0; i < form->bands.count; ++i)
        form->bandTicked[i] = sector[form->bands.switchOffset + i] != 0;

    // The other settings.
    int32_t zone = 0, day = -1, night = -1;
    if (type == 1 || type == 2) {
        const uint8_t flags = sector[kFlags12];
        form->frequencyVisible = true;
        form->frequency = flags & kBitFrequency;
        form->clock12 = flags & kBitClock12;
        zone = int8At(sector, kTimeZone12);
        day = int8At(sector, kDay12);
        night = int8At(sector, kNight12);
    } else if (described(type)) {
        const uint8_t flags = sector[kFlags345];
        int32_t radarBands = 0;
        for (size_t g = 0; g < 5; ++g)
            radarBands += int8At(sector, kCounts + g);
        form->frequencyVisible =
            radarBands > 0 && (flags & kBitFrequencyAvailable) && s.radarType != 0;
        form->frequency = form->frequencyVisible && (flags & kBitFrequency);
        form->clock12 = flags & kBitClock12;
        if (type == 3) {
            form->milesVisible = true;
            form->miles = sector[kFlags2Type3] & kBitMiles;
        }
        zone = type == 5 ? timeZone5(sector[kTimeZone345]) : int8At(sector, kTimeZone345);
        day = int8At(sector, kDay345);
        night = int8At(sector, kNight345);
    }
    form->timeZoneVisible = zone >= -12 && zone <= 13;
    form->timeZone = std::to_string(zone);
    form->dayVisible = day >= 0;
    form->nightVisible = night >= 0;
    form->dayStart = std::to_string(day);
    form->nightStart = std::to_string(night);
}

int32_t ZK_Settings_leadingInt(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\v' || text[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if (value <= INT32_MAX) // saturate rather than overflow on a long run of digits
            value = value * 10 + (text[i] - '0');
    if (value > INT32_MAX)
        value = INT32_MAX;
    return (int32_t)(negative ? -value : value);
}

bool ZK_Settings_parseInt(const std::string& text, int32_t* out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        return false;
    for (; *end; ++end)
        if (*end != ' ' && *end != '\t')
            return false;
    // strtol takes "0x" prefixes and the like only in base 0; base 10 is strict enough.
    *out = (int32_t)value;
    return true;
}

const char* ZK_Settings_fieldName(int field) {
    switch (field) {
    case ZK_FIELD_TIME_ZONE:
        return "time zone";
    case ZK_FIELD_DAY_START:
        return "daytime screen start";
    case ZK_FIELD_NIGHT_START:
        return "nighttime screen start";
    case ZK_FIELD_PORT:
        return "port";
    default:
        return "";
    }
}

int ZK_Settings_validate(const SettingsForm& form, std::string* message) {
    std::string ignored;
    std::string& text = message ? *message : ignored;
    text.clear();
    struct Range {
        bool shown;
        int field;
        const std::string* value;
        int32_t low, high;
    } ranges[] = {
        {form.timeZoneVisible, ZK_FIELD_TIME_ZONE, &form.timeZone, -12, 13},
        {form.dayVisible, ZK_FIELD_DAY_START, &form.dayStart, 3, 10},
        {form.nightVisible, ZK_FIELD_NIGHT_START, &form.nightStart, 15, 23},
    };
    for (const Range& r : ranges) {
        if (!r.shown)
            continue;
        const std::string name = ZK_Settings_fieldName(r.field);
        int32_t v = 0;
        if (!ZK_Settings_parseInt(*r.value, &v)) {
            text = std::string(ZK_TEXT_ENTER_INTEGER) + " (" + name + ": enter a whole number)";
            return r.field;
        }
        if (v < r.low || v > r.high) {
            text = name + ": " + *r.value + " is outside " + std::to_string(r.low) + " to " +
                   std::to_string(r.high);
            return r.field;
        }
    }
    if (form.carrierVisible && form.port.find_first_not_of("0123456789") != std::string::npos) {
        text = "port: digits only";
        return ZK_FIELD_PORT;
    }
    return ZK_FIELD_NONE;
}

namespace {

struct MobileText {
    const std::string* text;
    size_t limit; // longest length accepted, in stored (GBK) bytes
    const char* message;
};

// Checks the five texts in their order; on the first that fails (too long,
// or a character the device cannot store) returns its message.
const char* checkMobile(const MobileText (&fields)[5], std::string (&gbk)[5]) {
    for (int i = 0; i < 5; ++i)
        if (!ZK_Text_utf8ToGbk(*fields[i].text, &gbk[i]) || gbk[i].size() > fields[i].limit)
            return fields[i].message;
    return nullptr;
}

} // namespace

int ZK_Settings_store(const SettingsForm& form, uint8_t* sector, ServerSetting* serverSetting,
                      std::string* message) {
    std::string ignored;
    std::string& text = message ? *message : ignored;
    text.clear();
    if (!sector)
        return ZK_SETTINGS_NOT_INTEGER;
    int32_t day = 0, night = 0;
    if (!ZK_Settings_parseInt(form.dayStart, &day) ||
        !ZK_Settings_parseInt(form.nightStart, &night)) {
        text = ZK_TEXT_ENTER_INTEGER;
        return ZK_SETTINGS_NOT_INTEGER;
    }
    const int32_t type = form.paramType;
    int result = ZK_SETTINGS_STORED;

    // Mobile data, only when the group is shown.
    const bool toServer =
        !form.mobileInSector && serverSetting && serverSetting->magic == ZK_SETTING_MAGIC;
    if (form.carrierVisible && (form.mobileInSector || toServer)) {
        const size_t wide = form.mobileInSector ? 27 : 49;
        // Order of the checks: APN, user, password, server, port.
        const MobileText fields[5] = {{&form.apn, wide, ZK_TEXT_APN_ERROR},
                                      {&form.user, wide, ZK_TEXT_USER_ERROR},
                                      {&form.password, wide, ZK_TEXT_PASSWORD_ERROR},
                                      {&form.server, 19, ZK_TEXT_SERVER_ERROR},
                                      {&form.port, 6, ZK_TEXT_PORT_ERROR}};
        std::string gbk[5];
        if (const char* failed = checkMobile(fields, gbk)) {
            text = failed;
            result = ZK_SETTINGS_MOBILE_FAILED;
        } else if (form.mobileInSector) {
            putField(sector + kApn3.offset, kApn3.width, gbk[0]);
            putField(sector + kServer3.offset, kServer3.width, gbk[3]);
            putField(sector + kPort3.offset, kPort3.width, gbk[4]);
            putField(sector + kUser3.offset, kUser3.width, gbk[1]);
            putField(sector + kPassword3.offset, kPassword3.width, gbk[2]);
        } else {
            ServerSetting& ss = *serverSetting;
            putField((uint8_t*)ss.apn, sizeof ss.apn, gbk[0]);
            putField((uint8_t*)ss.server, sizeof ss.server, gbk[3]);
            putField((uint8_t*)ss.user, sizeof ss.user, gbk[1]);
            putField((uint8_t*)ss.password, sizeof ss.password, gbk[2]);
            ss.port = (uint32_t)ZK_Settings_leadingInt(form.port);
        }
    }

    // Bands and the other settings.
    for (int32_t i = 0; i < form.bands.count; ++i)
        sector[form.bands.switchOffset + i] = form.bandTicked[i] ? 1 : 0;
    const bool fixed = type == 1 || type == 2;
    if (!fixed && !described(type))
        return result;
    uint8_t& flags = sector[fixed ? kFlags12 : kFlags345];
    if (form.clock12Visible)
        flags = (uint8_t)((flags & ~kBitClock12) | (form.clock12 ? kBitClock12 : 0));
    if (form.frequencyVisible)
        flags = (uint8_t)((flags & ~kBitFrequency) | (form.frequency ? kBitFrequency : 0));
    if (type == 3 && form.milesVisible)
        sector[kFlags2Type3] =
            (uint8_t)((sector[kFlags2Type3] & ~kBitMiles) | (form.miles ? kBitMiles : 0));
    if (form.timeZoneVisible) {
        const int32_t zone = ZK_Settings_leadingInt(form.timeZone);
        uint8_t& byte = sector[fixed ? kTimeZone12 : kTimeZone345];
        byte = type == 5 ? (uint8_t)((byte & 0xE0) | (zone & 0x1F)) : (uint8_t)zone;
    }
    if (form.dayVisible)
        sector[fixed ? kDay12 : kDay345] = (uint8_t)day;
    if (form.nightVisible)
        sector[fixed ? kNight12 : kNight345] = (uint8_t)night;
    return result;
}

int ZK_Settings_writeBack(DeviceLink* link, const uint8_t* sector,
                          const ServerSetting* serverSetting, std::string* cause) {
    std::string ignored;
    std::string& why = cause ? *cause : ignored;
    why.clear();
    if (!ZK_Link_isAttached(link))
        return ZK_SETTINGS_GONE;
    if (!sector || !ZK_Link_infoComplete(link)) {
        why = "the device information was not read completely";
        return ZK_SETTINGS_FAILED;
    }
    const DeviceInfo& info = link->info;
    if (!ZK_Link_writeParamSector(link, sector)) {
        why = ZK_Progress_causeText(link);
        if (why.empty())
            why = "the device did not take the user-settings sector";
        return ZK_SETTINGS_FAILED;
    }
    // What the device must now hold: the sector with its new sum word.
    uint8_t written[ZK_SECTOR_BYTES];
    std::memcpy(written, info.paramSector, sizeof written);
    const int32_t writtenType = info.paramType;
    // No record given: the device's own goes back, so that it is not lost.
    const ServerSetting wantedServer = serverSetting ? *serverSetting : info.serverSetting;

    // Without a main setting the group's address holds other data (the
    // radar-mute region by default): nothing of ours lives there.
    const bool group = !info.noMainSetting;
    if (group && !ZK_Link_writeMainSettingGroup(link, nullptr, &wantedServer, info.layout502)) {
        why = ZK_Progress_causeText(link);
        if (why.empty())
            why = "the device did not take the main-setting group";
        return ZK_SETTINGS_FAILED;
    }
    const bool reread = ZK_Link_readInfo(link) != 0 && ZK_Link_infoComplete(link);
    if (link->channel && link->channel->port)
        (void)ZK_Cmd_complete(link->channel);
    if (!reread) {
        why = "the device could not be read back after the write";
        return ZK_SETTINGS_NOT_KEPT;
    }
    const bool serverKept =
        !group || wantedServer.magic != ZK_SETTING_MAGIC ||
        std::memcmp(&info.serverSetting, &wantedServer, sizeof wantedServer) == 0;
    if (info.paramType != writtenType ||
        std::memcmp(info.paramSector, written, sizeof written) != 0 || !serverKept) {
        why = "the device does not hold the settings that were written";
        return ZK_SETTINGS_NOT_KEPT;
    }
    return ZK_SETTINGS_WRITTEN;
}
