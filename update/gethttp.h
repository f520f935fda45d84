// Downloads one patch file over HTTP(S) into the installation tree.
#pragma once

#include <string>

#include <cstdint>

class IPatchWindow;
namespace platform {
class DurableBatch;
}

// The per-file progress bar that a download moves (control 1007 of the window).
struct ProgressBarRef {
    IPatchWindow* window = nullptr;
    int id = 0;
    void SetPos(int pos) const;
};

class CGetHttp {
  public:
    CGetHttp();
    virtual ~CGetHttp();
    CGetHttp(const CGetHttp&) = delete;
    CGetHttp& operator=(const CGetHttp&) = delete;

    // Fetches `url` into `localPath` (relative to the installation directory, '/'
    // between directories). The file is replaced only by a complete body. 1 when the
    // file is in place, when nothing had to be fetched, or when g_bPatchActive was
    // 0 (the old file is then left as it was); 0 when the download failed.
    int DownloadFile(const char* url, const char* localPath, ProgressBarRef progressBar);

    // Number of new connections opened by this object so far (for tests).
    long ConnectionsOpened() const { return nConnects; }

    // Files fetched from now on are made durable by `batch` (nullptr: not at all,
    // for a file that is only passing through, such as an archive).
    void SetDurableBatch(platform::DurableBatch* batch) { pBatch = batch; }

  private:
    bool EnsureHandle();

    void* hCurl = nullptr;  // one handle for every file: its connection is reused
    void* pHeaders = nullptr;
    long nConnects = 0;
    platform::DurableBatch* pBatch = nullptr;
};

// Creates every directory named by a prefix of `path` that ends just before a '/'.
void MakeDirsForPath(const char* path);

// Network timeouts, in seconds: connecting, and how long a transfer may deliver
// no byte before it fails. Tests shorten the stall limit.
void SetHttpTimeouts(long connectSeconds, long stallSeconds);

// The certificate authorities https servers are checked against: a PEM file, or ""
// for the system's own (the default). Tests trust their own local server this way.
void SetHttpCaFile(const std::string& path);
