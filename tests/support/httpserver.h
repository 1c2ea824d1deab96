// A real HTTP server for the tests: lighttpd on 127.0.0.1 with a plain and a
// TLS port (a throw-away CA made by openssl), Range support and basic
// authentication under /secret/. Started on free ports, stopped with the
// object.
#pragma once

#include "testutil.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testutil {

// Runs a program (no shell) and returns its exit status, or -1.
int spawnWait(std::vector<std::string> args);
// A port on 127.0.0.1 that was free a moment ago.
int freePort();
// Whether something accepts connections on 127.0.0.1:port.
bool accepts(int port);

class Lighttpd {
  public:
    Lighttpd() = default;
    ~Lighttpd() { stop(); }
    Lighttpd(const Lighttpd&) = delete;
    Lighttpd& operator=(const Lighttpd&) = delete;
    // False when lighttpd (with mod_openssl) or openssl is missing or did not come up.
    bool start();
    void stop();
    // Serves `bytes` as /name (name may hold subfolders that exist).
    void put(const std::string& name, const std::vector<uint8_t>& bytes);
    void putText(const std::string& name, const std::string& text);
    std::string url(const std::string& name) const;
    std::string root() const { return dir.path() + "/www"; }
    std::string caFile() const { return dir.file("ca.pem"); }

    TempDir dir;
    int port = -1, tlsPort = -1;

  private:
    bool makeCertificates();
    void writeConfig();
    bool waitUntilUp();
    pid_t pid = -1;
};

} // namespace testutil

namespace testutil {

// A zip archive made by Python's zipfile: members in order, deflated.
bool writeZip(const std::string& out,
              const std::vector<std::pair<std::string, std::vector<uint8_t>>>& members);

// A small package for this build's client (title: the client tag and
// " online test") that the simulated GHW7 device takes through the data
// path: boot, voice set 3, GPS set 3 dated `gpsSeconds`, and the program.
bool writeClientPackage(const std::string& out, uint32_t gpsSeconds);

} // namespace testutil

namespace testutil {

// A simulated GHW7 flash file (profile new-502) whose client block names this
// build's client, so that the device is accepted whatever the client tag.
bool writeClientFlash(const std::string& path);

} // namespace testutil
