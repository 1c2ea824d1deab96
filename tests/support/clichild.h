// A korvana-cli child process for the tests that must talk to it while it
// runs: on a pseudo-terminal, or with its output on pipes read as it comes.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testutil {

// A child korvana-cli with its descriptors as the test wants them.
class CliChild {
  public:
    ~CliChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {master_, out_, err_})
            if (fd >= 0)
                close(fd);
    }
    // On a pseudo-terminal (stdin, stdout and stderr), 100 columns wide.
    void startOnTerminal(const std::vector<std::string>& args) {
        struct winsize ws {};
        ws.ws_col = 100;
        ws.ws_row = 30;
        pid_ = forkpty(&master_, nullptr, nullptr, &ws);
        ASSERT_GE(pid_, 0);
        if (pid_ == 0)
            exec(args);
    }
    // stdin /dev/null, stdout and stderr pipes. With `smallOut` stdout's
    // pipe is as small as the system allows, so that a child that writes
    // much and is not read waits in its write.
    void startOnPipes(const std::vector<std::string>& args, bool smallOut = false) {
        int out[2], err[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        if (smallOut)
            (void)fcntl(out[1], F_SETPIPE_SZ, 4096);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            int devNull = open("/dev/null", O_RDONLY);
            dup2(devNull, 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            exec(args);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    // Reads `fd` into `text` until it holds `wanted` (true) or the stream
    // ends (false). The long bound only keeps a broken build from hanging.
    static bool readUntil(int fd, std::string& text, const std::string& wanted) {
        while (text.find(wanted) == std::string::npos) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 120000) <= 0)
                return false;
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            text.append(buf, (size_t)n);
        }
        return true;
    }
    static void readAll(int fd, std::string& text) { readUntil(fd, text, std::string(1, '\0')); }
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t pid() const { return pid_; }
    int master() const { return master_; }
    int out() const { return out_; }
    int err() const { return err_; }

  private:
    [[noreturn]] static void exec(const std::vector<std::string>& args) {
        std::vector<std::string> all{KORVANA_CLI_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    pid_t pid_ = -1;
    int master_ = -1, out_ = -1, err_ = -1;
};

} // namespace testutil
