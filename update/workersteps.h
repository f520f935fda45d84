// The patch worker's steps that do not depend on where it is in its list: the
// boxes and the status line, recording a version, unpacking an archive, and the
// folders a download made.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "transfer/stoptoken.h"

class IPatchWindow;
class RunProgress;
namespace platform {
class DurableBatch;
}
namespace update {

class DeltaBrought;

// `fmt` with its "%s" replaced by `a`.
std::string Format(const char* fmt, const std::string& a);
// The box's first line for a patch file that could not be fetched or kept.
const char* FetchFailedText(const platform::Error& why);
// A system-modal box titled with the caption, through the window.
int Box(IPatchWindow* dialog, const std::string& text);
void SetStatus(IPatchWindow* dialog, const char* text);
// Start and Config shown, the language choice as the installation offers it: the
// game may be played.
void ShowPlayControls(IPatchWindow* dialog);

enum class Recorded { kYes, kNotSaved, kNotDurable };
// Records `version` once the files it counts on are durable (see the definition).
Recorded RecordVersion(IPatchWindow* dialog, platform::DurableBatch& batch, int version,
                       std::optional<int>& recorded);

// Size of a file in the installation, for the log; -1 when it is not there.
long long InstalledSize(const std::string& localName);
// The directories above `localName` that do not exist yet: a download makes them.
std::vector<std::string> MissingParents(const std::string& localName);
// Removes the directories that only a download made (`made`), deepest first,
// unless an archive asks for them (`keep`); one that holds anything stays.
void RemoveEmptyDownloadDirs(const std::vector<std::string>& made,
                             const std::vector<std::string>& keep);

// Unpacks the archive `localName` into the installation (see the definition);
// `writes`, when given, is told the files it will write before the first is.
// False when the worker must end.
bool Unpack(IPatchWindow* dialog, platform::DurableBatch& batch, const std::string& localName,
            std::vector<std::string>& dirs, RunProgress& progress, const DeltaBrought* brought,
            const transfer::StopToken& stop,
            const std::function<void(std::vector<std::string>)>& writes = {});

}  // namespace update
