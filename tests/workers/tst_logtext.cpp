// SPDX-License-Identifier: MIT
// The escaping of outside texts before they enter a log line.
#include "workers/logtext.h"

#include <QtTest>

// Checks that LogEscaped() turns an outside text into one that cannot break or reorder a log line.
// The table in escaped_data() gives exact results for chosen texts, including the neighbours of
// the escaped ranges that must stay as they are. everyCodeUnitStaysOnOneLine() then runs through
// all 16-bit units and checks only that nothing harmful is left in the output, so a wrong but
// harmless escape is caught by the table alone.
class tst_LogText : public QObject
{
    Q_OBJECT
private slots:
    void escaped_data();
    void escaped();
    void everyCodeUnitStaysOnOneLine();
};

void tst_LogText::escaped_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain-stays") << "InternalError" << "InternalError";
    QTest::newRow("non-ascii-stays") << QString::fromUtf8(u8"人脸比对 ключ") << QString::fromUtf8(u8"人脸比对 ключ");
    QTest::newRow("empty") << "" << "";
    // Left raw, the newline would let the sender add what looks like a log entry of its own.
    QTest::newRow("forged-line") << "x\nfile.cpp, line:1, scroe：99" << "x\\nfile.cpp, line:1, scroe：99";
    QTest::newRow("cr-and-tab") << "a\r\tb" << "a\\r\\tb";
    // The backslash is escaped too, so an escape in the log always means a character.
    QTest::newRow("backslash-n-as-text") << "a\\nb" << "a\\\\nb";
    // The explicit length of 7 keeps the text from ending at its NUL.
    QTest::newRow("nul-and-escape") << QString::fromLatin1("a\0b\x1b[2J", 7) << "a\\x00b\\x1b[2J";
    // The bytes c2 85 are the one character U+0085, so a single \x85 is expected, not one escape
    // per byte.
    QTest::newRow("del-and-c1") << QString::fromUtf8("\x7f\xc2\x85\xc2\x9f") << "\\x7f\\x85\\x9f";
    QTest::newRow("unicode-separators") << QString::fromUtf8(u8"a\u2028b\u2029") << "a\\u2028b\\u2029";
    // Raw, these would show the reader a line in another order than it was written.
    QTest::newRow("bidi-override") << QString::fromUtf8(u8"id\u202Egnp.exe") << "id\\u202egnp.exe";
    QTest::newRow("bidi-embeddings-and-overrides")
        << QString::fromUtf8(u8"\u202A\u202B\u202C\u202D") << "\\u202a\\u202b\\u202c\\u202d";
    QTest::newRow("bidi-isolates") << QString::fromUtf8(u8"\u2066a\u2067b\u2068c\u2069")
                                   << "\\u2066a\\u2067b\\u2068c\\u2069";
    QTest::newRow("bidi-marks") << QString::fromUtf8(u8"\u200E\u200F\u061C") << "\\u200e\\u200f\\u061c";
    // These sit just outside the escaped ranges, such as U+202F after U+202E and U+2065 before
    // U+2066. Only U+2029 is escaped, as a separator.
    QTest::newRow("bidi-neighbours-stay") << QString::fromUtf8(u8"\u200D\u2029x\u202F\u2065\u206A\u061B")
                                          << QString::fromUtf8(u8"\u200D\\u2029x\u202F\u2065\u206A\u061B");
    QTest::newRow("c1-boundary-stays") << QString::fromUtf8("\xc2\xa0") << QString::fromUtf8("\xc2\xa0");
}

void tst_LogText::escaped()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(LogEscaped(text), expected);
}

void tst_LogText::everyCodeUnitStaysOnOneLine()
{
    // The counter is an int because a 16-bit one would wrap at 0xFFFF and never end the loop. Lone
    // surrogates are covered too.
    for (int c = 0; c <= 0xFFFF; ++c) {
        const QString escaped = LogEscaped(QString(QChar(ushort(c))) + QLatin1Char('\n'));
        for (const QChar out : escaped)
            QVERIFY2(out.unicode() >= 0x20 && (out.unicode() < 0x7F || out.unicode() > 0x9F) && out.unicode() != 0x2028
                         && out.unicode() != 0x2029 && out.direction() != QChar::DirLRE && out.direction() != QChar::DirRLE
                         && out.direction() != QChar::DirLRO && out.direction() != QChar::DirRLO
                         && out.direction() != QChar::DirPDF && out.direction() != QChar::DirLRI
                         && out.direction() != QChar::DirRLI && out.direction() != QChar::DirFSI
                         && out.direction() != QChar::DirPDI && out.unicode() != 0x200E && out.unicode() != 0x200F
                         && out.unicode() != 0x061C,
                     qPrintable(QString::number(c, 16)));
    }
}

QTEST_GUILESS_MAIN(tst_LogText)
#include "tst_logtext.moc"
