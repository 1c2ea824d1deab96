// URLs as people may see them: the password of a URL's user never reaches a
// screen, a log or a file meant to be read.
#pragma once

#include <string>

// `url` with the password of its user information replaced by "***":
// "http://user:pw@host/p" gives "http://user:***@host/p". The user name stays,
// so that a reader can tell which account was used. A URL without a scheme
// is read as the downloader reads it (its host first). The user information
// ends at the last '@' before the path, query or fragment, so a password
// holding an '@' is hidden whole. Anything else is returned unchanged.
std::string ZK_Url_mask(const std::string& url);
