// Settings commands: settings show, settings set. They run the settings
// dialog's own rules (appcore/settings.h) over the device's sector, so the
// command line stores exactly what the window would.
#include "cli.h"
#include "format.h"
#include "prompt.h"
#include "record.h"
#include "session.h"

#include "appcore/settings.h"
#include "support/identity.h"
#include "support/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return (char)std::tolower(c); });
    return s;
}

void printMessage(const std::string& text) {
    const char* en = ZK_Text_english(text.c_str());
    if (*en)
        std::fprintf(stderr, "%s (%s)\n", text.c_str(), en);
    else
        std::fprintf(stderr, "%s\n", text.c_str());
}

// The band's short name: its label up to the range, "K1 Band(24.050~24.150)" -> "K1 Band".
std::string bandName(const char* label) {
    std::string s(label);
    size_t paren = s.find('(');
    return paren == std::string::npos ? s : s.substr(0, paren);
}

// Band by index, label or name, with or without " Band", in any case. -1 when none.
int findBand(const SettingsForm& form, const std::string& key) {
    std::string want = lower(key);
    for (int i = 0; i < form.bands.count; ++i) {
        std::string label = lower(form.bands.labels[i]);
        std::string name = lower(bandName(form.bands.labels[i]));
        std::string word =
            name.size() > 5 && name.ends_with(" band") ? name.substr(0, name.size() - 5) : name;
        if (want == label || want == name || want == word || want == std::to_string(i))
            return i;
    }
    return -1;
}

bool parseSwitch(const std::string& value, bool* out) {
    std::string v = lower(value);
    if (v == "on" || v == "1" || v == "true" || v == "yes") {
        *out = true;
        return true;
    }
    if (v == "off" || v == "0" || v == "false" || v == "no") {
        *out = false;
        return true;
    }
    return false;
}

// Opens the device and runs the settings button's checks. CLI_EXIT_OK with
// the snapshot, else the exit code (the reason is printed).
int openSettings(const CliContext& ctx, CliSession& s, SettingsSnapshot* snap, bool forWrite,
                 bool yes) {
    int rc = KorvanaCli_openSession(ctx, s);
    if (rc != CLI_EXIT_OK)
        return rc;
    std::string text;
    switch (ZK_Settings_precheck(s.link, snap, &text)) {
    case ZK_SETTINGS_READY:
        return CLI_EXIT_OK;
    case ZK_SETTINGS_NO_HARDWARE:
        std::fprintf(stderr, "%s\n", ZK_TEXT_NO_HARDWARE);
        return CLI_EXIT_FAILED;
    case ZK_SETTINGS_INCOMPLETE:
        (void)KorvanaCli_reportIncomplete(s);
        return CLI_EXIT_FAILED;
    case ZK_SETTINGS_NOT_INITIALISED:
    case ZK_SETTINGS_UPGRADE_TOOL:
        std::fprintf(stderr, "%s\n", text.c_str());
        return CLI_EXIT_FAILED;
    case ZK_SETTINGS_ASK_RADAR: {
        if (!forWrite || yes)
            return CLI_EXIT_OK;
        if (!isatty(STDIN_FILENO)) {
            std::fprintf(stderr, "%s\nnot asking without a terminal; pass --yes\n",
                         ZK_TEXT_RADAR_UNKNOWN);
            return CLI_EXIT_USAGE;
        }
        return KorvanaCli_askYesNo(ZK_TEXT_RADAR_UNKNOWN) ? CLI_EXIT_OK : CLI_EXIT_FAILED;
    }
    default:
        return CLI_EXIT_FAILED;
    }
}

nlohmann::json formJson(const SettingsForm& f, const SettingsSnapshot& snap) {
    nlohmann::json j;
    j["schema"] = 1;
    j["caption"] = f.caption;
    j["paramType"] = f.paramType;
    j["radarType"] = snap.radarType;
    j["bands"] = nlohmann::json::array();
    for (int i = 0; i < f.bands.count; ++i)
        j["bands"].push_back({{"index", i},
                              {"label", f.bands.labels[i]},
                              {"name", bandName(f.bands.labels[i])},
                              {"on", f.bandTicked[i]}});
    if (f.bands.declared > f.bands.count)
        j["bandsNotShown"] = f.bands.declared - f.bands.count;
    if (f.frequencyVisible)
        j["frequencyDisplay"] = f.frequency;
    if (f.milesVisible)
        j["milesPerHour"] = f.miles;
    if (f.timeZoneVisible)
        j["timeZone"] = ZK_Settings_leadingInt(f.timeZone);
    if (f.dayVisible)
        j["dayStart"] = ZK_Settings_leadingInt(f.dayStart);
    if (f.nightVisible)
        j["nightStart"] = ZK_Settings_leadingInt(f.nightStart);
    if (f.carrierVisible)
        j["mobile"] = {{"carrier", ZK_Settings_presetName(f, f.presetRow)},
                       {"carrierRow", f.presetRow},
                       {"apn", f.apn},
                       {"user", f.user},
                       {"password", f.password},
                       {"server", f.server},
                       {"port", f.port},
                       {"credentialsEditable", f.credentialsEditable},
                       {"serverEditable", f.serverEditable}};
    return j;
}

void printForm(const SettingsForm& f) {
    std::printf("%s\n", f.caption.c_str());
    std::printf("sector form: %d\n", f.paramType);
    std::printf("radar bands:\n");
    for (int i = 0; i < f.bands.count; ++i)
        std::printf("  %2d [%c] %s\n", i, f.bandTicked[i] ? 'x' : ' ', f.bands.labels[i]);
    if (f.bands.declared > f.bands.count)
        std::printf("  (%d more bands declared than the sector holds; not shown)\n",
                    f.bands.declared - f.bands.count);
    if (f.frequencyVisible)
        std::printf("radar frequency display: %s\n", f.frequency ? "on" : "off");
    if (f.milesVisible)
        std::printf("miles per hour: %s\n", f.miles ? "on" : "off");
    if (f.timeZoneVisible)
        std::printf("time zone: %s (-12 to 13)\n", f.timeZone.c_str());
    if (f.dayVisible)
        std::printf("daytime screen start: %s (3 to 10)\n", f.dayStart.c_str());
    if (f.nightVisible)
        std::printf("nighttime screen start: %s (15 to 23)\n", f.nightStart.c_str());
    if (f.carrierVisible) {
        std::printf("carrier: %s%s\n", ZK_Settings_presetName(f, f.presetRow).c_str(),
                    f.credentialsEditable ? "" : " (fixed APN, user and password)");
        std::printf("apn: %s\nuser: %s\npassword: %s\n", f.apn.c_str(), f.user.c_str(),
                    f.password.empty() ? "" : "(set)");
        std::printf("server: %s%s\nport: %s\n", f.server.c_str(),
                    f.serverEditable ? "" : " (fixed)", f.port.c_str());
    }
}

int runShow(const CliContext& ctx, bool json) {
    if (json)
        ZK_Log_setSink(nullptr, nullptr);
    CliSession s;
    SettingsSnapshot snap;
    int rc = openSettings(ctx, s, &snap, false, false);
    if (rc != CLI_EXIT_OK)
        return rc;
    SettingsForm form;
    ZK_Settings_load(snap, CLIENT_BRAND, CLIENT_TAG, &form);
    if (json)
        KorvanaCli_printJson(formJson(form, snap), 2);
    else
        printForm(form);
    return CLI_EXIT_OK;
}

struct Assignment {
    std::string key, value;
};

// Applies one KEY=VALUE to the form. Empty on success, else why it is
// refused. The values' ranges are the core's to check (ZK_Settings_validate).
std::string apply(SettingsForm& f, const Assignment& a) {
    const std::string key = lower(a.key);
    auto text = [&](std::string* out) -> std::string {
        *out = a.value;
        return {};
    };
    auto toggle = [&](bool visible, bool* out, const char* what) -> std::string {
        if (!visible)
            return std::string("this device has no ") + what + " setting";
        if (!parseSwitch(a.value, out))
            return a.key + ": say on or off";
        return {};
    };
    if (key.starts_with("band:") || key.starts_with("band.")) {
        int i = findBand(f, a.key.substr(5));
        if (i < 0)
            return "no band called \"" + a.key.substr(5) + "\" (see 'settings show')";
        return toggle(true, &f.bandTicked[i], "band");
    }
    if (key == "frequency-display")
        return toggle(f.frequencyVisible, &f.frequency, "radar frequency display");
    if (key == "miles")
        return toggle(f.milesVisible, &f.miles, "miles per hour");
    if (key == "timezone" || key == "time-zone")
        return f.timeZoneVisible ? text(&f.timeZone) : "this device has no time zone setting";
    if (key == "day-start")
        return f.dayVisible ? text(&f.dayStart) : "this device has no daytime setting";
    if (key == "night-start")
        return f.nightVisible ? text(&f.nightStart) : "this device has no nighttime setting";
    const bool mobileKey = key == "carrier" || key == "apn" || key == "user" || key == "password" ||
                           key == "server" || key == "port";
    if (!mobileKey)
        return "unknown setting \"" + a.key +
               "\" (band:NAME, frequency-display, miles, timezone, day-start, night-start, "
               "carrier, apn, user, password, server, port)";
    if (!f.carrierVisible)
        return "this build or device has no mobile-data settings";
    if (key == "carrier") {
        for (int32_t row = 0; row < f.presetCount; ++row)
            if (lower(ZK_Settings_presetName(f, row)) == lower(a.value) ||
                a.value == std::to_string(row)) {
                ZK_Settings_selectPreset(&f, row);
                return {};
            }
        return "no carrier called \"" + a.value + "\"";
    }
    if (key == "server" || key == "port") {
        if (!f.serverEditable)
            return "the server and port are fixed for this device";
        (key == "server" ? f.server : f.port) = a.value;
        return {};
    }
    if (!f.credentialsEditable)
        return "the carrier " + ZK_Settings_presetName(f, f.presetRow) +
               " fixes the APN, user and password";
    (key == "apn" ? f.apn : key == "user" ? f.user : f.password) = a.value;
    return {};
}

int runSet(const CliContext& ctx, const std::vector<std::string>& items, bool yes) {
    std::vector<Assignment> list;
    for (const std::string& item : items) {
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) {
            std::fprintf(stderr, "settings set: \"%s\" is not KEY=VALUE\n", item.c_str());
            return CLI_EXIT_USAGE;
        }
        list.push_back({item.substr(0, eq), item.substr(eq + 1)});
    }
    // A carrier fills APN, user and password: it goes first, so that they can
    // be given after it in any order.
    std::stable_partition(list.begin(), list.end(),
                          [](const Assignment& a) { return lower(a.key) == "carrier"; });

    CliSession s;
    SettingsSnapshot snap;
    int rc = openSettings(ctx, s, &snap, true, yes);
    if (rc != CLI_EXIT_OK)
        return rc;
    SettingsForm form;
    ZK_Settings_load(snap, CLIENT_BRAND, CLIENT_TAG, &form);
    for (const Assignment& a : list) {
        std::string why = apply(form, a);
        if (!why.empty()) {
            std::fprintf(stderr, "settings set: %s\n", why.c_str());
            return CLI_EXIT_USAGE;
        }
    }
    std::string message;
    if (ZK_Settings_validate(form, &message) != ZK_FIELD_NONE) {
        std::fprintf(stderr, "settings set: %s\n", message.c_str());
        return CLI_EXIT_USAGE;
    }
    int stored = ZK_Settings_store(form, snap.sector, &snap.serverSetting, &message);
    if (stored != ZK_SETTINGS_STORED) {
        // The dialog would still store the rest; a command line writes all or nothing.
        printMessage(message);
        std::fprintf(stderr, "nothing was written\n");
        return CLI_EXIT_USAGE;
    }
    std::string cause;
    CliRecord record(ZK_HISTORY_SETTINGS_WRITE);
    record.device(s);
    int written = ZK_Settings_writeBack(s.link, snap.sector, &snap.serverSetting, &cause);
    switch (written) {
    case ZK_SETTINGS_WRITTEN:
        record.finish(true, ZK_TEXT_CONFIG_SUCCESS, written, "");
        std::printf("%s\n", ZK_TEXT_CONFIG_SUCCESS);
        return CLI_EXIT_OK;
    case ZK_SETTINGS_GONE:
        record.finish(false, ZK_TEXT_NO_HARDWARE, written, cause);
        std::fprintf(stderr, "%s\n", ZK_TEXT_NO_HARDWARE);
        return CLI_EXIT_FAILED;
    default:
        record.finish(false, ZK_TEXT_CONFIG_FAILED, written, cause);
        std::fprintf(stderr, "%s\ncause: %s\n", ZK_TEXT_CONFIG_FAILED, cause.c_str());
        return CLI_EXIT_FAILED;
    }
}

} // namespace

void KorvanaCli_addSettingsCommands(CLI::App& app, CliContext& ctx) {
    static struct {
        bool json = false;
        bool yes = false;
        std::vector<std::string> items;
    } opts;

    auto* settings = app.add_subcommand("settings", "Show or change the device's settings");
    settings->require_subcommand(1);
    auto* show = settings->add_subcommand("show", "Show the settings the device holds");
    show->add_flag("--json", opts.json, "Print them as JSON");
    show->callback([&ctx] { ctx.exitCode = runShow(ctx, opts.json); });

    auto* set = settings->add_subcommand(
        "set", "Change settings and write them to the device, e.g. band:K1=off timezone=-3 "
               "day-start=7 carrier=Movistar (keys: see 'settings show')");
    set->add_option("KEY=VALUE", opts.items, "Settings to change")->required();
    set->add_flag("--yes,-y", opts.yes, "Go on when the radar type is not identified");
    set->callback([&ctx] { ctx.exitCode = runSet(ctx, opts.items, opts.yes); });
}
