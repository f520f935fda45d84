// The update manifest: which patch files the installation lacks and the version
// it reaches once they are in place.
#pragma once

#include "manifest/manifestlist.h"
#include "platform/error.h"
#include "update/manifestfetch.h"
#include "update/runset.h"

class INoticeLayout;
class IPatchWindow;

// The list's limits, as the run's code names them.
using manifest::kMaxListedVersion;
using manifest::kMaxUpgradeFiles;
using manifest::kMinListedVersion;
using manifest::kUpgradeNameSize;

// The manifest's list for this run, and the effects its lines have on the window:
// a first line that demands a newer installation tells the player so, a NOTIC line
// lays the window out for the notice page.
class CUpgrade : public manifest::FileList {
  public:
    CUpgrade() = default;
    virtual ~CUpgrade() = default;

    // One manifest line without its LF. 0 when the installation is too old to be
    // patched (the user has been told), 1 otherwise. `window` may be null.
    int ParseLine(const char* line, int installedVersion, int notFirstLine, INoticeLayout* window);
};

// Whether the manifest check writes the installed version to Config.bin: an
// update does, before any file is touched; a check of the installed files
// changes no version and leaves it as it is.
enum class VersionWrite { kStore, kLeave };

// Fetches and parses the manifest of GameConfig into `upgrade` and writes the
// installed version to Config.bin (unless `write` says not to). The caller holds
// the installation lock and has read the installed version under it. 1 when the
// worker may start; 0 when the update stops (the user has been told; when the
// installation is too old the dialog has been ended through `window`). `layout`
// and `window` may be null. On 0, `reason` (when given) receives why, for a log or
// a line under the message. On 1, `set` (when given) receives what the run that
// follows works with: the signed list it accepted.
int CheckForUpdates(CUpgrade& upgrade, INoticeLayout* layout, IPatchWindow* window,
                    platform::Error* reason = nullptr, VersionWrite write = VersionWrite::kStore,
                    update::RunSet* set = nullptr);

// Reads the installed version again under the installation lock (another run may
// have recorded a newer one while this one waited for it), with the x10 rule.
void ReadInstalledVersionUnderLock();
