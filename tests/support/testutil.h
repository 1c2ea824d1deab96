// Helpers shared by the tests: private temporary directories, files, and
// running the korvana-cli binary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

// A fresh directory under the build's temp area, removed with its contents.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
void writeText(const std::string& path, const std::string& text);
std::string fixture(const std::string& name); // path under tests/fixtures

struct CliResult {
    int exitCode;
    std::string out;
    std::string err;
};
// Runs korvana-cli with `args` (no shell), stdin from /dev/null; `env`
// ("NAME=VALUE") is set on top of the test's own environment.
CliResult runCli(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// Every program a test process starts keeps its history (XDG_STATE_HOME)
// here, a private folder that goes with the process, never in the user's home.
const std::string& stateHome();

} // namespace testutil
