/*
 * Edits a signed list file in place: each of the two public functions hands its list type's parser
 * and signer to one template, which reads the file, lets the caller's callback alter the parsed
 * list, signs the result and replaces the file.
 */
#include "tests/update/listrewrite.h"

#include <gtest/gtest.h>

#include "platform/wholefile.h"
#include "publish/listwriter.h"
#include "publish/secretkey.h"

namespace update_test {
namespace {

// Read with `parse`, changed, signed again with `sign` and the key file.
template <class List, class Parse, class Sign>
void Rewrite(const std::string& listPath, const std::string& secretKeyPath, Parse parse, Sign sign,
             const std::function<void(List&)>& change) {
    auto bytes = platform::ReadWholeFile(listPath, trust::kMaxSignedListSize);
    // A failed ASSERT returns from this function only: the calling test runs on with the failure
    // recorded, and the list file is untouched, since ReplaceFile comes last.
    ASSERT_TRUE(bytes) << bytes.error().Message();
    auto list = parse(*bytes);
    ASSERT_TRUE(list) << list.error().Message();
    auto key = publish::ReadSecretKeyFile(secretKeyPath);
    ASSERT_TRUE(key) << key.error().Message();
    change(*list);
    auto rewritten = sign(*list, *key);
    ASSERT_TRUE(rewritten) << rewritten.error().Message();
    ASSERT_TRUE(platform::ReplaceFile(listPath, *rewritten));
}

}  // namespace

void RewriteList(const std::string& listPath, const std::string& secretKeyPath,
                 const std::function<void(trust::SignedList&)>& change) {
    Rewrite<trust::SignedList>(listPath, secretKeyPath, trust::ParseSignedList, publish::SignList,
                               change);
}

void RewritePreloadList(const std::string& listPath, const std::string& secretKeyPath,
                        const std::function<void(trust::PreloadList&)>& change) {
    Rewrite<trust::PreloadList>(listPath, secretKeyPath, trust::ParsePreloadList,
                                publish::SignPreloadList, change);
}

}  // namespace update_test
