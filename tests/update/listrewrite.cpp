#include "tests/update/listrewrite.h"

#include <gtest/gtest.h>

#include "platform/wholefile.h"
#include "publish/listwriter.h"
#include "publish/secretkey.h"

namespace update_test {

void RewriteList(const std::string& listPath, const std::string& secretKeyPath,
                 const std::function<void(trust::SignedList&)>& change) {
    auto bytes = platform::ReadWholeFile(listPath, trust::kMaxSignedListSize);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    auto list = trust::ParseSignedList(*bytes);
    ASSERT_TRUE(list) << list.error().Message();
    auto key = publish::ReadSecretKeyFile(secretKeyPath);
    ASSERT_TRUE(key) << key.error().Message();
    change(*list);
    auto rewritten = publish::SignList(*list, *key);
    ASSERT_TRUE(rewritten) << rewritten.error().Message();
    ASSERT_TRUE(platform::ReplaceFile(listPath, *rewritten));
}

}  // namespace update_test
