// SPDX-License-Identifier: MIT
#include "signing/qparasigner.h"

#include "call/credentialstore.h"
#include "signing/hashes.h"
#include "pinnedclock.h"

#include <QRegularExpression>
#include <QtTest>

// Checks the signing of a list of key/value pairs: the list becomes a sorted query string, the
// query is put behind method and host, and an HMAC-SHA256 of that text in Base64 is the signature.
// The first two steps are tested alone, then Sign runs whole; it appends Timestamp, Nonce and
// Signature to the signer's own list. Sign depends on the clock, the nonce source and
// CredentialStore, so tests that expect a fixed signature pin the first two and fill the store
// before signing. The declaration here lets the list type serve as a test data column.
Q_DECLARE_METATYPE(QRqstParaList)

class tst_QParaSigner : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void canonicalQuery_data();
    void canonicalQuery();
    void publishedParameterSignature();
    void stringToSign_data();
    void stringToSign();
    void sign_data();
    void sign();
    void sameSecondGivesSameTimestampAndDistinctNonces();
    void changedKeyBetweenSigningsChangesSignature();
    void secretIdFromSameSnapshotAsKey();
};

namespace {

const QString CdnSecretId = QStringLiteral("AKIDT8G5**********ooNq1rFSw1fyBVCX9D");
// Repeats the value of CdnSecretId, so the two must change together. The asterisks are ordinary
// characters of the signed text.
const QString CdnQuery = QStringLiteral(
    "Action=DescribeCdnHosts&Nonce=48059&SecretId=AKIDT8G5**********ooNq1rFSw1fyBVCX9D"
    "&SignatureMethod=HmacSHA256&Timestamp=1502197934&limit=10&offset=0");

// The pairs are already in canonical order, so the reversed and shuffled rows are what prove that
// the signer sorts.
QRqstParaList CdnExampleParams()
{
    return {{"Action", "DescribeCdnHosts"}, {"Nonce", "48059"}, {"SecretId", CdnSecretId},
            {"SignatureMethod", "HmacSHA256"}, {"Timestamp", "1502197934"}, {"limit", "10"},
            {"offset", "0"}};
}

// Takes the list by value, so the caller's list keeps its order.
QRqstParaList Reversed(QRqstParaList list)
{
    std::reverse(list.begin(), list.end());
    return list;
}

} // namespace

// Sign reads the store, so a key left behind by one row could otherwise sign the next.
void tst_QParaSigner::cleanup()
{
    CredentialStore::ResetForTesting();
}

void tst_QParaSigner::canonicalQuery_data()
{
    QTest::addColumn<QRqstParaList>("params");
    QTest::addColumn<QString>("expected");

    // The service documentation's HmacSHA256 example: lower-case keys after upper-case ones.
    QTest::newRow("published-example") << CdnExampleParams() << CdnQuery;
    QTest::newRow("published-example-reversed-input") << Reversed(CdnExampleParams()) << CdnQuery;
    QTest::newRow("published-example-shuffled-input")
        << QRqstParaList{{"limit", "10"}, {"SecretId", CdnSecretId}, {"offset", "0"}, {"Nonce", "48059"},
                    {"Timestamp", "1502197934"}, {"Action", "DescribeCdnHosts"},
                    {"SignatureMethod", "HmacSHA256"}}
        << CdnQuery;

    // "A" (0x41) sorts before "a" (0x61), and of the two "b" pairs the value 3 remains. The "&"
    // inside "1&2" is not escaped, so the query cannot be split back into pairs reliably.
    QTest::newRow("later-duplicate-wins-values-raw")
        << QRqstParaList{{"b", "2"}, {"A", "x y"}, {"a", "1&2"}, {"b", "3"}} << "A=x y&a=1&2&b=3";
    // A key that is the beginning of another sorts before it, whatever the input order.
    QTest::newRow("prefix-keys-shortest-first")
        << QRqstParaList{{"UrlB", "b"}, {"Url", "u"}, {"UrlA", "a"}} << "Url=u&UrlA=a&UrlB=b";
    // A list signed before still holds its Signature: the service leaves it out, so must the signer.
    QTest::newRow("signature-left-out")
        << QRqstParaList{{"Signature", "old"}, {"Action", "CompareFace"}, {"Signature", "older"}} << "Action=CompareFace";
    // No pairs give an empty string, without a stray "&" or "=".
    QTest::newRow("empty-list") << QRqstParaList{} << "";
    QTest::newRow("single-pair-no-trailing-ampersand") << QRqstParaList{{"Action", "CompareFace"}}
                                                        << "Action=CompareFace";
    // An empty value does not drop its pair, which still counts towards the signature.
    QTest::newRow("empty-value-keeps-equals-sign") << QRqstParaList{{"UrlB", ""}, {"UrlA", "a"}} << "UrlA=a&UrlB=";
    QTest::newRow("url-escapes-stay-raw")
        << QRqstParaList{{"UrlA", "https://h/p?x=1&y=%20 z"}} << "UrlA=https://h/p?x=1&y=%20 z";
    // Fails if the query is built with chained QString::arg calls, which would replace the "%1"
    // and "%2" that come from the data. "%" (0x25) sorts before "k" (0x6B).
    QTest::newRow("placeholders-stay-raw") << QRqstParaList{{"k", "%1%2"}, {"%2", "%1"}} << "%2=%1&k=%1%2";
    // The leading space (0x20) puts " Key " before "KEY", so trimming the keys would change the
    // order as well as the text.
    QTest::newRow("no-trimming-no-case-change")
        << QRqstParaList{{" Key ", " Value "}, {"KEY", "VALUE"}} << " Key = Value &KEY=VALUE";
    // UTF-16 code units, not code points: a surrogate pair (U+1D49C) sorts before U+FF5A.
    QTest::newRow("utf16-code-unit-order")
        << QRqstParaList{{QString::fromUtf8(u8"ｚ"), "5"}, {QString::fromUtf8(u8"𝒜"), "4"},
                    {QString::fromUtf8(u8"é"), "3"}, {"z", "2"}, {"Z", "1"}}
        << QString::fromUtf8(u8"Z=1&z=2&é=3&𝒜=4&ｚ=5");
}

void tst_QParaSigner::canonicalQuery()
{
    QFETCH(QRqstParaList, params);
    QFETCH(QString, expected);

    const QParaSigner signer(params);
    QCOMPARE(signer.CanonicalQuery(), expected);
    QCOMPARE(signer.params, params);  // building the query does not touch the list
}

// The service signs GET with a path there; this checks the query and the HMAC with Base64.
void tst_QParaSigner::publishedParameterSignature()
{
    const QParaSigner signer(CdnExampleParams());
    // Method, host, path and query are joined with nothing between them. The prefix is written out
    // here because StringToSign produces "POST" and the path "/" instead.
    const QByteArray text = ("GETcdn.api.qcloud.com/v2/index.php?" + signer.CanonicalQuery()).toUtf8();
    QCOMPARE(HmacSha256(text, "pxPgRWD******qBTDk7WmeRZSmPco0").toBase64(),
             QByteArray("8GGNfQ1HXC/JkCjUugwXZKtKuMmkbX9lPxtDdkfNxy8="));
}

void tst_QParaSigner::stringToSign_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("expected");

    QTest::newRow("host-and-query") << "iai.tencentcloudapi.com" << "Action=CompareFace"
                                    << "POSTiai.tencentcloudapi.com/?Action=CompareFace";
    // The "/?" stays even when no query follows it.
    QTest::newRow("empty-query-ends-in-slash-question-mark") << "h" << "" << "POSTh/?";
    QTest::newRow("empty-host") << "" << "a=1" << "POST/?a=1";
}

void tst_QParaSigner::stringToSign()
{
    QFETCH(QString, host);
    QFETCH(QString, query);
    QFETCH(QString, expected);

    // The list is empty on purpose: StringToSign works from the query it is given, not from the
    // signer's pairs.
    QParaSigner signer{QRqstParaList()};
    signer.SetEndpoint(host);
    QCOMPARE(signer.host, host);
    QCOMPARE(signer.StringToSign(query), expected);
}

void tst_QParaSigner::sign_data()
{
    // The clock is given in milliseconds while the Timestamp column holds whole seconds.
    QTest::addColumn<qint64>("nowMs");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QRqstParaList>("params");
    QTest::addColumn<QString>("secretKey");
    QTest::addColumn<QString>("timestamp");
    QTest::addColumn<QString>("nonce");
    QTest::addColumn<QString>("signature");

    // Expected signatures computed with an independent HMAC-SHA256 implementation over
    // "POST" + host + "/?" + the canonical query of all pairs, Timestamp and Nonce included.
    QTest::newRow("published-timestamp")
        << Q_INT64_C(1502197934000) << "cvm.tencentcloudapi.com"
        << QRqstParaList{{"Action", "DescribeCdnHosts"}, {"SecretId", CdnSecretId},
                    {"SignatureMethod", "HmacSHA256"}, {"limit", "10"}, {"offset", "0"}}
        << "pxPgRWD******qBTDk7WmeRZSmPco0" << "1502197934" << "88969"
        << "Gnq5cP9BoLQHkr2kxVOqSWscCKtR7uWtpVpZCVktKKs=";
    // The 999 milliseconds are dropped: rounding would give 1551139200, which already belongs to
    // the next UTC day.
    QTest::newRow("last-millisecond-of-utc-day")
        << Q_INT64_C(1551139199999) << "iai.tencentcloudapi.com"
        << QRqstParaList{{"Action", "CompareFace"}} << "key" << "1551139199" << "28549"
        << "AvRRdgoGivtWDYuVk3WVBJswZWbtVMx58WhWhpI0r5E=";
    // Same canonical query as the row above: the duplicate signs once, by its last value.
    QTest::newRow("duplicate-key-signed-once")
        << Q_INT64_C(1551139199999) << "iai.tencentcloudapi.com"
        << QRqstParaList{{"Action", "Other"}, {"Action", "CompareFace"}} << "key" << "1551139199" << "28549"
        << "AvRRdgoGivtWDYuVk3WVBJswZWbtVMx58WhWhpI0r5E=";
    // The key is used as UTF-8 bytes, and the URL is signed with its space, "&" and "%20"
    // untouched.
    QTest::newRow("non-ascii-key-and-raw-url")
        << Q_INT64_C(1551113065000) << "iai.tencentcloudapi.com"
        << QRqstParaList{{"UrlA", QString::fromUtf8(u8"http://例え.jp/a b&c=d%20")}, {"Action", "CompareFace"}}
        << QString::fromUtf8(u8"密钥ключ") << "1551113065" << "53136"
        << "ZgOrc/DYCq+V5Vzwca26VaQzvP7s1sZgYsy72CDgw0c=";
    // With no pairs of its own the signed query is still not empty: it holds
    // Nonce=36044&Timestamp=0.
    QTest::newRow("empty-list-empty-key-at-epoch")
        << Q_INT64_C(0) << "127.0.0.1" << QRqstParaList{} << "" << "0" << "36044"
        << "odKV5f6s6UcSE0daAp7evoy2iRbIh06HwTHbLhUAO/o=";
}

void tst_QParaSigner::sign()
{
    QFETCH(qint64, nowMs);
    QFETCH(QString, host);
    QFETCH(QRqstParaList, params);
    QFETCH(QString, secretKey);
    QFETCH(QString, timestamp);
    QFETCH(QString, nonce);
    QFETCH(QString, signature);

    PinnedClock clock(nowMs);
    // The nonce has to be pinned as well, since it is part of the signed text.
    PinnedNonce pinned(nonce.toInt());
    // The signer writes the stored id into "SecretId", so the store holds the one the
    // published example names.
    CredentialStore::Store(QStringLiteral("app"), CdnSecretId, secretKey, true);

    QParaSigner signer(params);
    signer.SetEndpoint(host);
    signer.Sign();
    QCOMPARE(PinnedClock::Readings(), 1);

    // Starts from the full input, duplicates included: a repeated key is signed once, but both
    // pairs stay in the list. A list without "SecretId" does not gain one either.
    QRqstParaList expected = params;
    // Signature comes last because it covers the two pairs added before it.
    expected << qMakePair(QStringLiteral("Timestamp"), timestamp) << qMakePair(QStringLiteral("Nonce"), nonce)
             << qMakePair(QStringLiteral("Signature"), signature);
    QCOMPARE(signer.params, expected);

    QVERIFY(QRegularExpression(QStringLiteral("^(0|[1-9][0-9]{0,4})$")).match(nonce).hasMatch());
    // 32 digest bytes are ten groups of three plus two left over, so Base64 gives 40 + 4
    // characters and exactly one "=".
    QCOMPARE(signature.size(), 44);
    QVERIFY(signature.endsWith(QLatin1Char('=')));
}

// Requests signed within one second share the Timestamp; the Nonce tells them apart,
// also the requests of several threads at once.
void tst_QParaSigner::sameSecondGivesSameTimestampAndDistinctNonces()
{
    // Only the clock is pinned here. The nonces must come from the real source, or they could not
    // differ.
    PinnedClock clock(Q_INT64_C(1551113065000));
    constexpr int threads = 4;
    constexpr int perThread = 500;
    // One slot for each thread, sized before any of them starts: a thread appends only to its own
    // lists, so no lock is needed.
    QVector<QStringList> nonces(threads);
    QVector<QStringList> timestamps(threads);
    QList<QThread*> started;
    for (int t = 0; t < threads; ++t) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        started << QThread::create([&nonces, &timestamps, t] {
            for (int i = 0; i < perThread; ++i) {
                QParaSigner signer(QRqstParaList{{"Action", "CompareFace"}});
                signer.Sign();
                // The list starts with one pair, so after Sign the Timestamp is at index 1 and the
                // Nonce at index 2.
                timestamps[t] << signer.params.at(1).second;
                nonces[t] << signer.params.at(2).second;
            }
        });
        started.last()->start();
    }
    for (QThread* thread : started) {
        // QThread::create leaves the object to the caller, and a thread must have finished before
        // it is deleted. Waiting also makes its lists ready to read from here.
        QVERIFY(thread->wait(30000));
        delete thread;
    }

    QSet<QString> distinct;
    for (int t = 0; t < threads; ++t) {
        for (const QString& timestamp : timestamps[t])
            QCOMPARE(timestamp, QStringLiteral("1551113065"));
        for (const QString& nonce : nonces[t]) {
            bool ok = false;
            const int value = nonce.toInt(&ok);
            // Comparing with QString::number rejects other spellings of the same value, such as
            // "007" for 7, which would count as distinct strings.
            QVERIFY2(ok && value >= 1 && value < 100000 && nonce == QString::number(value), qPrintable(nonce));
            distinct.insert(nonce);
        }
    }
    // All 2000 nonces must differ. Independent random draws from 1 to 99999 would not pass: 2000
    // values form 1999000 pairs, so about 20 repeats would be expected.
    QCOMPARE(distinct.size(), threads * perThread);
}

void tst_QParaSigner::changedKeyBetweenSigningsChangesSignature()
{
    PinnedClock clock(Q_INT64_C(1551139199999));
    // With clock, nonce, host and list the same for both signers, only the stored key can change
    // the signature.
    PinnedNonce nonce(28549);
    const QRqstParaList params{{"Action", "CompareFace"}};

    CredentialStore::Store(QStringLiteral("app"), QStringLiteral("id"), QStringLiteral("key"), true);
    QParaSigner first(params);
    first.SetEndpoint(QStringLiteral("iai.tencentcloudapi.com"));
    first.Sign();

    CredentialStore::Store(QStringLiteral("app"), QStringLiteral("id"), QStringLiteral("key-two"), true);
    QParaSigner second(params);
    second.SetEndpoint(QStringLiteral("iai.tencentcloudapi.com"));
    second.Sign();

    // The same value as in the sign_data rows with this key. The stored id differs from theirs but
    // has no effect, since the list has no "SecretId" pair.
    QCOMPARE(first.params.last().second, QStringLiteral("AvRRdgoGivtWDYuVk3WVBJswZWbtVMx58WhWhpI0r5E="));
    QCOMPARE(second.params.last().second, QStringLiteral("4aAwwnrp1/kR8pfdkAM1Kz3WEf9BJcVBZxEDiN0ufqM="));
}

// "SecretId" carries the id stored at signing time, whatever the list held, and the
// signature covers it under the key of the same moment.
void tst_QParaSigner::secretIdFromSameSnapshotAsKey()
{
    PinnedClock clock(Q_INT64_C(1551139199999));
    PinnedNonce nonce(28549);
    // The empty "SecretId" marks the place to fill: the stored id must appear at index 1, not as a
    // new pair at the end.
    const QRqstParaList params{{"Action", "CompareFace"}, {"SecretId", ""}, {"SignatureMethod", "HmacSHA256"}};

    CredentialStore::Store(QStringLiteral("app"), QStringLiteral("AKIDsnap"), QStringLiteral("key-snap"), true);
    QParaSigner first(params);
    first.SetEndpoint(QStringLiteral("iai.tencentcloudapi.com"));
    first.Sign();
    QCOMPARE(first.params.at(1), qMakePair(QStringLiteral("SecretId"), QStringLiteral("AKIDsnap")));
    QCOMPARE(first.params.last().second, QStringLiteral("+ofp8D/ULg2Ndbgk+bhxEQsQu0A7v689eY6ZIcSfwYE="));

    CredentialStore::Store(QStringLiteral("app"), QString::fromUtf8(u8"AKID新"), QStringLiteral("key-new"), true);
    // Keeps the three original pairs and drops the Timestamp, Nonce and Signature of the first
    // signing. "SecretId" still holds "AKIDsnap", so this shows that a filled value is replaced
    // too.
    QParaSigner second(first.params.mid(0, 3));
    second.SetEndpoint(QStringLiteral("iai.tencentcloudapi.com"));
    second.Sign();
    QCOMPARE(second.params.at(1), qMakePair(QStringLiteral("SecretId"), QString::fromUtf8(u8"AKID新")));
    // Three pairs kept plus three appended; a second "SecretId" would make it seven.
    QCOMPARE(second.params.size(), 6);
    QCOMPARE(second.params.last().second, QStringLiteral("eF0oxAAvWyfSYXhXlEedu8I0rpDRQOGb+Vj81Ck1NTI="));
}

QTEST_GUILESS_MAIN(tst_QParaSigner)
#include "tst_qparasigner.moc"
