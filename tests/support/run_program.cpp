// Child process runner for black-box tests: fork/exec with two pipes drained
// by poll, so a child that fills one pipe never blocks on it.
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char **environ;

namespace {

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

[[noreturn]] void exec_child(const std::string &path, const std::vector<std::string> &args,
    const std::vector<std::string> &extra_env, int out_fd, int err_fd,
    const std::vector<int> &closed) {
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0)
        dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    for (int fd : closed)
        close(fd);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (char **e = environ; *e != nullptr; ++e)
        envp.push_back(*e);
    for (const std::string &e : extra_env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
}

// Reads what is ready on the pipes into out/err until both are at end of
// file or the deadline (0: none) passes. Returns false on the deadline.
bool drain(int out_fd, int err_fd, std::string *out, std::string *err, long long deadline) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *dest[2] = {out, err};
    int open_fds = 2;
    while (open_fds > 0) {
        int wait_ms = -1;
        if (deadline > 0) {
            long long left = deadline - now_ms();
            if (left <= 0)
                return false;
            wait_ms = static_cast<int>(left);
        }
        int n = poll(fds, 2, wait_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                dest[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    return true;
}

bool run_child(const std::string &path, const std::vector<std::string> &args, run_result *r,
    int time_limit_ms, const std::vector<std::string> &extra_env, const std::vector<int> &closed) {
    *r = run_result{};
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return false;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0)
        exec_child(path, args, extra_env, out_pipe[1], err_pipe[1], closed);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return false;
    }
    long long deadline = time_limit_ms > 0 ? now_ms() + time_limit_ms : 0;
    if (!drain(out_pipe[0], err_pipe[0], &r->out, &r->err, deadline)) {
        kill(pid, SIGKILL);
        r->timed_out = true;
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        r->exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r->term_signal = WTERMSIG(status);
    return true;
}

} // namespace

bool run_program(const std::string &path, const std::vector<std::string> &args, run_result *r,
    int time_limit_ms, const std::vector<std::string> &extra_env) {
    return run_child(path, args, r, time_limit_ms, extra_env, {});
}

bool run_program_closed(const std::string &path, const std::vector<std::string> &args,
    const std::vector<int> &closed, run_result *r, int time_limit_ms) {
    return run_child(path, args, r, time_limit_ms, {}, closed);
}
