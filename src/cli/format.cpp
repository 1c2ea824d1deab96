#include "format.h"

#include "package/transform.h"
#include "support/text.h"

#include <cstdio>

std::string KorvanaCli_date(const RegionDate& d, int form) {
    if (d.year == 0)
        return {};
    char text[32];
    switch (form) {
    case CLI_DATE_DAY:
        std::snprintf(text, sizeof text, "%04u-%02u-%02u", (unsigned)d.year, (unsigned)d.month,
                      (unsigned)d.day);
        break;
    case CLI_DATE_TIME:
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", (unsigned)d.year,
                      (unsigned)d.month, (unsigned)d.day, (unsigned)d.hour, (unsigned)d.minute,
                      (unsigned)d.second);
        break;
    case CLI_DATE_COMPACT:
        std::snprintf(text, sizeof text, "%u%02u%02u", (unsigned)d.year, (unsigned)d.month,
                      (unsigned)d.day);
        break;
    default:
        std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", (unsigned)d.year,
                      (unsigned)d.month, (unsigned)d.day, (unsigned)d.hour, (unsigned)d.minute,
                      (unsigned)d.second);
        break;
    }
    return text;
}

std::string KorvanaCli_bytes(uint64_t n) {
    char text[32];
    if (n >= 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f MiB", (double)n / (1024.0 * 1024.0));
    else if (n >= 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", (double)n / 1024.0);
    else
        std::snprintf(text, sizeof text, "%llu B", (unsigned long long)n);
    return text;
}

std::string KorvanaCli_duration(uint64_t seconds) {
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", (unsigned long long)(seconds / 3600),
                      (unsigned long long)(seconds / 60 % 60), (unsigned long long)(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", (unsigned long long)(seconds / 60),
                      (unsigned long long)(seconds % 60));
    return text;
}

std::string KorvanaCli_expected(uint64_t ms) {
    if (ms < 1000)
        return "under a second";
    uint64_t s = (ms + 500) / 1000;
    char text[48];
    if (s >= 60)
        std::snprintf(text, sizeof text, "about %llu min %02llu s", (unsigned long long)(s / 60),
                      (unsigned long long)(s % 60));
    else
        std::snprintf(text, sizeof text, "about %llu s", (unsigned long long)s);
    return text;
}

namespace {

template <typename Json> Json safe(const Json& value) {
    if (value.is_string())
        return ZK_Text_utf8Safe(value.template get<std::string>());
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value)
            out.push_back(safe(item));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[ZK_Text_utf8Safe(it.key())] = safe(it.value());
        return out;
    }
    return value;
}

template <typename Json> void print(const Json& document, int indent) {
    std::printf("%s\n", safe(document).dump(indent).c_str());
    std::fflush(stdout);
}

} // namespace

void KorvanaCli_printJson(const nlohmann::ordered_json& document, int indent) {
    print(document, indent);
}

void KorvanaCli_printJson(const nlohmann::json& document, int indent) {
    print(document, indent);
}
