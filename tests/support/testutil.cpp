#include "testutil.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testutil {

TempDir::TempDir() {
    std::string base = std::filesystem::temp_directory_path().string() + "/korvana-test-XXXXXX";
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

namespace {

struct PrivateState {
    TempDir dir;
    PrivateState() { setenv("XDG_STATE_HOME", dir.path().c_str(), 1); }
};
// Set before main, so that children started any way inherit it.
const PrivateState g_privateState;

} // namespace

const std::string& stateHome() {
    return g_privateState.dir.path();
}

std::string fixture(const std::string& name) {
    return std::string(KORVANA_FIXTURE_DIR) + "/" + name;
}

CliResult runCli(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    TempDir dir;
    std::string outPath = dir.file("out"), errPath = dir.file("err");
    std::vector<std::string> all{KORVANA_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string var(*e);
        bool replaced = false;
        for (const std::string& set : env) {
            size_t name = set.find('=');
            replaced = replaced || (name != std::string::npos &&
                                    var.compare(0, name + 1, set, 0, name + 1) == 0);
        }
        if (!replaced)
            vars.push_back(var);
    }
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        throw std::runtime_error("cannot start korvana-cli");
    int status = 0;
    waitpid(pid, &status, 0);
    auto slurp = [](const std::string& p) {
        auto v = readFile(p);
        return std::string(v.begin(), v.end());
    };
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {code, slurp(outPath), slurp(errPath)};
}

} // namespace testutil
