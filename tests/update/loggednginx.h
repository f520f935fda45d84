// nginx on 127.0.0.1 through servers.py, with its access log read back: the
// status and the body bytes it sent for each request.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace update_test {

// A file that can't be opened reads as an empty string, just like an empty file.
inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LoggedNginx {
  public:
    struct Sent {
        std::string request;
        int status = 0;
        long long bytes = 0;
    };

    // `limitRate`: nginx's limit_rate ("50m"), empty for none; without `ranges`
    // nginx answers every Range request with the whole file (max_ranges 0).
    explicit LoggedNginx(const std::string& root, const std::string& limitRate = "",
                         bool ranges = true) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        std::vector<std::string> args = {"python3", ORV_TEST_SERVERS_PY, "nginx", root};
        if (!limitRate.empty())
            args.insert(args.end(), {"--limit-rate", limitRate});
        if (!ranges)
            args.push_back("--no-ranges");
        // These pointers borrow the strings' buffers, so `args` must not change from here until
        // the exec.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // If the child kept its own copy of this write end, closing `stdin_` in the parent
            // would never give it end of input.
            close(in[1]);
            close(out[0]);
            execvp("python3", argv.data());
            _exit(127);
        }
        close(in[0]);
        // With this end closed, a child that dies or a failed fork ends the read loop below
        // instead of blocking it.
        close(out[1]);
        stdin_ = in[1];
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        char log[4096] = {};
        // "PORT 8080 LOG /tmp/a.log" gives port 8080 and that path; %s stops at white space, and
        // 4095 leaves room for the NUL.
        if (std::sscanf(line.c_str(), "PORT %d LOG %4095s", &port_, log) == 2)
            log_ = log;
    }
    ~LoggedNginx() {
        // The close must precede waitpid, which blocks until the child exits: it is what gives the
        // child end of input.
        if (stdin_ >= 0)
            close(stdin_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }
    // nginx writes a request's line once it has ended: wait for `count` of them.
    std::vector<Sent> Transfers(size_t count) const {
        std::vector<Sent> out;
        for (int i = 0; i < 100; ++i) {
            // Each round reads the whole log again, so entries kept from the last one would be
            // counted twice.
            out.clear();
            std::istringstream lines(ReadAll(log_));
            for (std::string line; std::getline(lines, line);) {
                // `"GET /a HTTP/1.1" 200 512` gives the quoted request, status 200 and 512 bytes;
                // a line without two quotes is skipped.
                const size_t q1 = line.find('"'), q2 = line.find('"', q1 + 1);
                if (q1 == std::string::npos || q2 == std::string::npos)
                    continue;
                Sent s;
                s.request = line.substr(q1 + 1, q2 - q1 - 1);
                std::istringstream rest(line.substr(q2 + 1));
                rest >> s.status >> s.bytes;
                out.push_back(s);
            }
            if (out.size() >= count)
                break;
            // 100 rounds of 20 ms wait about 2 s; after that the result may hold fewer than
            // `count` entries, so callers check its size.
            usleep(20000);
        }
        return out;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
    std::string log_;
};

}  // namespace update_test
