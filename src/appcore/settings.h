// The device settings as both front-ends edit them: the checks before the
// settings dialog opens, the dialog's state built from a copy of the
// user-settings sector (and the mobile-data record), the rules by which OK
// stores it back, and the write-back to the device.
//
// Qt-free. A SettingsForm holds what the dialog shows (texts in UTF-8); the
// window draws it and the command line prints and edits it, so both store
// the same bytes. Nothing here talks to the device except
// ZK_Settings_writeBack.
#pragma once

#include "appcore/presets.h"
#include "appcore/texts.h"
#include "device/link.h"
#include "device/setting.h"

#include <cstdint>
#include <string>

inline constexpr size_t ZK_SECTOR_BYTES = 256;

// What the settings button copies from the last information read.
struct SettingsSnapshot {
    int32_t bootVersion;
    int32_t paramType;
    int32_t radarType; // signed byte 52 of the sector for types 3 to 5, else 0
    uint8_t sector[ZK_SECTOR_BYTES];
    uint8_t clientBlock[ZK_SECTOR_BYTES];
    MainSetting mainSetting;
    ServerSetting serverSetting;
    char board[8]; // board text, at most four characters
};

enum ZK_SettingsPrecheck {
    ZK_SETTINGS_READY = 0,           // run the dialog
    ZK_SETTINGS_ASK_RADAR = 1,       // ask ZK_TEXT_RADAR_UNKNOWN first; Yes runs the dialog
    ZK_SETTINGS_NO_HARDWARE = 2,     // no device attached
    ZK_SETTINGS_NOT_INITIALISED = 3, // no parameter record (text carries " P[board]")
    ZK_SETTINGS_UPGRADE_TOOL = 4,    // the device wants a newer tool
    ZK_SETTINGS_INCOMPLETE = 5,      // the last information read lost a reply: nothing to edit
};

// Copies what the dialog needs from `link` into `out` and decides whether
// the dialog may run. `text` (optional) receives the message to show for
// results 3 to 5 (for 5 the lost command). Never talks to the device.
[[nodiscard]] int ZK_Settings_precheck(const DeviceLink* link, SettingsSnapshot* out,
                                       std::string* text);

// The dialog's state. Visibility follows the sector; texts are UTF-8.
struct SettingsForm {
    std::string caption;
    int32_t paramType = 0;
    BandList bands{};
    int32_t secondColumnFrom = 6; // first band box of the second column
    bool bandTicked[ZK_BAND_MAX] = {};
    bool frequencyVisible = false, frequency = false; // 1034
    bool clock12Visible = false, clock12 = false;     // 1033, hidden by the template
    bool milesVisible = false, miles = false;         // 1035
    bool timeZoneVisible = false;                     // 1026, 1055
    std::string timeZone;
    bool dayVisible = false, nightVisible = false; // 1027/1028, 1029/1030
    std::string dayStart, nightStart;
    // The carrier group (1043 to 1054).
    bool carrierVisible = false;
    bool serverEditable = true;      // 1044, 1045
    bool credentialsEditable = true; // 1054, 1051, 1052: the chosen row's editable flag
    const ApnPreset* presets = nullptr;
    int32_t presetCount = 0;
    int32_t presetRow = 0;
    std::string apn, user, password, server, port;
    // Where the mobile data lives: the sector (type 3) or the ServerSetting.
    bool mobileInSector = false;
};

// Builds the form of `snapshot` for a build of `brand` (CLIENT_BRAND: the
// carrier presets come with "Vexaro" only) and `clientTag` (CLIENT_TAG).
void ZK_Settings_load(const SettingsSnapshot& snapshot, const char* brand, const char* clientTag,
                      SettingsForm* form);
// Chooses carrier row `row`: its APN, user and password and its editable flag.
// Ignored for a row outside the table.
void ZK_Settings_selectPreset(SettingsForm* form, int32_t row);
// The operator name of row `row` in UTF-8.
std::string ZK_Settings_presetName(const SettingsForm& form, int32_t row);

// The fields a value can be refused in.
enum ZK_SettingsField {
    ZK_FIELD_NONE = 0,
    ZK_FIELD_TIME_ZONE = 1,   // 1026/1055: -12 to 13
    ZK_FIELD_DAY_START = 2,   // 1027/1028: 3 to 10
    ZK_FIELD_NIGHT_START = 3, // 1029/1030: 15 to 23
    ZK_FIELD_PORT = 4,        // 1045: digits only
};

// Checks the values the user can type against what their labels state: the
// time zone -12 to 13, the daytime screen start 3 to 10, the nighttime start
// 15 to 23 (each a whole number, and only where the form shows it), the port
// digits only (where the carrier group is shown). Returns ZK_FIELD_NONE, or
// the first field that fails with *message (optional) naming it, e.g.
// "time zone: 99 is outside -12 to 13". Run it before ZK_Settings_store:
// the store itself wraps a zone into its byte and takes what it is given.
[[nodiscard]] int ZK_Settings_validate(const SettingsForm& form, std::string* message);
// The field's name as the messages use it ("time zone").
const char* ZK_Settings_fieldName(int field);

enum ZK_SettingsStore {
    ZK_SETTINGS_STORED = 0,
    ZK_SETTINGS_NOT_INTEGER = 1,   // a day or night text is not an integer: nothing stored
    ZK_SETTINGS_MOBILE_FAILED = 2, // a mobile-data text is too long: those five fields are
                                   // kept, everything else is stored
};

// OK: stores the form into `sector` (256 bytes) and `serverSetting`. Returns
// ZK_SettingsStore; `message` receives the text to show for 1 and 2.
[[nodiscard]] int ZK_Settings_store(const SettingsForm& form, uint8_t* sector,
                                    ServerSetting* serverSetting, std::string* message);

// "-3", " 12abc" -> -3, 12; no digits -> 0 (the time zone and port rule).
int32_t ZK_Settings_leadingInt(const std::string& text);
// A whole decimal integer (blanks around allowed). False for anything else.
[[nodiscard]] bool ZK_Settings_parseInt(const std::string& text, int32_t* out);

enum ZK_SettingsWrite {
    ZK_SETTINGS_WRITTEN = 0,
    ZK_SETTINGS_GONE = 1,     // the device left: nothing was written
    ZK_SETTINGS_FAILED = 2,   // a write was not answered with success (see cause)
    ZK_SETTINGS_NOT_KEPT = 3, // written, but the device reads back something else, or nothing
};

// Writes the edited sector and mobile-data record back: the parameter
// sector, the main-setting group (not for a device without a main setting,
// whose group would land on other data), a new information read, and the
// complete command. Then checks that the device holds what was written.
// No ServerSetting: the device's own record goes back into the group.
// Runs the device commands on the calling thread (1000 ms per reply at
// most each); the caller owns the link for that time.
[[nodiscard]] int ZK_Settings_writeBack(DeviceLink* link, const uint8_t* sector,
                                        const ServerSetting* serverSetting, std::string* cause);
