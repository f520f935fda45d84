/*
 * Checks the text format of the signed list in both directions: good texts are parsed and written
 * back to the same bytes, and bad ones must be refused with a message that names the fault. Most
 * cases start from one valid sample, which Replace edits, and two further helpers add a delta line
 * and a block-hash line before its signature. The refusals expect exact line numbers, so a line
 * added to the sample or moved within it shifts them.
 */
#include "trust/signedlist.h"

#include <gtest/gtest.h>

#include <functional>

#include "publish/listwriter.h"
#include "tests/trust/trustfixture.h"
#include "trust/listtext.h"

namespace {

// Digests of the right form with no contents behind them. They differ from one another so that a
// field read from the wrong place shows up in a comparison.
const std::string kH1 = std::string(64, 'a');
const std::string kH2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kSig = "signature ed25519 " + std::string(128, '0') + "\n";

// The format's own example, with a signature line of the right form (the parser
// does not check signatures).
std::string Sample() {
    // The refusal tests count lines from here: 1 the format, 2 the serial, 3 the expiry, 4 the
    // manifest, 5 the archive, 6 and 7 its entries, 8 the plain file, 9 the signature. An entry
    // names its archive and has to come after that archive's file line.
    return "orv-signed-list 1\n"
           "serial 7\n"
           "expires 2027-01-16T00:00:00Z\n"
           "manifest 1893 " +
           kH1 +
           "\n"
           "file data_ui_citadel.zip 70234112 " +
           kH2 +
           "\n"
           "entry data_ui_citadel.zip data/ui/citadel.bmp 1048630 " +
           kH1 +
           "\n"
           "entry data_ui_citadel.zip data/ui/gate%20tower.bmp 2048 " +
           kH2 +
           "\n"
           "file sound_bells.txt 12 " +
           kH1 + "\n" + kSig;
}

// Changes the first match only, in a copy, so a pattern has to be long enough to hit the intended
// line first. A pattern that is not found throws; otherwise an edit of the sample could leave a
// refusal case testing an unchanged, valid text.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    if (at == std::string::npos)
        throw std::logic_error("fixture text not found: " + from);
    return s.replace(at, from.size(), to);
}

TEST(SignedListTest, ParsesTheExample) {
    auto list = trust::ParseSignedList(Sample());
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_EQ(list->serial, 7u);
    EXPECT_EQ(trust::FormatUtcTime(list->expires), "2027-01-16T00:00:00Z");
    EXPECT_EQ(list->manifestSize, 1893u);
    ASSERT_EQ(list->files.size(), 2u);
    const trust::ListedFile& zip = list->files[0];
    EXPECT_EQ(zip.name, "data_ui_citadel.zip");
    EXPECT_EQ(zip.size, 70234112u);
    ASSERT_EQ(zip.entries.size(), 2u);
    EXPECT_EQ(zip.entries[1].path, "data/ui/gate tower.bmp");
    EXPECT_EQ(zip.entries[1].size, 2048u);
    EXPECT_EQ(trust::ToHex(zip.entries[1].sha256), kH2);
    EXPECT_TRUE(list->files[1].entries.empty());
    // signedLength is the offset at which the signature line starts, so the first signedLength
    // bytes of the text are the signed body, including the LF of its last line.
    EXPECT_EQ(list->signedLength, Sample().size() - kSig.size());
    // The result points into list->files, so it lives no longer than the list does. Names are
    // compared with their case: SOUND_bells.txt is another file.
    EXPECT_EQ(list->FindFile("sound_bells.txt"), &list->files[1]);
    EXPECT_EQ(list->FindFile("SOUND_bells.txt"), nullptr);
}

TEST(SignedListTest, UnknownSignedLinesAreKeptAside) {
    const std::string text =
        Replace(Sample(), kSig, "mirror https://mirror.example/orv/\ndelta2 a b c\n" + kSig);
    // A line whose first word is unknown is no error, which lets an older reader accept a list
    // with newer kinds of lines. Such lines are kept in order and without their LF, so the writer
    // can put them back.
    auto list = trust::ParseSignedList(text);
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_EQ(list->unknownLines,
              (std::vector<std::string>{"mirror https://mirror.example/orv/", "delta2 a b c"}));
    EXPECT_EQ(list->files.size(), 2u);
}

TEST(SignedListTest, WriterAndParserAgreeOnOddNames) {
    trust::SignedList list;
    // This is 2^53, the largest number the format takes; the refusal test below uses the next one.
    list.serial = 9007199254740992ull;
    // 20,834 days of 86,400 seconds, which is 2027-01-16T00:00:00Z, the expiry in the sample.
    list.expires = 1800057600;
    list.manifestSize = 0;
    list.manifestSha256 = *trust::DigestFromHex(kH1);
    // Names are bytes, not checked text: the entry path below starts its last part with bytes that
    // are not valid UTF-8. In the written name the space, the percent sign, the bytes above ASCII,
    // DEL and the tab become % and two uppercase hex digits, while letters, digits, the underscore
    // and the dot stay. Without encoding the percent sign as %25, reading back would take it for
    // the start of an encoded byte.
    const std::string oddName = "gate tower 100%_\xC3\xA9\x7F\t.zip";
    list.files.push_back({oddName,
                          3,
                          *trust::DigestFromHex(kH2),
                          {{"data/ui/\xB0\xA1 a%b.bmp", 0, *trust::DigestFromHex(kH1)}}});
    list.files.push_back({"plain.txt", 1, *trust::DigestFromHex(kH1), {}});
    list.unknownLines = {"mirror https://m.example/"};
    auto text = publish::SignList(list, trusttest::TestKey(1));
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_NE(text->find("file gate%20tower%20100%25_%C3%A9%7F%09.zip 3 "), std::string::npos)
        << *text;
    auto back = trust::ParseSignedList(*text);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->serial, list.serial);
    EXPECT_EQ(back->expires, list.expires);
    ASSERT_EQ(back->files.size(), 2u);
    EXPECT_EQ(back->files[0].name, oddName);
    ASSERT_EQ(back->files[0].entries.size(), 1u);
    EXPECT_EQ(back->files[0].entries[0].path, list.files[0].entries[0].path);
    EXPECT_EQ(back->files[0].entries[0].sha256, list.files[0].entries[0].sha256);
    EXPECT_EQ(back->unknownLines, list.unknownLines);
    // Comparing bytes rather than fields shows that the parser loses nothing the writer needs, and
    // that there is one spelling for this list. The signature covers bytes, so a second spelling
    // would not verify.
    EXPECT_EQ(publish::WriteSignedListBody(*back), text->substr(0, back->signedLength));
}

TEST(SignedListTest, RefusalsNameTheLineAndTheFault) {
    struct Case {
        const char* name;
        // The text is built when its case runs, so the oversized one does not exist during the
        // others. The lambdas hold s by reference, so s has to be declared before the cases and
        // outlive them.
        std::function<std::string()> text;
        const char* reason;
    };
    const std::string s = Sample();
    const Case cases[] = {
        {"empty", [] { return std::string(); }, "empty"},
        {"other first line", [&] { return Replace(s, "orv-signed-list 1", "orv-signed-list 2"); },
         "line 1: not a signed list"},
        {"byte order mark", [&] { return "\xEF\xBB\xBF" + s; }, "line 1: byte 0xEF"},
        {"CR LF line ends",
         [&] {
             // The first line is already wrong, so the refusal comes before any field is read.
             std::string t;
             for (char c : s)
                 t += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return t;
         },
         "line 1: ends with CR LF"},
        {"blank line", [&] { return Replace(s, "file sound", "\nfile sound"); },
         "line 8: blank line"},
        {"no serial", [&] { return Replace(s, "serial 7\n", ""); },
         "line 2: expected \"serial N\""},
        {"duplicate serial", [&] { return Replace(s, kSig, "serial 8\n" + kSig); },
         "line 9: a second \"serial\" line"},
        {"duplicate manifest",
         [&] { return Replace(s, "file data", "manifest 1 " + kH1 + "\nfile data"); },
         "line 5: a second \"manifest\" line"},
        {"serial zero", [&] { return Replace(s, "serial 7", "serial 0"); },
         "line 2: the serial must be at least 1"},
        {"serial with leading zero", [&] { return Replace(s, "serial 7", "serial 07"); },
         "line 2: the serial is not a decimal number"},
        {"serial above 2^53", [&] { return Replace(s, "serial 7", "serial 9007199254740993"); },
         "line 2: the serial is not a decimal number"},
        {"serial after the expiry",
         [&] { return Replace(Replace(s, "serial 7\n", ""), "manifest", "serial 7\nmanifest"); },
         "line 2: expected \"serial N\""},
        {"expiry not a date", [&] { return Replace(s, "2027-01-16T", "2027-02-30T"); },
         "line 3: the expiry is not a UTC time"},
        {"expiry with an offset", [&] { return Replace(s, "00:00:00Z", "00:00:00+01:00"); },
         "line 3: the expiry is not a UTC time"},
        {"size with leading zeros", [&] { return Replace(s, " 70234112 ", " 070234112 "); },
         "line 5: the size is not a decimal number"},
        {"size overflowing 64 bits",
         [&] { return Replace(s, " 70234112 ", " 18446744073709551617 "); },
         "line 5: the size is not a decimal number"},
        {"uppercase hex", [&] { return Replace(s, "12 " + kH1, "12 " + std::string(64, 'A')); },
         "line 8: the SHA-256 is not 64 lowercase hex digits"},
        {"short hash", [&] { return Replace(s, "1893 " + kH1, "1893 " + kH1.substr(1)); },
         "line 4: the SHA-256 is not"},
        {"bad percent-encoding", [&] { return Replace(s, "gate%20tower", "gate%2tower"); },
         "line 7: the path has a '%' that is not followed by two hex digits"},
        {"percent at the end", [&] { return Replace(s, "sound_bells.txt", "sound_bells.txt%"); },
         "line 8: the name has a '%'"},
        {"NUL in a name", [&] { return Replace(s, "sound_bells", "sound%00bells"); },
         "line 8: the name holds a NUL byte"},
        {"raw control byte", [&] { return Replace(s, "sound_bells", "sound\tbells"); },
         "line 8: byte 0x09"},
        {"two spaces", [&] { return Replace(s, "file sound", "file  sound"); },
         "line 8: fields must be separated by exactly one space"},
        {"trailing space", [&] { return Replace(s, "serial 7", "serial 7 "); },
         "line 2: fields must be separated"},
        {"field missing", [&] { return Replace(s, "sound_bells.txt 12 ", "sound_bells.txt "); },
         "line 8: expected \"file NAME SIZE SHA256\""},
        {"file twice",
         [&] { return Replace(s, kSig, "file sound_bells.txt 12 " + kH1 + "\n" + kSig); },
         "line 9: the file sound_bells.txt is listed twice"},
        {"entry before its archive",
         [&] {
             return Replace(s, "manifest 1893 " + kH1 + "\n",
                            "manifest 1893 " + kH1 + "\nentry a.zip x 1 " + kH1 + "\n");
         },
         "line 5: the archive a.zip has no file line before it"},
        {"entry twice",
         [&] {
             return Replace(
                 s, "file sound",
                 "entry data_ui_citadel.zip data/ui/citadel.bmp 1 " + kH1 + "\nfile sound");
         },
         "line 8: the entry data/ui/citadel.bmp of data_ui_citadel.zip is listed twice"},
        {"entry above the installation",
         [&] { return Replace(s, "data/ui/citadel.bmp", "data/../../citadel.bmp"); },
         "line 6: the path data/../../citadel.bmp is not one the launcher installs"},
        {"absolute entry", [&] { return Replace(s, "data/ui/citadel.bmp", "/etc/passwd"); },
         "line 6: the path /etc/passwd is not one"},
        {"drive letter entry", [&] { return Replace(s, "data/ui/citadel.bmp", "C:/x"); },
         "line 6: the path C:/x is not one"},
        {"directory entry", [&] { return Replace(s, "data/ui/citadel.bmp", "data/ui/"); },
         "line 6: the path data/ui/ is not one"},
        {"no signature", [&] { return Replace(s, kSig, ""); }, "no signature line at the end"},
        {"short signature",
         [&] { return Replace(s, kSig, "signature ed25519 " + std::string(126, '0') + "\n"); },
         "line 9: expected \"signature ed25519\" and 128 lowercase hex digits"},
        {"other algorithm",
         [&] { return Replace(s, kSig, "signature rsa " + std::string(128, '0') + "\n"); },
         "line 9: expected \"signature ed25519\""},
        {"bytes after the signature", [&] { return s + "x"; },
         "line 9: bytes follow the signature line"},
        {"a line after the signature", [&] { return s + "mirror https://x/\n"; },
         "line 9: bytes follow the signature line"},
        {"last line without LF", [&] { return s.substr(0, s.size() - 1); },
         "line 9: does not end with LF"},
        {"ends early", [] { return std::string("orv-signed-list 1\nserial 7\n"); },
         "ends before its manifest line"},
        {"larger than 4 MiB",
         [&] {
             // Takes the signature off, adds unknown lines of 1009 bytes until the body passes the
             // limit, and puts the signature back at the end. Unknown lines are accepted
             // elsewhere, so the size is the one thing wrong with this text.
             std::string big = s.substr(0, s.size() - kSig.size());
             while (big.size() <= trust::kMaxSignedListSize)
                 big += "padding " + std::string(1000, 'p') + "\n";
             return big + kSig;
         },
         "larger than 4 MiB"},
    };
    for (const Case& c : cases) {
        auto list = trust::ParseSignedList(c.text());
        ASSERT_FALSE(list) << c.name;
        // The reasons are parts of the message, so some cases give only its beginning or its end;
        // the wording may grow around them but not change within them.
        EXPECT_NE(list.error().Message().find(c.reason), std::string::npos)
            << c.name << ": " << list.error().Message();
    }
}

const std::string kH3 = std::string(64, 'c');
// The fields are the path, the size and hash of the base, the size and hash of the target, then
// the name, size and hash of the patch. The target is the gate tower entry of the sample.
// Constants at this level are initialized from top to bottom, so this has to stay below kH1, kH2
// and kH3.
const std::string kDelta = "delta data/ui/gate%20tower.bmp 2000 " + kH3 + " 2048 " + kH2 +
                           " data_ui_gate_tower.bmp.0123456789abcdef.zst 77 " + kH1 + "\n";

// The example with a delta line (line 9) before its signature.
std::string SampleWithDelta() {
    return Replace(Sample(), kSig, kDelta + kSig);
}

TEST(SignedListTest, DeltaLinesReadAndWriteBack) {
    auto list = trust::ParseSignedList(SampleWithDelta());
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->deltas.size(), 1u);
    const trust::ListedDelta& d = list->deltas[0];
    EXPECT_EQ(d.path, "data/ui/gate tower.bmp");
    EXPECT_EQ(d.baseSize, 2000u);
    EXPECT_EQ(trust::ToHex(d.baseSha256), kH3);
    EXPECT_EQ(d.targetSize, 2048u);
    EXPECT_EQ(trust::ToHex(d.targetSha256), kH2);
    EXPECT_EQ(d.patchName, "data_ui_gate_tower.bmp.0123456789abcdef.zst");
    EXPECT_EQ(d.patchSize, 77u);
    EXPECT_EQ(trust::ToHex(d.patchSha256), kH1);
    EXPECT_TRUE(list->unknownLines.empty());
    // The sample has its delta line after the files, and equal bytes mean that the writer puts it
    // there too.
    EXPECT_EQ(publish::WriteSignedListBody(*list), SampleWithDelta().substr(0, list->signedLength));

    // Anywhere after the manifest line, before or among the files, and several
    // for one path from other bases.
    const std::string second =
        "delta data/ui/gate%20tower.bmp 1 " + kH1 + " 2048 " + kH2 + " other.zst 5 " + kH3 + "\n";
    // The delta is first taken out of its old place, then put back with a second one before the
    // first file line. Both are thus read before the entry they produce. Their bases differ, 2000
    // bytes against 1, so sharing a path and a target is no conflict.
    auto moved = trust::ParseSignedList(Replace(Replace(SampleWithDelta(), kDelta, ""), "file data",
                                                kDelta + second + "file data"));
    ASSERT_TRUE(moved) << moved.error().Message();
    EXPECT_EQ(moved->deltas.size(), 2u);
}

TEST(SignedListTest, BadDeltaLinesAreRefused) {
    struct Case {
        const char* name;
        std::string text;
        const char* reason;
    };
    const std::string s = SampleWithDelta();
    // Edits the delta line by itself and then puts it back. Applied to the whole sample, a pattern
    // such as data/ui/ would match an entry line first.
    auto swap = [&](const std::string& from, const std::string& to) {
        return Replace(s, kDelta, Replace(kDelta, from, to));
    };
    const Case cases[] = {
        {"a field missing", swap(" 77 ", " "), "line 9: expected \"delta PATH BASE_SIZE"},
        {"a field more", swap(" 77 ", " 77 77 "), "line 9: expected \"delta PATH"},
        {"a path above the installation", swap("data/ui/", "../ui/"),
         "line 9: the path ../ui/gate tower.bmp is not one the launcher installs"},
        {"an absolute path", swap("data/ui/gate%20tower.bmp", "/etc/passwd"),
         "line 9: the path /etc/passwd is not one"},
        {"a path with '\\'", swap("data/ui/", "data%5Cui/"), "line 9: the path data\\ui/"},
        {"a base size with a sign", swap(" 2000 ", " +2000 "),
         "line 9: the base's size is not a decimal number"},
        {"a target size above 2^53", swap(" 2048 ", " 9007199254740993 "),
         "line 9: the target's size is not a decimal number"},
        {"a patch size with leading zeros", swap(" 77 ", " 077 "),
         "line 9: the patch's size is not a decimal number"},
        {"a short base hash", swap(kH3, kH3.substr(1)), "line 9: the SHA-256 is not"},
        {"an uppercase patch hash", swap(" 77 " + kH1, " 77 " + std::string(64, 'A')),
         "line 9: the SHA-256 is not"},
        {"a patch in a folder", swap("data_ui_gate", "sub/data_ui_gate"),
         "line 9: the patch name sub/data_ui_gate"},
        {"a patch name with a space", swap("data_ui_gate_tower", "data%20ui"),
         "line 9: the patch name data ui"},
        {"a patch name that hides", swap("data_ui_gate", ".data_ui_gate"),
         "line 9: the patch name .data_ui_gate"},
        {"a patch that is no zstd frame", swap(".0123456789abcdef.zst", ".zip"),
         "is not a plain name ending in .zst"},
        {"a bad percent", swap("gate%20tower", "gate%2xtower"),
         "line 9: the path has a '%' that is not followed by two hex digits"},
        {"the base is the target", swap("2000 " + kH3, "2048 " + kH2),
         "line 9: the base is the target itself"},
        {"one base twice", Replace(s, kSig, Replace(kDelta, "0123", "4567") + kSig),
         "line 10: a second delta for data/ui/gate tower.bmp from one base"},
        {"one patch name for other bytes",
         Replace(s, kSig,
                 Replace(Replace(kDelta, "2000 " + kH3, "1 " + kH3), " 77 ", " 78 ") + kSig),
         "line 10: the patch data_ui_gate_tower.bmp.0123456789abcdef.zst is listed before with "
         "other contents"},
        {"a patch named as a listed file",
         Replace(Replace(s, "sound_bells.txt", "bells.zst"),
                 "data_ui_gate_tower.bmp.0123456789abcdef.zst", "bells.zst"),
         "line 9: the patch bells.zst has the name of a listed file"},
    };
    for (const Case& c : cases) {
        auto list = trust::ParseSignedList(c.text);
        ASSERT_FALSE(list) << c.name;
        EXPECT_NE(list.error().Message().find(c.reason), std::string::npos)
            << c.name << ": " << list.error().Message();
    }
}

TEST(SignedListTest, SafeInstalledPaths) {
    // Dots count only when they make up a whole part of the path: a..b, .a and b. are ordinary
    // names, while . and .. as parts are refused below.
    for (const char* ok : {"a", "data/ui/x.bmp", "a..b/c", "data/ui/gate tower.bmp", ".a/b."})
        EXPECT_TRUE(trust::IsSafeInstalledPath(ok)) << ok;
    // Unsafe, a directory, or not in the form the plan gives (one spelling per file).
    for (const char* bad : {"", "/a", "\\a", "c:x", "Z:/x", "..", "a/../b", "a\\..\\b", "a/..",
                            "dir/", "dir\\", "data\\x", "./a", "a/./b", "data//x"})
        EXPECT_FALSE(trust::IsSafeInstalledPath(bad)) << bad;
}

// Block hashes of the plain file's bytes (12 bytes in blocks of 4096: one block).
const std::string kBlocks =
    "blocks 12 " + kH1 + " 4096 sound_bells.txt.0123456789abcdef.blocks 32 " + kH3 + "\n";

std::string SampleWithBlocks() {
    return Replace(SampleWithDelta(), kSig, kBlocks + kSig);
}

TEST(SignedListTest, BlockLinesReadWriteBackAndGoToTheirFile) {
    auto list = trust::ParseSignedList(SampleWithBlocks());
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->blocks.size(), 1u);
    const trust::ListedBlocks& b = list->blocks[0];
    EXPECT_EQ(b.size, 12u);
    EXPECT_EQ(trust::ToHex(b.sha256), kH1);
    EXPECT_EQ(b.blockSize, 4096u);
    EXPECT_EQ(b.name, "sound_bells.txt.0123456789abcdef.blocks");
    EXPECT_EQ(b.fileSize, 32u);
    EXPECT_EQ(trust::ToHex(b.fileSha256), kH3);
    // The body has to match to the byte, which also fixes the order of the writer: files, then
    // deltas, then blocks.
    EXPECT_EQ(publish::WriteSignedListBody(*list),
              SampleWithBlocks().substr(0, list->signedLength));
    // The file of those bytes carries them; the archive of other bytes does not.
    ASSERT_TRUE(list->files[1].blocks.has_value());
    // The block line never names the file it describes. The two are matched by contents: 12 bytes
    // with hash kH1 is the plain file, while the archive has another size and hash.
    EXPECT_EQ(list->files[1].blocks->name, b.name);
    EXPECT_FALSE(list->files[0].blocks.has_value());
    // Size and hash both have to agree; the two lookups after this one get a single part wrong and
    // find nothing.
    EXPECT_EQ(list->FindBlocks(12, *trust::DigestFromHex(kH1)), &list->blocks[0]);
    EXPECT_EQ(list->FindBlocks(13, *trust::DigestFromHex(kH1)), nullptr);
    EXPECT_EQ(list->FindBlocks(12, *trust::DigestFromHex(kH2)), nullptr);

    // Before the files too: the file still gets its block hashes.
    auto early = trust::ParseSignedList(
        Replace(Replace(SampleWithBlocks(), kBlocks, ""), "file data", kBlocks + "file data"));
    // When the block line is read first there is no file yet to attach it to, so the match cannot
    // depend on the order of the lines.
    ASSERT_TRUE(early) << early.error().Message();
    EXPECT_TRUE(early->files[1].blocks.has_value());
}

TEST(SignedListTest, BadBlockLinesAreRefused) {
    struct Case {
        const char* name;
        std::string text;
        const char* reason;
    };
    const std::string s = SampleWithBlocks();
    auto swap = [&](const std::string& from, const std::string& to) {
        return Replace(s, kBlocks, Replace(kBlocks, from, to));
    };
    // A block file holds one 32-byte hash per block, with the last block counted in full: 12 bytes
    // in blocks of 4096 make one block, so 32 is right and 0 or 64 is not. Contents are identified
    // by size and hash, so giving the same contents under another file name is a repeat. The
    // reverse, one file name with a different hash, is refused as well, since one name cannot
    // stand for two files.
    const Case cases[] = {
        {"a field missing", swap(" 32 ", " "), "line 10: expected \"blocks SIZE SHA256 BLOCK_SIZE"},
        {"a block size under 4 KiB", swap(" 4096 ", " 4095 "),
         "line 10: the block size 4095 is outside 4096..67108864"},
        {"a block size over 64 MiB", swap(" 4096 ", " 67108865 "), "is outside 4096..67108864"},
        {"no bytes", swap("blocks 12 ", "blocks 0 "), "line 10: block hashes of no bytes"},
        {"a hash too few", swap(" 32 ", " 0 "),
         "line 10: the block file's size is not 32 bytes for each of the 1 blocks"},
        {"a hash too many", swap(" 32 ", " 64 "), "is not 32 bytes for each of the 1 blocks"},
        {"a name in a folder", swap("sound_bells", "sub/bells"),
         "line 10: the block file name sub/bells.txt.0123456789abcdef.blocks is not a plain name"},
        {"a hidden name", swap("sound_bells", ".bells"), "is not a plain name ending in .blocks"},
        {"another ending", swap(".blocks", ".zst"), "is not a plain name ending in .blocks"},
        {"a short hash", swap(" 32 " + kH3, " 32 " + kH3.substr(1)), "line 10: the SHA-256 is not"},
        {"the same contents twice",
         Replace(s, kSig, Replace(kBlocks, "0123456789abcdef", "fedcba9876543210") + kSig),
         "line 11: a second \"blocks\" line for the same contents"},
        {"one name for other bytes",
         Replace(s, kSig, Replace(Replace(kBlocks, "12 " + kH1, "12 " + kH2), kH3, kH1) + kSig),
         "line 11: the block file sound_bells.txt.0123456789abcdef.blocks is listed before with "
         "other contents"},
        {"a block file named as a listed file",
         Replace(swap("sound_bells.txt.0123456789abcdef.blocks", "x.blocks"),
                 "file sound_bells.txt", "file x.blocks"),
         "line 10: the block file x.blocks has the name of a listed file or patch"},
    };
    for (const Case& c : cases) {
        auto list = trust::ParseSignedList(c.text);
        ASSERT_FALSE(list) << c.name;
        // The message goes into the output beside the case name, so a reworded refusal can be told
        // from one that was made for another reason.
        EXPECT_NE(list.error().Message().find(c.reason), std::string::npos)
            << c.name << ": " << list.error().Message();
    }
}

}  // namespace
