// Helpers shared by the ZIP reader's tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "unzip/unzipfile.h"

namespace unziptest {

// The ZipCause that `op` throws, 0 when it throws nothing, -1 for a CFileException.
inline int CauseOf(const std::function<void()>& op) {
    try {
        op();
    } catch (CZipException* e) {
        int cause = e->nCause;
        e->Delete();
        return cause;
    } catch (CFileException* e) {
        e->Delete();
        return -1;
    }
    return 0;
}

// Opens the current entry and reads it in pieces; returns the counts in `counts`.
inline std::string ReadEntryWhole(CUnzipFile& zip, uint32_t piece = 8192,
                                  std::vector<int>* counts = nullptr) {
    std::string out;
    std::vector<char> buf(piece);
    zip.OpenEntry();
    for (;;) {
        int n = zip.ReadEntry(buf.data(), piece);
        if (counts)
            counts->push_back(n);
        out.append(buf.data(), static_cast<size_t>(n));
        if (static_cast<uint32_t>(n) < piece)
            break;
    }
    return out;
}

inline std::string CurrentName(CUnzipFile& zip) {
    std::vector<char> name(65536);
    zip.GetEntryInfo(nullptr, name.data(), static_cast<uint32_t>(name.size()));
    return name.data();
}

// Every file and directory below `root`: relative path (directories end in '/') to
// the file's bytes ("" for a directory). Names compare byte for byte, case included.
inline std::map<std::string, std::string> TreeOf(const std::string& root) {
    std::map<std::string, std::string> tree;
    namespace fs = std::filesystem;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        if (e.is_directory()) {
            tree[rel + "/"] = "";
        } else {
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            tree[rel] = bytes.str();
        }
    }
    return tree;
}

}  // namespace unziptest
