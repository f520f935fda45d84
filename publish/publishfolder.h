// What signing and adding deltas share on a served folder: one publisher at a
// time, the history of published names, and writing a new list after it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/error.h"
#include "publish/publishhistory.h"
#include "publish/secretkey.h"
#include "trust/signedlist.h"

namespace publish {

std::string JoinPath(const std::string& dir, const std::string& name);

// A name served beside the manifest for something of `path` (a patch, a block
// file): the path reduced to the characters such a name may hold, then 16 hex
// digits of the bytes' SHA-256 and `suffix`. Two files of other bytes never share
// a name.
std::string ServedNameFor(const std::string& path, const trust::Digest& sha256, const char* suffix);
platform::Error FolderProblem(const std::string& where, const std::string& cause);

// Held while a folder's list is rewritten: two publishers would race for the
// serial and the history. The folder itself is locked, so that no file is added.
class FolderLock {
  public:
    explicit FolderLock(const std::string& dir);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    platform::Status Take(const std::string& dir);

  private:
    int fd_;
};

// The file's bytes, or nullopt when it does not exist.
platform::Expected<std::optional<std::string>> ReadIfPresent(const std::string& path,
                                                             uint64_t limit);

struct FolderHistory {
    PublishHistory history;
    std::string text;  // the file as it is (or a new file's header)
};
platform::Expected<FolderHistory> LoadHistory(const std::string& dir);

// A name published before (in the history or `previous`) with other bytes; empty
// when the name is free or holds these bytes.
std::optional<platform::Error> ReusedName(const std::string& name, uint64_t size,
                                          const trust::Digest& sha256,
                                          const PublishHistory& history,
                                          const trust::SignedList* previous);

// `list` signed with `key` and read back as a launcher trusting `publicKey` would,
// so that a writer fault never reaches one.
platform::Expected<std::string> SignAndReread(const trust::SignedList& list, const SecretKey& key,
                                              const trust::PublicKey& publicKey);

// Records `published` under `serial` in the history, then writes the list: a name
// recorded but never served only narrows what may be published later, while a list
// served without its history could let a name come back with other contents.
platform::Status WriteHistoryThenList(const std::string& dir, const FolderHistory& history,
                                      uint64_t serial,
                                      const std::map<std::string, PublishedFile>& published,
                                      const std::string& signedList);
// The same for any list: `historyLines` appended to the history, then `listName`.
platform::Status WriteHistoryThen(const std::string& dir, const FolderHistory& history,
                                  const std::string& historyLines, const std::string& listName,
                                  const std::string& signedList);

}  // namespace publish
