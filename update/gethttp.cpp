#include "update/gethttp.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/fs.h"
#include "platform/installdir.h"
#include "update/httpcommon.h"
#include "update/launcherstate.h"
#include "update/patchwindow.h"

namespace {

std::atomic<long> g_connectTimeout{30};
std::atomic<long> g_stallTimeout{60};

std::mutex g_caFileLock;
std::string g_caFile;  // "" : the system's authorities

constexpr size_t kBlock = 1024;              // the unit in which the body is handed on
constexpr long kReceiveBuffer = 256 * 1024;  // socket reads; blocks are cut from these
constexpr int64_t kAssumedLength = 1048576;  // when the server announces none

}  // namespace

void EnsureCurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void ApplyCommonHttpOptions(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, g_connectTimeout.load());
    // A server that sends nothing for this long fails the transfer instead of
    // hanging the update.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, g_stallTimeout.load());
    std::lock_guard lock(g_caFileLock);
    if (!g_caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, g_caFile.c_str());
}

void SetTransferUrl(CURL* curl, const char* url) {
    curl_easy_setopt(curl, CURLOPT_URL, url);
    const bool tls = strncasecmp(url, "https:", 6) == 0;
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
}

void SetHttpCaFile(const std::string& path) {
    std::lock_guard lock(g_caFileLock);
    g_caFile = path;
}

void SetHttpTimeouts(long connectSeconds, long stallSeconds) {
    g_connectTimeout = connectSeconds;
    g_stallTimeout = stallSeconds;
}

void ProgressBarRef::SetPos(int pos) const {
    if (window)
        window->SetProgressPos(id, pos);
}

void MakeDirsForPath(const char* path) {
    const char* last = std::strrchr(path, '/');
    if (last && last != path)
        platform::MakeDirs(std::string_view(path, static_cast<size_t>(last - path)));
}

namespace {

struct Transfer {
    CURL* curl = nullptr;
    const char* localPath = nullptr;
    ProgressBarRef bar;
    int64_t localSize = 0;  // nonzero only for guilds.txt

    bool decided = false;  // the response's headers have been judged
    bool stop = false;     // ended on purpose; `result` holds the outcome
    bool cancelled = false;
    bool failed = false;
    int result = 0;

    platform::AtomicFile file;
    platform::DurableBatch* batch = nullptr;
    int64_t step = 1;
    int64_t total = 0;
    int64_t lastPosition = 0;

    // Judges status and length once the headers of the final response are in.
    // False ends the transfer with `result`.
    bool Decide() {
        decided = true;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // Anything but a file (an error page, an authentication demand) is a
        // failure and leaves no file behind.
        if (status != 200 && status != 206)
            return Stop(0);
        // Nothing asks for a range, so a 206 must still carry the whole file; a part
        // of it put in place would be recorded as installed.
        if (status == 206 && !CoversWholeFile())
            return Stop(0);
        curl_off_t announced = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        int64_t contentLength = announced >= 0 ? announced : kAssumedLength;
        if (contentLength == 0)
            return Stop(1);
        if (localSize != 0 && (contentLength <= 0 || contentLength == localSize))
            return Stop(1);
        file.SyncWith(batch);
        // A name ending in '/' (a server name ending in '_') names a directory: its
        // directories are made and no file can be written there.
        const size_t len = std::strlen(localPath);
        const bool dirName = len > 0 && localPath[len - 1] == '/';
        if (dirName || !file.Open(localPath)) {
            MakeDirsForPath(localPath);
            if (dirName || !file.Open(localPath))
                return Stop(0);
        }
        step = std::max<int64_t>(contentLength / 32, 1);
        return true;
    }

    // Content-Range of a 206: "bytes 0-<n-1>/<n>".
    bool CoversWholeFile() const {
        curl_header* h = nullptr;
        if (curl_easy_header(curl, "Content-Range", 0, CURLH_HEADER, -1, &h) != CURLHE_OK)
            return false;
        unsigned long long first = 1, last = 0, size = 0;
        char end = 0;
        return std::sscanf(h->value, "bytes %llu-%llu/%llu%c", &first, &last, &size, &end) == 3 &&
               first == 0 && last + 1 == size;
    }

    bool Stop(int r) {
        stop = true;
        result = r;
        return false;
    }

    // One block of at most kBlock bytes. False ends the transfer.
    bool Block(const char* data, size_t size) {
        if (g_bPatchActive.load() == 0) {
            cancelled = true;
            return false;
        }
        if (!file.Write(data, size)) {
            failed = true;
            return false;
        }
        total += static_cast<int64_t>(size);
        int64_t position = total / step;
        if (position != lastPosition && g_bPatchActive.load() != 0) {
            lastPosition = position;
            bar.SetPos(static_cast<int>(std::min<int64_t>(position, INT32_MAX)));
        }
        return true;
    }
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (!t->decided && !t->Decide())
        return CURL_WRITEFUNC_ERROR;
    for (size_t off = 0; off < n; off += kBlock) {
        if (!t->Block(data + off, std::min(kBlock, n - off)))
            return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (g_bPatchActive.load() == 0) {
        t->cancelled = true;
        return 1;
    }
    return 0;
}

}  // namespace

CGetHttp::CGetHttp() = default;

CGetHttp::~CGetHttp() {
    if (pHeaders)
        curl_slist_free_all(static_cast<curl_slist*>(pHeaders));
    if (hCurl)
        curl_easy_cleanup(static_cast<CURL*>(hCurl));
}

bool CGetHttp::EnsureHandle() {
    if (hCurl)
        return true;
    EnsureCurlGlobalInit();
    CURL* curl = curl_easy_init();
    if (!curl)
        return false;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept: */*");
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    headers = curl_slist_append(headers, "Pragma: no-cache");
    pHeaders = headers;
    hCurl = curl;
    ApplyCommonHttpOptions(curl);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, platform::ProgramBaseName().c_str());
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    return true;
}

int CGetHttp::DownloadFile(const char* url, const char* localPath, ProgressBarRef progressBar) {
    if (g_bPatchActive.load() == 0)
        return 1;
    progressBar.SetPos(0);

    Transfer t;
    t.localPath = localPath;
    t.bar = progressBar;
    t.batch = pBatch;
    if (std::strcmp(localPath, "guilds.txt") == 0) {
        struct stat st;
        FILE* f = platform::OpenFile(localPath, "rb");
        t.localSize = -1;
        if (f) {
            if (fstat(fileno(f), &st) == 0)
                t.localSize = st.st_size;
            std::fclose(f);
        }
    }

    if (!EnsureHandle())
        return 0;
    CURL* curl = static_cast<CURL*>(hCurl);
    t.curl = curl;
    SetTransferUrl(curl, url);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    CURLcode rc = curl_easy_perform(curl);
    long connects = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
    nConnects += connects;

    if (t.cancelled)
        return 1;  // the old file stays; the temporary goes with `t`
    if (t.stop)
        return t.result;
    if (rc != CURLE_OK || t.failed)
        return 0;
    if (!t.decided) {
        // A response without body bytes: judge it now.
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status == 0 || !t.Decide())
            return t.stop ? t.result : 0;
    }
    // Durability is left to the batch, which the worker flushes before it records
    // a version; a kill can still never leave a torn target.
    return t.file.Commit(false) ? 1 : 0;
}
