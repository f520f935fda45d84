// What the patch worker keeps beside its downloads: the kept parts of the run's
// files (those no manifest names any more go), the record of installed files as
// they land, the check that a listed file is already in place, and the space
// check before the first patch file is requested.
#pragma once

#include <string>

#include "platform/error.h"
#include "update/installrecord.h"
#include "update/signedlist.h"

class CUpgrade;

namespace repair {

class RunBook {
  public:
    // Removes the kept parts of files `upgrade` does not name. For a signed set
    // (`list`, the run's signed list, or null) the record of the installation in
    // the current directory is kept from the first file on.
    RunBook(const CUpgrade& upgrade, std::string baseUrl, const trust::SignedList* list);

    // Before the first request: the room the run needs at its worst moment against
    // the free space, from the signed list's sizes (downloads, unpacked entries and
    // what kept parts hold already). Without a list nothing is known and it passes.
    // Too little: Error::Kind::kNoSpace, whose cause is the message for the box.
    platform::Status CheckSpace() const;

    // A listed patch file whose every installed file is already there as listed (a
    // run closed after it landed, before its version was recorded).
    bool AlreadyInPlace(const trust::ListedFile& file);

    // After a plain file was put at `localName`, or an archive unpacked: its files
    // are noted in the record with their listed SHA-256 (a signed set only). A note
    // that fails only costs a hash in a later check.
    void Landed(const std::string& localName, const trust::ListedFile* listed, bool archive);

    // After a version was recorded: the notes so far are made durable.
    void Commit();

  private:
    bool Record();  // opens the record on first use; false without one

    std::string baseUrl_;
    const CUpgrade& upgrade_;
    const trust::SignedList* list_;
    InstallRecord record_;
    bool recordOpen_ = false;
    bool recordTried_ = false;
};

}  // namespace repair
