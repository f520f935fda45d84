/*
 * Turns an open archive's central directory into a list of entries, and the exceptions thrown on
 * the way into returned errors. The walk keeps a running description of what it is reading, so a
 * failure comes back with that context and the entries gathered so far are dropped.
 */
#include "unzip/catalog.h"

namespace unzip {

platform::Error ErrorFromException(CException* e) {
    platform::Error error(platform::Error::Kind::kIo, "the ZIP reader failed");
    if (e->IsKindOf(&CZipException::classCZipException)) {
        const auto* z = static_cast<const CZipException*>(e);
        error = platform::Error(platform::Error::Kind::kArchive,
                                z->strDetail.empty() ? ZipCauseText(z->nCause) : z->strDetail,
                                z->nCause);
    } else if (e->IsKindOf(&CFileException::classCFileException)) {
        const auto* f = static_cast<const CFileException*>(e);
        error =
            platform::Error::FromErrno(f->m_lOsError ? f->m_lOsError : EIO, "reading the archive");
    }
    // Comes last because the detail text and the errno above are read out of the exception itself.
    e->Delete();
    return error;
}

platform::Expected<std::vector<CatalogEntry>> ReadCatalog(CUnzipFile& zip, bool readLocalHeaders) {
    std::vector<CatalogEntry> entries;
    std::string where = "central directory header 1";
    try {
        zip.GoFirstEntry();
        do {
            CatalogEntry e;
            e.index = zip.state.nEntryIndex;
            // The whole name, its length from the header just read: a name cut to a
            // buffer would stand for some other file.
            const uint32_t length = zip.state.info.nNameLength;
            // One byte more than the name, for the terminating NUL: a 5-byte name gets 6 bytes and
            // is cut back to 5 below.
            e.name.assign(length + 1, '\0');
            zip.GetEntryInfo(&e.info, e.name.data(), length + 1);
            e.name.resize(length);
            e.headerOffset = zip.state.nLocalHeaderOffset;
            where = e.name.empty() ? "entry " + std::to_string(e.index + 1) : e.name;
            if (readLocalHeaders)
                e.dataOffset = zip.LocateEntryData();
            // Empties `e`, so the next context is built from the reader's own index: after entry 0
            // it names header 2.
            entries.push_back(std::move(e));
            where = "central directory header " + std::to_string(zip.state.nEntryIndex + 2);
        } while (zip.GoNextEntry());
    } catch (CException* e) {
        return ErrorFromException(e).In(where);
    } catch (const std::bad_alloc&) {
        return platform::Error(platform::Error::Kind::kOutOfMemory, "out of memory").In(where);
    }
    return entries;
}

}  // namespace unzip
