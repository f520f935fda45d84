// The nginx configuration the README gives operators, run as it stands on
// 127.0.0.1: the headers it sends for the manifest, the list and a patch file are
// the ones the launcher's up-to-date check and caches in front rely on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "transfer/httpclient.h"

namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The server block of the README's section on serving, its listen and root lines
// pointed at the test's port and folder.
std::string ReadmeServerBlock(int port, const std::string& root) {
    std::istringstream in(ReadAll(ORV_README));
    std::string line, block;
    bool inSection = false, inBlock = false;
    while (std::getline(in, line)) {
        // Each heading of this level decides anew, so the next one after the wanted section ends
        // it.
        if (line.starts_with("### "))
            inSection = line.find("Serving a patch set") != std::string::npos;
        // The four spaces are the Markdown indent of a code block; the line must match exactly.
        if (inSection && line == "    server {")
            inBlock = true;
        if (!inBlock)
            continue;
        // Takes the Markdown indent off. Every line inside the block needs at least four
        // characters, because substr throws when it starts past the end.
        std::string text = line.substr(4);
        if (text.find("listen 80;") != std::string::npos)
            text = "listen 127.0.0.1:" + std::to_string(port) + ";";
        else if (text.find("root /srv/www;") != std::string::npos)
            text = "root " + root + ";";
        block += text + "\n";
        // Compared with the raw line, so only a brace at the indent of "server {" ends the block;
        // the deeper ones that close locations don't.
        if (line == "    }")
            break;
    }
    // Empty when the section or its server block wasn't found, which the test checks for before it
    // starts nginx.
    return block;
}

// Binding with port 0 lets the kernel choose a free port, and getsockname tells which one it was.
// Returns 0 if either call fails.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    // The port has to be released here, since nginx binds it itself.
    close(fd);
    return port;
}

// Runs nginx as a child process for the lifetime of the object, with its configuration, logs, pid
// file and temporary folders all under dir.
class ReadmeNginx {
  public:
    ReadmeNginx(const std::string& dir, const std::string& serverBlock) : dir_(dir) {
        const std::string conf = dir + "/nginx.conf";
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement, before the fork. Started as root, nginx would otherwise hand its workers to
        // an unprivileged user, who can't enter a folder made by mkdtemp (mode 0700).
        std::ofstream(conf) << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\n"
                            << "pid " << dir << "/nginx.pid;\nerror_log " << dir
                            << "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                            << "include /etc/nginx/mime.types;\naccess_log " << dir
                            << "/access.log;\nclient_body_temp_path " << dir << "/body;\n"
                            << "proxy_temp_path " << dir << "/proxy;\nfastcgi_temp_path " << dir
                            << "/fastcgi;\nuwsgi_temp_path " << dir << "/uwsgi;\nscgi_temp_path "
                            << dir << "/scgi;\n"
                            << serverBlock << "}\n";
        pid_ = fork();
        if (pid_ == 0) {
            // With "daemon off" nginx stays in the foreground, so pid_ remains the master process
            // that the destructor signals.
            execlp("nginx", "nginx", "-c", conf.c_str(), "-p", dir.c_str(), "-g", "daemon off;",
                   nullptr);
            // Reached only if nginx couldn't be started. _exit skips the exit handlers and stream
            // buffers the child copied from the test program.
            _exit(127);
        }
    }
    ~ReadmeNginx() {
        // After a failed fork pid_ is -1, and kill with -1 would signal every process the user may
        // signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string ErrorLog() const { return ReadAll(dir_ + "/error.log"); }

  private:
    std::string dir_;
    pid_t pid_ = -1;
};

// A status of 0 means that no response has arrived; the polling loop and Get both rely on it.
struct Answer {
    long status = 0;
    std::string cacheControl, etag, lastModified, encoding;
    std::string body;
};

// Writes into the caller's Answer, which must outlive the recorder.
class Recorder : public transfer::HttpReceiver {
  public:
    explicit Recorder(Answer& a) : a_(a) {}
    platform::Expected<Next> OnResponse(const transfer::HttpResponse& r) override {
        a_.status = r.status();
        // Only the first value of a repeated header is kept, and a missing header reads the same
        // as an empty one.
        const auto one = [&r](const char* name) {
            const auto v = r.Header(name);
            return v.empty() ? std::string() : v[0];
        };
        a_.cacheControl = one("Cache-Control");
        a_.etag = one("ETag");
        a_.lastModified = one("Last-Modified");
        a_.encoding = one("Content-Encoding");
        return Next::kMore;
    }
    platform::Expected<Next> OnBody(const char* data, size_t size) override {
        a_.body.append(data, size);
        return Next::kMore;
    }

  private:
    Answer& a_;
};

// A client error counts as a failure only if no status was recorded, so callers can check answers
// such as 304 and 404 themselves.
Answer Get(const std::string& url, const std::vector<std::string>& headers = {}) {
    Answer a;
    transfer::HttpClient client("test");
    Recorder r(a);
    const platform::Status s = client.Get(url, r, 10, headers);
    EXPECT_TRUE(s || a.status != 0) << url << ": " << s.error().Message();
    return a;
}

TEST(OperatorsNginx, TheReadmeConfigurationSendsWhatCachesAndTheLauncherNeed) {
    char tmpl[] = "/tmp/orv-readme-nginx-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string folder = dir + "/www/update_regular6";
    fs::create_directories(folder);
    const std::string manifest = "10050\n10095 sound_bells.txt\n";
    const std::string big(100000, 'b');  // large enough for nginx to consider compressing
    std::ofstream(folder + "/update1.htm") << manifest + std::string(4000, '\n');
    std::ofstream(folder + "/update1.sig") << "orv-signed-list 1\n";
    std::ofstream(folder + "/update1.pre") << "orv-preload-list 1\n";
    // The file does exist on disk, so the 404 expected for it at the end must come from the
    // configuration.
    std::ofstream(folder + "/update1.history") << "private\n";
    std::ofstream(folder + "/sound_bells.txt") << big;
    std::ofstream(folder + "/bells.9a3e.zst") << "patch";

    const int port = FreePort();
    const std::string block = ReadmeServerBlock(port, dir + "/www");
    ASSERT_NE(block.find("location"), std::string::npos) << "no server block in the README";
    ReadmeNginx nginx(dir, block);
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/update_regular6/";
    Answer m;
    // Waits for nginx to come up: up to 100 tries with 50 ms before each, ending at the first
    // answer of any status.
    for (int i = 0; i < 100 && m.status == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Get isn't used here, because it would fail the test on the connections refused while
        // nginx is still starting.
        transfer::HttpClient probe("test");
        Recorder r(m);
        (void)probe.Get(base + "update1.htm", r, 2);
    }
    ASSERT_EQ(m.status, 200) << nginx.ErrorLog();

    // Offering compression gives the empty Content-Encoding checks their meaning: the server could
    // have compressed and didn't.
    const std::vector<std::string> gzip = {"Accept-Encoding: gzip, br"};
    for (const char* name : {"update1.htm", "update1.sig", "update1.pre"}) {
        SCOPED_TRACE(name);
        const Answer a = Get(base + name, gzip);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.cacheControl, "no-cache, no-transform");
        EXPECT_EQ(a.encoding, "");
        // Must hold before going on, as the tag becomes part of the If-None-Match request below.
        ASSERT_FALSE(a.etag.empty());
        EXPECT_FALSE(a.lastModified.empty());
        // Unchanged: a 304 without a body, whichever validator is sent.
        for (const std::string& condition :
             {"If-None-Match: " + a.etag, "If-Modified-Since: " + a.lastModified}) {
            const Answer again = Get(base + name, {condition});
            EXPECT_EQ(again.status, 304) << condition;
            EXPECT_TRUE(again.body.empty()) << condition;
            // The 304 has to carry the caching rule too, not just the full answer.
            EXPECT_EQ(again.cacheControl, "no-cache, no-transform") << condition;
        }
    }
    for (const char* name : {"sound_bells.txt", "bells.9a3e.zst"}) {
        SCOPED_TRACE(name);
        const Answer a = Get(base + name, gzip);
        EXPECT_EQ(a.status, 200);
        // 31536000 seconds are 365 days.
        EXPECT_EQ(a.cacheControl, "public, max-age=31536000, immutable");
        EXPECT_EQ(a.encoding, "");
        EXPECT_FALSE(a.etag.empty());
    }
    // Asked for without the compression header, and compared over all 100000 bytes.
    EXPECT_EQ(Get(base + "sound_bells.txt").body, big);
    // A file that is not there is not cached for a year.
    const Answer missing = Get(base + "horn.txt");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.cacheControl, "");
    EXPECT_EQ(Get(base + "update1.history").status, 404);
    fs::remove_all(dir);
}

}  // namespace
