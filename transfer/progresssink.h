// Where a download reports how far it is: told on the thread that downloads (a
// transfer pool's, when the request runs in one). The network layer reports; what
// shows it (a window's bar, a printed line, a count another thread reads) is the
// caller's.
#pragma once

#include <cstdint>

#include "transfer/retry.h"

namespace transfer {

class ProgressSink {
  public:
    virtual ~ProgressSink() = default;
    // An attempt at the file begins (on each server, and again past caches):
    // nothing of it has arrived yet.
    virtual void OnDownloadBegin() {}
    // The response was accepted; `size` is the whole file's length, -1 when none
    // was announced; `from` bytes of it were kept from an earlier attempt.
    virtual void OnDownloadStart(int64_t /*size*/, int64_t /*from*/) {}
    // `done` bytes of the whole file are there, kept ones included.
    virtual void OnDownloadBytes(int64_t /*done*/) {}
    // Now and then while the transfer runs, bytes or not (about once a second when
    // none come): a stall shows here.
    virtual void OnDownloadTick() {}
    // A kept part holds the whole file already: no more of it comes.
    virtual void OnDownloadWhole() {}
    // The attempt failed in a way that may pass: the next comes after a wait, told
    // about once a second while it lasts.
    virtual void OnRetryWait(const RetryWait& /*wait*/) {}
};

}  // namespace transfer
