#include "net/url.h"

#include <cctype>

namespace {

// Length of "scheme://" at the start of `url`, or 0 when it has none.
size_t schemeLength(const std::string& url) {
    size_t i = 0;
    if (url.empty() || !std::isalpha((unsigned char)url[0]))
        return 0;
    while (i < url.size() &&
           (std::isalnum((unsigned char)url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.'))
        ++i;
    return url.compare(i, 3, "://") == 0 ? i + 3 : 0;
}

} // namespace

std::string ZK_Url_mask(const std::string& url) {
    size_t start = schemeLength(url);
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos)
        end = url.size();
    size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start || at >= end)
        return url;
    size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at)
        return url; // a user name alone
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}
