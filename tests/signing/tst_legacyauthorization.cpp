// SPDX-License-Identifier: MIT
#include "signing/legacyauthorization.h"

#include "call/credentialstore.h"
#include "pinnedclock.h"

#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QtTest>

// Checks a token made of a raw HMAC-SHA1 digest followed by the plain text it covers,
// Base64-encoded as one block. The building steps are first tested on fixed inputs.
// MakeLegacyAuthorization then runs whole, taking credentials from CredentialStore and the time
// from a PinnedClock. Its last field is random, so the test decodes the token, splits it after 20
// bytes and recomputes the digest over the text it finds. The store is shared through static
// calls, so it is reset after each test function and data row.
class tst_LegacyAuthorization : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void publishedExample();
    void plainText_data();
    void plainText();
    void base64OnOneLine_data();
    void base64OnOneLine();
    void makeLegacyAuthorization_data();
    void makeLegacyAuthorization();
    void randomFieldStaysBelow32768();
};

namespace {

// Goes straight to Qt's HMAC, so the code under test is not compared with itself. Returns the 20
// raw bytes, not hex.
QByteArray ReferenceHmacSha1(const QByteArray& data, const QByteArray& key)
{
    return QMessageAuthenticationCode::hash(data, key, QCryptographicHash::Sha1);
}

} // namespace

void tst_LegacyAuthorization::cleanup()
{
    CredentialStore::ResetForTesting();
}

// The service documentation's example of the construction (its plain text has more
// fields than ours; the digest, the concatenation and the Base64 are the same).
void tst_LegacyAuthorization::publishedExample()
{
    const QByteArray plain = "a=1252821871&b=tencentyun&k=AKIDgaoOYh2kOmJfWVdH4lpfxScG2zPLPGoK"
                             "&e=1438669115&t=1436077115&r=11162&u=0&f=";
    const QByteArray key = "nwOKDouy5JctNOlnere4gkVoOUz5EYAb";

    QCOMPARE(LegacyHmacSha1(plain, key).toHex(), QByteArray("a7663988863206640d7d4bcf7b77b5b3110dfeb6"));
    // The digest's 20 bytes do not fill whole Base64 groups: its last two, fe b6, share the group
    // "/rZh" with the "a" that opens the plain text. A token must therefore be decoded before it
    // is split.
    QCOMPARE(SignLegacyPlainText(plain, key),
             QStringLiteral("p2Y5iIYyBmQNfUvPe3e1sxEN/rZhPTEyNTI4MjE4NzEmYj10ZW5jZW50eXVuJms9QUtJRGdhb09Z"
                            "aDJrT21KZldWZEg0bHBmeFNjRzJ6UExQR29LJmU9MTQzODY2OTExNSZ0PTE0MzYwNzcxMTUmcj0x"
                            "MTE2MiZ1PTAmZj0="));
}

void tst_LegacyAuthorization::plainText_data()
{
    QTest::addColumn<QString>("appId");
    QTest::addColumn<QString>("secretId");
    QTest::addColumn<qint64>("nowSeconds");
    QTest::addColumn<int>("validityUnits");
    QTest::addColumn<int>("random");
    // Qt Test stores a streamed string literal as a QString, so the rows wrap this column's values
    // in QByteArray to match its type.
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("five-fields-in-order") << "1252821871" << "AKIDgaoOYh2kOmJfWVdH4lpfxScG2zPLPGoK"
        << Q_INT64_C(1436077115) << 1 << 11162
        << QByteArray("a=1252821871&k=AKIDgaoOYh2kOmJfWVdH4lpfxScG2zPLPGoK&e=1436941115&t=1436077115&r=11162");
    // One unit is 864000 seconds: 1000 + 864000 = 865000.
    QTest::newRow("one-unit-is-ten-days") << "1" << "k" << Q_INT64_C(1000) << 1 << 7
        << QByteArray("a=1&k=k&e=865000&t=1000&r=7");
    QTest::newRow("two-units") << "1" << "k" << Q_INT64_C(1000) << 2 << 7
        << QByteArray("a=1&k=k&e=1729000&t=1000&r=7");
    QTest::newRow("zero-units-expire-now") << "1" << "k" << Q_INT64_C(1000) << 0 << 32767
        << QByteArray("a=1&k=k&e=1000&t=1000&r=32767");
    QTest::newRow("empty-credentials-leave-empty-fields") << "" << "" << Q_INT64_C(0) << 1 << 0
        << QByteArray("a=&k=&e=864000&t=0&r=0");
    // Nothing is escaped: the "&" inside the app id and the "%20" in the secret id reach the text
    // as they are.
    QTest::newRow("non-ascii-as-raw-utf8") << QString::fromUtf8(u8"应用 1&b") << QString::fromUtf8(u8"ключ%20")
        << Q_INT64_C(5) << 1 << 1
        << QByteArray(u8"a=应用 1&b&k=ключ%20&e=864005&t=5&r=1");
    QTest::newRow("after-2038-low-32-bits-signed") << "1" << "k" << Q_INT64_C(2147483648) << 1 << 1
        << QByteArray("a=1&k=k&e=-2146619648&t=-2147483648&r=1");
    // 2147483547 + 864000 = 2148347547, which is past the signed 32-bit maximum; minus 2^32 that
    // is -2146619749. The start time itself still fits and stays positive.
    QTest::newRow("expiry-wraps-in-32-bits") << "1" << "k" << Q_INT64_C(2147483547) << 1 << 1
        << QByteArray("a=1&k=k&e=-2146619749&t=2147483547&r=1");
}

void tst_LegacyAuthorization::plainText()
{
    QFETCH(QString, appId);
    QFETCH(QString, secretId);
    QFETCH(qint64, nowSeconds);
    QFETCH(int, validityUnits);
    QFETCH(int, random);
    QFETCH(QByteArray, expected);

    // The third member is the secret key, which must not show up in the plain text.
    const Credentials credentials{appId, secretId, QStringLiteral("unused")};
    QCOMPARE(LegacyPlainText(credentials, nowSeconds, validityUnits, random), expected);
}

void tst_LegacyAuthorization::base64OnOneLine_data()
{
    QTest::addColumn<int>("length");

    // Around the 48/57-byte inputs where line-wrapping encoders break (64/76 characters).
    for (int length : {0, 1, 2, 3, 47, 48, 49, 57, 58, 100, 1000, 65536})
        QTest::addRow("bytes-%d", length) << length;
}

void tst_LegacyAuthorization::base64OnOneLine()
{
    QFETCH(int, length);

    QByteArray data(length, Qt::Uninitialized);
    // The factor 37 is odd, so the pattern runs through all 256 byte values before it repeats: 11,
    // 48, 85 and so on.
    for (int i = 0; i < length; ++i)
        data[i] = static_cast<char>((i * 37 + 11) & 0xFF);

    const QString encoded = LegacyBase64(data);
    QCOMPARE(encoded, QString::fromLatin1(data.toBase64()));
    QVERIFY(!encoded.contains(QLatin1Char('\n')));
}

void tst_LegacyAuthorization::makeLegacyAuthorization_data()
{
    QTest::addColumn<QString>("appId");
    QTest::addColumn<QString>("secretId");
    QTest::addColumn<QString>("secretKey");

    QTest::newRow("ascii") << "1252821871" << "AKIDgaoOYh2kOmJfWVdH4lpfxScG2zPLPGoK"
                           << "nwOKDouy5JctNOlnere4gkVoOUz5EYAb";
    // An empty key is still valid for HMAC, so a token is expected here too.
    QTest::newRow("empty-credentials-empty-key") << "" << "" << "";
    QTest::newRow("non-ascii-credentials") << QString::fromUtf8(u8"应用") << QString::fromUtf8(u8"ключ")
                                           << QString::fromUtf8(u8"密钥");
    QTest::newRow("long-plain-text-stays-on-one-line") << QString(300, QLatin1Char('7'))
                                                       << QString(200, QLatin1Char('K')) << "key";
}

void tst_LegacyAuthorization::makeLegacyAuthorization()
{
    QFETCH(QString, appId);
    QFETCH(QString, secretId);
    QFETCH(QString, secretKey);

    CredentialStore::Store(appId, secretId, secretKey, true);
    // The 999 milliseconds must be cut off, not rounded up: the token has to say t=1436077115.
    PinnedClock clock(Q_INT64_C(1436077115999));

    const QString token = MakeLegacyAuthorization(1);
    // Start and expiry have to come from the same reading, or they could be more than whole units
    // apart.
    QCOMPARE(PinnedClock::Readings(), 1);
    QVERIFY(!token.isEmpty());
    // This has to be checked on the token itself, since fromBase64 skips line breaks and would
    // hide them.
    QVERIFY(!token.contains(QLatin1Char('\n')) && !token.contains(QLatin1Char('\r')));

    const QByteArray decoded = QByteArray::fromBase64(token.toLatin1());
    const QByteArray plain = decoded.mid(20);
    QCOMPARE(decoded.left(20), ReferenceHmacSha1(plain, secretKey.toUtf8()));

    // The expiry is 1436077115 + 864000 for the one unit asked for.
    const QByteArray expectedPrefix = "a=" + appId.toUtf8() + "&k=" + secretId.toUtf8()
        + "&e=1436941115&t=1436077115&r=";
    QVERIFY2(plain.startsWith(expectedPrefix), plain.constData());
    const QByteArray random = plain.mid(expectedPrefix.size());
    // Plain decimal only: no sign, no leading zero and no empty field. That leaves just the upper
    // bound to check.
    QVERIFY2(QRegularExpression(QStringLiteral("^(0|[1-9][0-9]*)$")).match(QString::fromLatin1(random)).hasMatch(),
             random.constData());
    QVERIFY(random.toInt() <= 32767);
}

void tst_LegacyAuthorization::randomFieldStaysBelow32768()
{
    // The field stays in the 15 bits the service's own clients send.
    PinnedClock clock(0);
    // No credentials are stored here, so both fields are empty and the text before the random
    // number has a fixed length of 21 bytes.
    const int prefix = QByteArray("a=&k=&e=864000&t=0&r=").size();
    // One draw proves little, but with an even 16-bit source about half of these 500 would exceed
    // 32767.
    for (int i = 0; i < 500; ++i) {
        const QByteArray plain = QByteArray::fromBase64(MakeLegacyAuthorization(1).toLatin1()).mid(20);
        bool ok = false;
        // The flag tells a real 0 from text that is not a number, for which toInt also returns 0.
        const int random = plain.mid(prefix).toInt(&ok);
        QVERIFY2(ok && random >= 0 && random <= 32767, plain.constData());
    }
}

QTEST_GUILESS_MAIN(tst_LegacyAuthorization)
#include "tst_legacyauthorization.moc"
