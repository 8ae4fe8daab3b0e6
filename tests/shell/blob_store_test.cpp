/*
 * Checks the store that moves large byte values out of a JSON answer. externalize swaps each value
 * over kInlineLimit for a {"__blob__": token} object, and take hands those bytes out once. An
 * entry not taken within kLifetime is dropped, as a later stash shows.
 */
#include "shell/blob_store.h"

#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

#include "shell/json_bytes.h"

namespace qm {
namespace {

TEST(BlobStore, LargeBytesLeaveTheAnswerAndAreHandedOutOnce) {
    BlobStore store;
    // One byte past kInlineLimit, so this value is moved out, while the 100-byte value stays
    // inline.
    const QByteArray big(BlobStore::kInlineLimit + 1, '\x7f');
    const QByteArray small(100, '\x01');
    const QJsonValue answer = QJsonObject{{"width", 3}, {"rgba", bytes_to_json(big)},
                                          {"list", QJsonArray{bytes_to_json(small), bytes_to_json(big)}}};
    const QJsonObject out = store.externalize(answer).toObject();

    EXPECT_EQ(out.value("width").toInt(), 3);
    EXPECT_EQ(out.value("list").toArray()[0], bytes_to_json(small));  // small bytes stay inline
    const QString token = out.value("rgba").toObject().value("__blob__").toString();
    const QString second = out.value("list").toArray()[1].toObject().value("__blob__").toString();
    ASSERT_EQ(token.size(), 32);
    // Equal bytes in two places still get two tokens, and each is taken on its own.
    ASSERT_NE(token, second);
    EXPECT_EQ(store.take(token), big);
    EXPECT_FALSE(store.take(token).has_value());  // once only
    EXPECT_EQ(store.take(second), big);
    EXPECT_FALSE(store.take("not-a-token").has_value());
}

TEST(BlobStore, UnfetchedBlobsExpire) {
    BlobStore store;
    const auto start = BlobStore::Clock::now();
    const QString old = store.stash("old", start);
    // A stash at a time past old's lifetime drops old, leaving only the new entry.
    store.stash("new", start + BlobStore::kLifetime + std::chrono::seconds(1));
    EXPECT_EQ(store.size(), 1u);
    EXPECT_FALSE(store.take(old).has_value());
}

TEST(BlobStore, ValuesThatOnlyLookLikeBytesAreLeftAlone) {
    BlobStore store;
    const QString junk(BlobStore::kInlineLimit * 2, QChar('!'));  // not base64
    const QJsonValue answer = QJsonArray{QJsonObject{{"__bytes__", junk}}, QJsonObject{{"__bytes__", 5}}, "text"};
    // A __bytes__ object whose value is not base64, or is not a string, comes back unchanged and
    // stores nothing.
    EXPECT_EQ(store.externalize(answer), answer);
    EXPECT_EQ(store.size(), 0u);
}

}  // namespace
}  // namespace qm
