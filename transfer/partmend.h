// A kept part of a listed file whose contents have block hashes, checked block by
// block before it is resumed: the damaged blocks are fetched again by range and
// written in their place, and a block the part holds only the start of is cut off,
// so that every kept byte is a published one and the download goes on from there
// instead of starting over.
#pragma once

#include <string>

#include "transfer/httpclient.h"
#include "transfer/partstore.h"
#include "transfer/rangefetch.h"
#include "transfer/stoptoken.h"
#include "trust/signedlist.h"

namespace transfer {

// `listed` must have block hashes (listed.blocks); its block file lies beside
// `url`. When the block file cannot be had the part stays as it was: the whole
// file's check after the download still decides. A damaged block that cannot be
// fetched again (no ranges, other bytes) cuts the part back to its start.
void MendKeptPart(HttpClient& client, RangeMemo& memo, const std::string& url, Part& part,
                  const trust::ListedFile& listed, const StopToken& stop);

}  // namespace transfer
