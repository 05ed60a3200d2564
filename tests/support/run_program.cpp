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
#include <functional>

extern char **environ;

namespace {

long long now_ms() {
    timespec ts{};
    // The monotonic clock keeps deadlines right when the system time is changed during a test.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Runs in the forked child and does not return. The pipe ends are close-on-exec, but the copies
// that dup2 makes on 1 and 2 are not, so the new program keeps just those copies of the pipes.
[[noreturn]] void exec_child(const std::string &path, const std::vector<std::string> &args,
    const std::vector<std::string> &extra_env, int out_fd, int err_fd,
    const std::vector<int> &closed) {
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0)
        dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // This has to follow the dup2 calls, which would otherwise open the same descriptors again.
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
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which exit would
    // run and flush a second time. The parent sees a program that could not be executed as exit
    // code 127, not as a failed start.
    _exit(127);
}

// Reads what is ready on the child's pipes until done() holds, both pipes
// are at end of file (each is closed then) or the deadline (0: none) passes.
// Returns false on the deadline.
bool pump(run_child *c, long long deadline, const std::function<bool()> &done) {
    // Pointers into the run_child let one loop serve both pipes, and a closed pipe is marked -1
    // where later calls will see it.
    int *fds[2] = {&c->out_fd, &c->err_fd};
    std::string *dest[2] = {&c->out, &c->err};
    while ((c->out_fd >= 0 || c->err_fd >= 0) && !done()) {
        int wait_ms = -1;
        if (deadline > 0) {
            // The time left is worked out anew in each round, so the deadline bounds the whole
            // call and a child that keeps writing cannot extend it.
            long long left = deadline - now_ms();
            if (left <= 0)
                return false;
            wait_ms = static_cast<int>(left);
        }
        // poll ignores a negative descriptor and reports no events for it, so a pipe that is
        // already closed can keep its slot.
        pollfd pfd[2] = {{c->out_fd, POLLIN, 0}, {c->err_fd, POLLIN, 0}};
        int n = poll(pfd, 2, wait_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a hang-up with no data left is reported
            // as POLLHUP, and the read then returns 0 and closes the pipe.
            if (pfd[i].fd < 0 || pfd[i].revents == 0)
                continue;
            char buf[65536];
            ssize_t got = read(pfd[i].fd, buf, sizeof buf);
            if (got > 0) {
                dest[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(*fds[i]);
                *fds[i] = -1;
            }
        }
    }
    return true;
}

bool start_child(const std::string &path, const std::vector<std::string> &args,
    const std::vector<std::string> &extra_env, const std::vector<int> &closed, run_child *c) {
    *c = run_child{};
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile; a stray write end
    // there would hold back end of file.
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
    // The parent has to drop its write ends, or its own copies would keep the pipes from reaching
    // end of file after the child ends.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return false;
    }
    c->pid = pid;
    c->out_fd = out_pipe[0];
    c->err_fd = err_pipe[0];
    return true;
}

bool run_child_to_end(const std::string &path, const std::vector<std::string> &args, run_result *r,
    int time_limit_ms, const std::vector<std::string> &extra_env, const std::vector<int> &closed) {
    *r = run_result{};
    run_child c;
    if (!start_child(path, args, extra_env, closed, &c))
        return false;
    return run_program_finish(&c, r, time_limit_ms);
}

} // namespace

bool run_program(const std::string &path, const std::vector<std::string> &args, run_result *r,
    int time_limit_ms, const std::vector<std::string> &extra_env) {
    return run_child_to_end(path, args, r, time_limit_ms, extra_env, {});
}

bool run_program_closed(const std::string &path, const std::vector<std::string> &args,
    const std::vector<int> &closed, run_result *r, int time_limit_ms) {
    return run_child_to_end(path, args, r, time_limit_ms, {}, closed);
}

bool run_program_start(const std::string &path, const std::vector<std::string> &args,
    run_child *c) {
    return start_child(path, args, {}, {}, c);
}

bool run_program_line(run_child *c, const std::string &prefix, std::string *rest,
    int time_limit_ms) {
    size_t at = std::string::npos, end = std::string::npos;
    // Searches the collected output from its start and ignores a last line without a line feed.
    // With prefix "port=" and output "up\nport=80\n", the second line begins at 3, at becomes 8,
    // end is 10 and the rest is "80".
    auto found = [&] {
        for (size_t pos = 0; pos < c->out.size(); pos = end + 1) {
            end = c->out.find('\n', pos);
            if (end == std::string::npos)
                return false;
            if (c->out.compare(pos, prefix.size(), prefix) == 0 && end - pos >= prefix.size()) {
                at = pos + prefix.size();
                return true;
            }
        }
        return false;
    };
    pump(c, now_ms() + time_limit_ms, found);
    // The search is repeated instead of trusting pump, which returns true at end of file too. The
    // output stays in c->out, so the same prefix finds the same line again and run_program_finish
    // still returns it.
    if (!found())
        return false;
    *rest = c->out.substr(at, end - at);
    return true;
}

bool run_program_finish(run_child *c, run_result *r, int time_limit_ms) {
    if (c->pid < 0)
        return false;
    *r = run_result{};
    long long deadline = time_limit_ms > 0 ? now_ms() + time_limit_ms : 0;
    // The condition is never met, so pump goes on reading until both pipes are closed or it gives
    // up.
    if (!pump(c, deadline, [] { return false; })) {
        kill(c->pid, SIGKILL);
        r->timed_out = true;
    }
    for (int *fd : {&c->out_fd, &c->err_fd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    int status = 0;
    while (waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Marks the child as reaped. A second call then returns early and cannot signal or wait for a
    // process that has since been given this id.
    c->pid = -1;
    if (WIFEXITED(status))
        r->exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r->term_signal = WTERMSIG(status);
    r->out = std::move(c->out);
    r->err = std::move(c->err);
    return true;
}
