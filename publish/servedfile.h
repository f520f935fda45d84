// A file of the served folder read as a list names it: size, SHA-256, the entries
// of an archive, and the block hashes of large contents.
#pragma once

#include <string>

#include "platform/error.h"
#include "publish/blockfiles.h"
#include "trust/signedlist.h"

namespace publish {

// A file of the folder as a list names it: its size and SHA-256, and what it
// installs when it is an archive. Refused: missing ("named in NAMED_IN but
// missing"), no regular file, an archive the launcher would refuse, a file that
// changed while it was read. The block hashes of it and of its entries, where
// `blockOptions` asks for them, go to `blocks` (when given).
platform::Expected<trust::ListedFile> ReadServedFile(const std::string& dir,
                                                     const std::string& name,
                                                     const std::string& namedIn,
                                                     const BlockOptions& blockOptions,
                                                     BlockFiles* blocks);
// The same without block hashes.
platform::Expected<trust::ListedFile> ReadServedFile(const std::string& dir,
                                                     const std::string& name,
                                                     const std::string& namedIn);

}  // namespace publish
