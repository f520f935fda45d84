// Which files a manifest makes launchers fetch: the files the publisher must list.
#include "publish/manifestnames.h"

#include <gtest/gtest.h>

namespace {

// A line counts only if its version is above the first line's minimum. With minimum 10050, 9000
// falls below, and so does 905, which is read as 9050; 10051 stays.
TEST(ManifestNamesTest, EveryFileAnInstallationPastTheMinimumWouldFetch) {
    struct Case {
        const char* name;
        // A std::string, since one case needs a NUL inside the text. Its length is given by hand
        // as 31: 18 bytes of lines, the NUL, then 12 bytes that must not be read as a line.
        std::string manifest;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"in manifest order, each once",
         "10050\n10095 b.zip\n10096 a.txt extra\n10097 b.zip\n10098\n",
         {"b.zip", "a.txt"}},
        {"below the first line's minimum: never fetched",
         "10050\n9000 old.zip\n905 older.zip\n10051 new.zip\n",
         {"new.zip"}},
        {"a first line of four characters sets no minimum", "1000\n905 a.zip\n", {"a.zip"}},
        // Installations from 905 pass the minimum; the line's version is 9050.
        {"the first line may name a file, after the x10 rule", "905 first.zip\n", {"first.zip"}},
        {"a first line naming a file no installation past it lacks", "10050 first.zip\n", {}},
        {"a byte order mark before the first line",
         "\xEF\xBB\xBF"
         "10050\n9000 old.zip\n",
         {}},
        {"NOTIC and other lines name nothing",
         "10050\nNOTIC 1 1 http://n.example/\nhello world\n10051\tx.zip\n",
         {}},
        {"CR LF line ends", "10050\r\n10051 a.zip\r\n", {"a.zip"}},
        {"the text ends at a NUL",
         std::string("10050\n10051 a.zip\n\0"
                     "10052 b.zip\n",
                     31),
         {"a.zip"}},
    };
    for (const Case& c : cases) {
        auto files = publish::ManifestFileNames(c.manifest);
        // ASSERT stops here on a refused manifest, because the next line dereferences the result.
        ASSERT_TRUE(files) << c.name << ": " << files.error().Message();
        EXPECT_EQ(*files, c.files) << c.name;
    }
}

}  // namespace
