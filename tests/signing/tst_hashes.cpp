// SPDX-License-Identifier: MIT
#include "signing/hashes.h"

#include <QtTest>

// Checks the HMAC-SHA256 and SHA-256 helpers against fixed vectors. QtTest pairs each test with
// the function of the same name plus _data and runs it once per row, so a renamed function loses
// its rows. The rows share no state, and a failure is reported under its row name.
class tst_Hashes : public QObject
{
    Q_OBJECT

private slots:
    void hmacSha256_data();
    void hmacSha256();
    void sha256Digest_data();
    void sha256Digest();
};

void tst_Hashes::hmacSha256_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("data");
    // Lower case and of even length, since the comparison is with toHex() output and two digits
    // stand for one byte.
    QTest::addColumn<QByteArray>("expectedHex");  // may be a prefix (RFC 4231 case 5)

    // 131 bytes exceed SHA-256's 64-byte block, so HMAC must first hash this key down to 32 bytes;
    // shorter keys are padded with zeros instead.
    const QByteArray bigKey(131, '\xaa');
    // RFC 4231, test cases 1 to 7.
    QTest::newRow("rfc4231-1") << QByteArray(20, '\x0b') << QByteArray("Hi There")
        << QByteArray("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    QTest::newRow("rfc4231-2-short-key") << QByteArray("Jefe") << QByteArray("what do ya want for nothing?")
        << QByteArray("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    QTest::newRow("rfc4231-3") << QByteArray(20, '\xaa') << QByteArray(50, '\xdd')
        << QByteArray("773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe");
    QTest::newRow("rfc4231-4") << QByteArray::fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819")
        << QByteArray(50, '\xcd')
        << QByteArray("82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b");
    QTest::newRow("rfc4231-5-truncated") << QByteArray(20, '\x0c') << QByteArray("Test With Truncation")
        << QByteArray("a3b6167473100ee06e0c796c2955552b");
    QTest::newRow("rfc4231-6-key-longer-than-block") << bigKey
        << QByteArray("Test Using Larger Than Block-Size Key - Hash Key First")
        << QByteArray("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    QTest::newRow("rfc4231-7-key-and-data-longer-than-block") << bigKey
        << QByteArray("This is a test using a larger than block-size key and a larger than block-size data."
                      " The key needs to be hashed before being used by the HMAC algorithm.")
        << QByteArray("9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2");
    // Unstored credentials sign with the empty key.
    QTest::newRow("empty-key-empty-data") << QByteArray() << QByteArray()
        << QByteArray("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

void tst_Hashes::hmacSha256()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, expectedHex);

    // Data comes first and the key second, the reverse of the columns; both are QByteArray, so a
    // swap would still compile.
    const QByteArray mac = HmacSha256(data, key);
    // Checked apart from the value, because a prefix row would also pass on a MAC cut to 16 bytes.
    QCOMPARE(mac.size(), 32);
    // Compares only as many bytes as the row gives: 32 digits in the truncated row select 16
    // bytes, 64 digits select all 32.
    QCOMPARE(mac.left(expectedHex.size() / 2).toHex(), expectedHex);
}

void tst_Hashes::sha256Digest_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("expectedHex");

    // With no data the digest covers only SHA-256's own padding block.
    QTest::newRow("empty-input") << QByteArray()
        << QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    QTest::newRow("fips-180-abc") << QByteArray("abc")
        << QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

void tst_Hashes::sha256Digest()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, expectedHex);

    const QByteArray digest = Sha256Digest(data);
    QCOMPARE(digest.size(), 32);
    QCOMPARE(digest.toHex(), expectedHex);
}

QTEST_GUILESS_MAIN(tst_Hashes)
#include "tst_hashes.moc"
