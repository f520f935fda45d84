// The entries of an archive as one list, read once before anything is unpacked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "unzip/unzipfile.h"

namespace unzip {

// One entry as its central directory header (and its local header) give it.
struct CatalogEntry {
    uint32_t index = 0;  // in the central directory
    std::string name;    // whole, as stored (it may hold any byte)
    ZipEntryInfo info;
    uint64_t headerOffset = 0;  // its local header, archive-relative
    // The first byte of its data, archive-relative; its data ends nCompressedSize
    // bytes later. 0 when the local headers were not read.
    uint64_t dataOffset = 0;
};

// Walks the whole central directory of an open archive. With `readLocalHeaders`
// each entry's local header is checked against its central header too (as opening
// the entry would) and its data located, so that a damaged header refuses the
// archive before anything is written. A failure's context names the entry, or the
// central directory header by number when its name could not be read.
platform::Expected<std::vector<CatalogEntry>> ReadCatalog(CUnzipFile& zip, bool readLocalHeaders);

// The reader's exception as an Error, releasing it: a CZipException becomes kArchive
// with its ZipCause as code() and its detail (or the cause in words) as the cause; a
// CFileException becomes the errno it carries.
platform::Error ErrorFromException(CException* e);

}  // namespace unzip
