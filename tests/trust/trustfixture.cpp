/*
 * Gives the trust tests temporary directories, repeatable keys and a small set of files to
 * publish. Tests write into a TempDir, run the code under test on its path, and compare Snapshot
 * results to see what changed on disk. SampleSet fills such a directory with a manifest, a text
 * file and an archive that MakeZip builds by running Python. Failures while setting up are mostly
 * thrown as exceptions, so a test stops there instead of going on with half its files.
 */
#include "tests/trust/trustfixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "trust/sha256.h"

namespace trusttest {

namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X's in place, so it
    // needs the string's own writable buffer.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orv-trust-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor.
    fs::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& bytes) const {
    fs::path p(File(name));
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

// A file that can't be opened reads as an empty string; use Exists to tell it from an empty file.
std::string TempDir::Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool TempDir::Exists(const std::string& name) const {
    return fs::exists(File(name));
}

// Keys are paths relative to dir, and the map sorts them, so the order in which the directory is
// walked doesn't affect a comparison. Empty directories leave no trace.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file())
            continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        out[fs::relative(e.path(), dir).string()] = ss.str();
    }
    return out;
}

// Contents are staged in files named 0, 1, 2 and so on, because entry names may end in a slash or
// repeat. Names go one per line, so they can't contain a newline, and path can't contain a single
// quote.
void MakeZip(const std::string& path,
             const std::vector<std::pair<std::string, std::string>>& entries) {
    TempDir stage;
    std::string names;
    for (size_t i = 0; i < entries.size(); ++i) {
        stage.Write(std::to_string(i), entries[i].second);
        names += entries[i].first + "\n";
    }
    stage.Write("names", names);
    stage.Write("make.py",
                "import sys, zipfile\n"
                "stage, out = sys.argv[1], sys.argv[2]\n"
                "names = open(stage + '/names', encoding='utf-8').read().split('\\n')[:-1]\n"
                "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                "    for i, name in enumerate(names):\n"
                "        z.writestr(zipfile.ZipInfo(name, (2024, 5, 1, 12, 0, 0)),\n"
                "                   open('%s/%d' % (stage, i), 'rb').read(),\n"
                "                   zipfile.ZIP_DEFLATED)\n");
    const std::string cmd =
        "python3 '" + stage.File("make.py") + "' '" + stage.path() + "' '" + path + "'";
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("python3 zipfile failed for " + path);
}

publish::SecretKey TestKey(uint8_t seed) {
    std::array<uint8_t, 32> s;
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<uint8_t>(seed * 31 + i);
    return publish::SecretKey(s);
}

trust::PublicKey TestPublicKey(uint8_t seed) {
    auto pub = publish::PublicKeyOf(TestKey(seed));
    if (!pub)
        throw std::runtime_error(pub.error().Message());
    return *pub;
}

std::string HexHash(const std::string& bytes) {
    auto d = trust::HashBytes(bytes);
    if (!d)
        throw std::runtime_error(d.error().Message());
    return trust::ToHex(*d);
}

const std::vector<std::pair<std::string, std::string>>& SampleSet::ArchiveEntries() {
    // A directory entry, a '\' separator, a name with a space, and one target named
    // twice in different cases: the later entry is the one installed.
    static const std::vector<std::pair<std::string, std::string>> kEntries = {
        {"data/", ""},
        {"data/ui/citadel.bmp", std::string(70000, 'c') + "end"},
        {"data\\ui\\gate tower.bmp", "gate"},
        {"DATA/UI/Shared.bmp", "first"},
        {"data_ui_shared.bmp", "second, installed"},
    };
    return kEntries;
}

// The archive's bytes are kept after the first call, so later sets in the same process get an
// identical copy.
void SampleSet::Write(const TempDir& dir) {
    dir.Write("update1.htm", kManifest);
    dir.Write("sound_bells.txt", kBells);
    // Made once: starting Python for every set would dominate the tests' time.
    static const std::string archive = [] {
        TempDir stage;
        MakeZip(stage.File("pack.zip"), ArchiveEntries());
        return stage.Read("pack.zip");
    }();
    dir.Write("data_ui_pack.zip", archive);
}

// One message per line; no problems gives an empty string.
std::string AllProblems(const std::vector<platform::Error>& problems) {
    std::string out;
    for (const auto& e : problems)
        out += e.Message() + "\n";
    return out;
}

}  // namespace trusttest
