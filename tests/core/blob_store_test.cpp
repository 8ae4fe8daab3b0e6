#include "core/blob_store.h"

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonObject>

#include "common/json_bytes.h"

namespace qm {
namespace {

TEST(BlobStore, LargeBytesLeaveTheAnswerAndAreHandedOutOnce) {
    BlobStore store;
    const QByteArray main_key = store.window_key("main");
    const QByteArray big(BlobStore::kInlineLimit + 1, '\x7f');
    const QByteArray small(100, '\x01');
    const QJsonValue answer = QJsonObject{
        {"width", 3}, {"rgba", bytes_to_json(big)}, {"list", QJsonArray{bytes_to_json(small), bytes_to_json(big)}}};
    auto externalized = store.externalize(answer, "main");
    ASSERT_TRUE(externalized);
    const QJsonObject out = externalized.value().toObject();

    EXPECT_EQ(out.value("width").toInt(), 3);
    EXPECT_EQ(out.value("list").toArray()[0], bytes_to_json(small));  // small bytes stay inline
    const QString token = out.value("rgba").toObject().value("__blob__").toString();
    const QString second = out.value("list").toArray()[1].toObject().value("__blob__").toString();
    ASSERT_EQ(token.size(), 32);
    ASSERT_NE(token, second);
    EXPECT_EQ(store.pending_bytes(), 2 * big.size());
    EXPECT_EQ(store.take(token, main_key), big);
    EXPECT_FALSE(store.take(token, main_key).has_value());  // once only
    EXPECT_EQ(store.take(second, main_key), big);
    EXPECT_FALSE(store.take("not-a-token", main_key).has_value());
    EXPECT_EQ(store.pending_bytes(), 0);
}

// Bytes answered directly take the form that the same bytes passed through
// externalize() take: inline below the limit, a blob of theirs from it on.
TEST(BlobStore, BytesAnsweredDirectlyTakeTheFormOfExternalizedOnes) {
    for (const qsizetype size : {qsizetype{0}, BlobStore::kInlineLimit - 1, BlobStore::kInlineLimit,
                                 BlobStore::kInlineLimit + 1, BlobStore::kInlineLimit * 5}) {
        SCOPED_TRACE(size);
        BlobStore store;
        const QByteArray key = store.window_key("main");
        QByteArray bytes(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);

        auto direct = store.answer(bytes, "main");
        auto passed = store.externalize(bytes_to_json(bytes), "main");
        ASSERT_TRUE(direct && passed);
        const bool inline_form = size < BlobStore::kInlineLimit;
        EXPECT_EQ(direct.value().toObject().keys(), passed.value().toObject().keys());
        if (inline_form) {
            EXPECT_EQ(direct.value(), bytes_to_json(bytes));
            continue;
        }
        EXPECT_EQ(store.take(direct.value().toObject().value("__blob__").toString(), key), bytes);
        EXPECT_EQ(store.take(passed.value().toObject().value("__blob__").toString(), key), bytes);
    }
}

// Another window, a forged key or none get nothing, and the owner still can.
TEST(BlobStore, ATokenIsServedOnlyToTheWindowItAnswered) {
    BlobStore store;
    const QByteArray main_key = store.window_key("main");
    const QByteArray settings_key = store.window_key("settings");
    EXPECT_NE(main_key, settings_key);
    EXPECT_EQ(store.window_key("main"), main_key) << "a window keeps its key";
    EXPECT_GE(main_key.size(), 32);
    auto token = store.stash("bytes of main", "main");
    ASSERT_TRUE(token);
    for (const QByteArray& wrong : {settings_key, QByteArray(), QByteArray("main"), main_key.left(10)})
        EXPECT_FALSE(store.take(token.value(), wrong).has_value()) << wrong.toStdString();
    EXPECT_EQ(store.take(token.value(), main_key), QByteArray("bytes of main"));

    // A page that goes takes its unfetched bytes with it.
    auto left = store.stash("left behind", "settings");
    ASSERT_TRUE(left);
    store.drop_owner("settings");
    EXPECT_FALSE(store.take(left.value(), settings_key).has_value());
    EXPECT_EQ(store.pending_bytes(), 0);
}

TEST(BlobStore, UnfetchedBlobsExpireOnTheirOwn) {
    BlobStore store;
    const QByteArray key = store.window_key("main");
    const auto start = BlobStore::Clock::now();
    auto old = store.stash("old", "main", start);
    auto young = store.stash("young", "main", start + BlobStore::kLifetime / 2);
    ASSERT_TRUE(old && young);
    EXPECT_EQ(store.expire(start), 8) << "bytes stashed";
    // The shell's timer calls expire(); no new blob is needed for the old one to go.
    EXPECT_EQ(store.expire(start + BlobStore::kLifetime + std::chrono::seconds(1)), 3) << "bytes expired";
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(store.pending_bytes(), 5);
    EXPECT_FALSE(store.take(old.value(), key).has_value());
    EXPECT_EQ(store.take(young.value(), key), QByteArray("young"));
    EXPECT_EQ(store.expire(start), 5) << "a fetch releases its bytes too";
    EXPECT_EQ(store.expire(start), 0);
}

// Unfetched answers cannot grow without bound: past the limit a new answer is
// refused with a clear error, and the bytes already waiting stay fetchable.
TEST(BlobStore, TheBytesWaitingToBeFetchedAreBounded) {
    BlobStore store;
    const QByteArray key = store.window_key("main");
    const QByteArray ten_mib(10 << 20, 'x');
    std::vector<QString> tokens;
    for (int i = 0; i < 40; ++i) {
        auto token = store.stash(ten_mib, "main");
        if (!token) break;
        tokens.push_back(token.value());
    }
    EXPECT_EQ(tokens.size(), std::size_t(BlobStore::kMaxPendingBytes / ten_mib.size()));
    EXPECT_LE(store.pending_bytes(), BlobStore::kMaxPendingBytes);
    // The page's call gets the refusal as its answer.
    const QJsonValue large_answer = QJsonObject{{"__bytes__", QString::fromLatin1(ten_mib.toBase64())}};
    auto answer = store.externalize(large_answer, "main");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text.toStdString(),
              "answer refused: its 10.0 MiB of bytes and the 250.0 MiB waiting to be fetched would pass the limit of "
              "256.0 MiB; bytes not fetched expire after 120 s");
    EXPECT_EQ(store.take(tokens.front(), key), ten_mib);
    EXPECT_TRUE(store.externalize(large_answer, "main")) << "room again once a blob was fetched";
    // One answer larger than the whole limit is refused too.
    EXPECT_FALSE(store.stash(QByteArray(BlobStore::kMaxPendingBytes + 1, 'x'), "settings"));
}

// Long texts in a message to a page leave it as UTF-8 blobs of that page;
// short ones, and texts the store has no room for, stay in the message.
TEST(BlobStore, LongTextsOfAChannelMessageLeaveItAsUtf8) {
    BlobStore store;
    const QByteArray key = store.window_key("main");
    const QString longest_inline(BlobStore::kInlineLimit, QChar('a'));
    const QString long_text =
        QString(BlobStore::kInlineLimit, QChar(u'密')) + QStringLiteral("\"\n") + QChar(0) + QStringLiteral(" end");
    const QJsonValue message = QJsonObject{
        {"event", "clipboard-change"},
        {"payload", QJsonObject{{"type", "text"}, {"content", long_text}}},
        {"list", QJsonArray{longest_inline, long_text, 7}},
    };
    const QJsonObject out = store.stash_long_texts(message, "main").value_or(message).toObject();
    EXPECT_EQ(out.value("event"), "clipboard-change");
    EXPECT_EQ(out.value("payload").toObject().value("type"), "text");
    const QJsonArray list = out.value("list").toArray();
    EXPECT_EQ(list.at(0), longest_inline);
    EXPECT_EQ(list.at(2), 7);
    for (const QJsonValue& reference : {out.value("payload").toObject().value("content"), list.at(1)}) {
        const QJsonObject object = reference.toObject();
        ASSERT_EQ(object.keys(), QStringList{kTextBlobKey});
        const QString token = object.value(kTextBlobKey).toString();
        EXPECT_FALSE(store.take(token, store.window_key("settings")).has_value());
        EXPECT_EQ(store.take(token, key), long_text.toUtf8());
    }
    EXPECT_EQ(store.size(), 0u);

    // Without room the text stays inline: the message is never lost.
    ASSERT_TRUE(store.stash(QByteArray(BlobStore::kMaxPendingBytes - 1000, 'x'), "main"));
    EXPECT_EQ(store.stash_long_texts(message, "main").value_or(message), message);
}

TEST(BlobStore, ValuesThatOnlyLookLikeBytesAreLeftAlone) {
    BlobStore store;
    const QString junk(BlobStore::kInlineLimit * 2, QChar('!'));  // not base64
    const QJsonValue answer = QJsonArray{QJsonObject{{"__bytes__", junk}}, QJsonObject{{"__bytes__", 5}}, "text"};
    EXPECT_EQ(store.externalize(answer, "main").value(), answer);
    EXPECT_EQ(store.size(), 0u);
}

}  // namespace
}  // namespace qm
