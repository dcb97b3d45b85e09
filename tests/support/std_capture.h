// Captures what the library writes to standard output and standard error,
// by pointing file descriptors 1 and 2 at temporary files for a while.
// Keep assertions outside the captured stretch: the test framework prints
// to standard output too.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kxtest {

class StdCapture {
  public:
    StdCapture() {
        std::fflush(stdout);
        std::fflush(stderr);
        begin(STDOUT_FILENO, out_);
        begin(STDERR_FILENO, err_);
    }
    ~StdCapture() { finish(); }
    StdCapture(const StdCapture &) = delete;
    StdCapture &operator=(const StdCapture &) = delete;

    // Ends the capture (once) and keeps what was written.
    void finish() {
        if (done_) return;
        done_ = true;
        std::fflush(stdout);
        std::fflush(stderr);
        outText_ = end(STDOUT_FILENO, out_);
        errText_ = end(STDERR_FILENO, err_);
    }
    const std::string &out() { finish(); return outText_; }
    const std::string &err() { finish(); return errText_; }

  private:
    struct Channel {
        int saved = -1;
        int file = -1;
    };
    static void begin(int fd, Channel &ch) {
        char name[] = "/tmp/kxtest-std-XXXXXX";
        ch.file = mkstemp(name);
        if (ch.file < 0) std::abort();
        unlink(name);
        ch.saved = dup(fd);
        dup2(ch.file, fd);
    }
    static std::string end(int fd, Channel &ch) {
        dup2(ch.saved, fd);
        close(ch.saved);
        std::string text;
        char chunk[4096];
        lseek(ch.file, 0, SEEK_SET);
        for (ssize_t n; (n = read(ch.file, chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
        close(ch.file);
        return text;
    }
    Channel out_, err_;
    std::string outText_, errText_;
    bool done_ = false;
};

}  // namespace kxtest
