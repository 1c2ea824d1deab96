#include "httpserver.h"

#include "device/link.h"
#include "package/builder.h"
#include "sim.h"
#include "support/identity.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testutil {

using namespace std::chrono_literals;

int spawnWait(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || getsockname(fd, (sockaddr*)&a, &len) != 0) {
        close(fd);
        return -1;
    }
    close(fd);
    return ntohs(a.sin_port);
}

bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (sockaddr*)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

bool Lighttpd::start() {
    std::string d = dir.path();
    mkdir((d + "/www").c_str(), 0755);
    mkdir((d + "/www/secret").c_str(), 0755);
    testutil::writeText(d + "/users", "u:p\n");
    if (!makeCertificates())
        return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = freePort();
        tlsPort = freePort();
        if (port <= 0 || tlsPort <= 0 || port == tlsPort)
            continue;
        writeConfig();
        std::string conf = d + "/lighttpd.conf";
        std::vector<std::string> args{"lighttpd", "-D", "-f", conf};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, "lighttpd", nullptr, nullptr, argv.data(), environ) != 0)
            return false;
        if (waitUntilUp())
            return true;
        stop();
    }
    return false;
}
void Lighttpd::stop() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}
void Lighttpd::put(const std::string& name, const std::vector<uint8_t>& bytes) {
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1))
        mkdir((root() + "/" + name.substr(0, slash)).c_str(), 0755);
    writeFile(root() + "/" + name, bytes);
}
std::string Lighttpd::url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
}

bool Lighttpd::makeCertificates() {
    std::string d = dir.path() + "/";
    std::string ec = "ec:" + d + "ec.param";
    testutil::writeText(d + "ext.cnf", "subjectAltName=DNS:localhost\n"
                                       "basicConstraints=CA:FALSE\n");
    return spawnWait({"openssl", "ecparam", "-name", "prime256v1", "-out", d + "ec.param"}) == 0 &&
           spawnWait({"openssl", "req", "-x509", "-newkey", ec, "-nodes", "-keyout", d + "ca.key",
                      "-out", d + "ca.pem", "-days", "2", "-subj", "/CN=Korvana Test CA"}) == 0 &&
           spawnWait({"openssl", "req", "-newkey", ec, "-nodes", "-keyout", d + "srv.key", "-out",
                      d + "srv.csr", "-subj", "/CN=localhost"}) == 0 &&
           spawnWait({"openssl", "x509", "-req", "-in", d + "srv.csr", "-CA", d + "ca.pem",
                      "-CAkey", d + "ca.key", "-CAcreateserial", "-out", d + "srv.pem", "-days",
                      "2", "-extfile", d + "ext.cnf"}) == 0;
}
void Lighttpd::writeConfig() {
    std::string d = dir.path();
    testutil::writeText(
        d + "/lighttpd.conf",
        "server.document-root = \"" + d + "/www\"\n" + "server.bind = \"127.0.0.1\"\n" +
            "server.port = " + std::to_string(port) + "\n" + "server.errorlog = \"" + d +
            "/error.log\"\n" +
            "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_openssl\")\n"
            "mimetype.assign = (\"\" => \"application/octet-stream\")\n"
            // The tests change files between requests: never serve a cached size.
            "server.stat-cache-engine = \"disable\"\n"
            "auth.backend = \"plain\"\n"
            "auth.backend.plain.userfile = \"" +
            d +
            "/users\"\n"
            "auth.require = (\"/secret/\" => (\"method\" => \"basic\", \"realm\" => "
            "\"korvana\", \"require\" => \"valid-user\"))\n"
            "$SERVER[\"socket\"] == \"127.0.0.1:" +
            std::to_string(tlsPort) +
            "\" {\n"
            "  ssl.engine = \"enable\"\n"
            "  ssl.pemfile = \"" +
            d + "/srv.pem\"\n  ssl.privkey = \"" + d + "/srv.key\"\n}\n");
}
bool Lighttpd::waitUntilUp() {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return false; // did not start (port taken): try others
        }
        if (accepts(port) && accepts(tlsPort))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void Lighttpd::putText(const std::string& name, const std::string& text) {
    put(name, std::vector<uint8_t>(text.begin(), text.end()));
}

} // namespace testutil

namespace testutil {

namespace {
const char kZipScript[] = R"(
import sys, zipfile
out, rest = sys.argv[1], sys.argv[2:]
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(0, len(rest), 2):
        z.write(rest[i + 1], rest[i])
)";
} // namespace

bool writeZip(const std::string& out,
              const std::vector<std::pair<std::string, std::vector<uint8_t>>>& members) {
    std::vector<std::string> args{"python3", "-c", kZipScript, out};
    int n = 0;
    for (const auto& m : members) {
        std::string source = out + ".member" + std::to_string(n++);
        writeFile(source, m.second);
        args.push_back(m.first);
        args.push_back(source);
    }
    bool ok = spawnWait(args) == 0;
    for (int i = 0; i < n; ++i)
        std::remove((out + ".member" + std::to_string(i)).c_str());
    return ok;
}

bool writeClientPackage(const std::string& out, uint32_t gpsSeconds) {
    std::vector<uint8_t> boot(0x1000), voice3(0x4000), gps3(0x10000), image(0x2000);
    ZK_Builder_fillPattern(boot.data(), boot.size(), 1);
    ZK_Builder_fillPattern(voice3.data(), voice3.size(), 2);
    ZK_Builder_fillPattern(gps3.data(), gps3.size(), 3);
    ZK_Builder_fillPattern(image.data(), image.size(), 4);
    PackageBuilder b;
    ZK_Builder_init(&b, ZK_TRAILER_520);
    ZK_Builder_setTitle(&b, (std::string(CLIENT_TAG) + " online test").c_str());
    b.regions[ZK_SLOT_BOOT] = {boot.data(), (uint32_t)boot.size(), 1, 0, 0};
    b.regions[ZK_SLOT_VOICE3] = {voice3.data(), (uint32_t)voice3.size(), 0, 1, gpsSeconds};
    b.regions[ZK_SLOT_GPS3] = {gps3.data(), (uint32_t)gps3.size(), 0, 1, gpsSeconds};
    BuildProgram program{};
    std::memcpy(program.entry.board, "GHW7", 4);
    program.entry.layout502 = 1;
    program.entry.useVoice3 = 1;
    program.entry.useGps3 = 1;
    program.image = image.data();
    program.imageSize = (uint32_t)image.size();
    program.scramble = 1;
    b.programs = {1, 1, &program};
    return ZK_Builder_write(&b, out.c_str(), nullptr) == 1;
}

} // namespace testutil

namespace testutil {

bool writeClientFlash(const std::string& path) {
    SimConfig config;
    std::string name = "prep" + std::to_string(getpid());
    config.name = name.c_str();
    config.flashFile = path.c_str();
    config.profile = "new-502";
    SimDevice* sim = ZK_Sim_create(config);
    if (!sim)
        return false;
    std::vector<uint8_t> block(256, 0);
    std::string client = std::string(CLIENT_TAG) + " GPS Warner GHW7";
    std::memcpy(block.data(), client.data(), client.size());
    ZK_Sim_writeFlash(sim, ZK_CLIENT_ADDR_502, block.data(), (uint32_t)block.size());
    bool saved = ZK_Sim_saveFlash(sim) == 1;
    return ZK_Sim_destroy(sim) == 1 && saved;
}

} // namespace testutil
