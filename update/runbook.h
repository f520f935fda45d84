// What the patch worker keeps beside its downloads: the kept parts of the run's
// files (those no manifest names any more go), the record of installed files as
// they land, the check that a listed file is already in place, and the space
// check before the first patch file is requested.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/names.h"
#include "repair/installrecord.h"
#include "repair/spacecheck.h"
#include "transfer/stoptoken.h"
#include "trust/signedlist.h"

namespace transfer {
class PartStore;
}

namespace update {

class RunPlan;

class RunBook {
  public:
    // Removes the kept parts of files `plan` does not name. The record of the
    // installation in the current directory is kept from the first file on, for a
    // signed set and for one without.
    explicit RunBook(const RunPlan& plan);

    // Before the first request for a patch file: the room the run needs at its
    // worst moment against the free space, from the signed list's sizes
    // (downloads, unpacked entries and what kept parts hold already). Without a
    // list, from the Content-Length each file's HEAD announces, with a margin; a
    // file announced by none is not counted (an old server must not stop the
    // run), and an unknown free space passes; once `stop` (the run's) says so,
    // the files not yet asked about are not counted either. Too little:
    // Error::Kind::kNoSpace, whose cause is the message for the box.
    platform::Status CheckSpace(const transfer::StopToken& stop) const;

    // A listed patch file whose every installed file is already there as listed (a
    // run closed after it landed, before its version was recorded).
    // `where`, when given, receives a plain file's lookup, for its download.
    bool AlreadyInPlace(const trust::ListedFile& file, platform::Located* where = nullptr);

    // An archive without a listed entry is being unpacked from `localName` and will
    // write `targets` (as its unpacking planned them), for Landed.
    void Unpacking(const std::string& localName, std::vector<std::string> targets);

    // After a plain file was put at `localName`, or an archive unpacked: its files
    // are noted in the record, with the listed SHA-256 (`listed`, the file's entry
    // in the signed list), or without one, with `streamed` (the plain file's bytes
    // hashed as they arrived) or else the SHA-256 of what is on disk (an archive's
    // files as Unpacking was told them). A note that fails only costs a hash in a
    // later check.
    void Landed(const std::string& localName, const trust::ListedFile* listed, bool archive,
                const std::optional<trust::Digest>& streamed = std::nullopt);

    // After a version was recorded: the notes so far are made durable.
    void Commit();

  private:
    bool Record();  // opens the record on first use; false without one
    platform::Status CheckAnnouncedSpace(const std::vector<std::string>& names,
                                         const std::function<uint64_t(const std::string&)>& kept,
                                         const transfer::StopToken& stop) const;
    platform::Status Measured(const std::vector<repair::SpaceItem>& items) const;

    const RunPlan& plan_;
    const trust::SignedList* list_;
    repair::InstallRecord record_;
    bool recordOpen_ = false;
    bool recordTried_ = false;
    // Unlisted archives by local name: the installed paths they write.
    std::unordered_map<std::string, std::vector<std::string>> unpacking_;
};

}  // namespace update
