#include "appcore/texts.h"

#include <cstring>

const char* ZK_Text_english(const char* text) {
    static const struct {
        const char* chinese;
        const char* english;
    } table[] = {
        {ZK_TEXT_PROVINCE_TOO_LARGE, "The chosen provinces' data is larger than the device holds."},
        {ZK_TEXT_PROVINCE_AT_LEAST_ONE, "Choose at least one province."},
        {ZK_TEXT_PROVINCE_CAPTION, "Province selection"},
        {ZK_TEXT_ENTER_INTEGER, "enter a whole number"},
        {ZK_TEXT_APN_ERROR, "the APN is too long"},
        {ZK_TEXT_USER_ERROR, "the user name is too long"},
        {ZK_TEXT_PASSWORD_ERROR, "the password is too long"},
        {ZK_TEXT_SERVER_ERROR, "the server name is too long"},
        {ZK_TEXT_PORT_ERROR, "the port is too long"},
    };
    for (const auto& row : table)
        if (text && std::strcmp(text, row.chinese) == 0)
            return row.english;
    return "";
}
