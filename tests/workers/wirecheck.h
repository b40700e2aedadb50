// SPDX-License-Identifier: MIT
#pragma once

// Independent readings of what a worker put on the wire and into the log: form
// decoding and the log line layout; the signatures are recomputed by the reference
// signer (support/referencesigner.h).

#include "support/loopbackserver.h"
#include "support/recordinglog.h"
#include "support/referencesigner.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTextCodec>
#include <QtTest>

using FormPairs = ReferenceSigner::Params;
// (level, text without the file and line prefix)
using LogLines = QList<QPair<int, QString>>;

namespace WireCheck {

// The local 8-bit encoding is UTF-8 here, but a code page on many hosts. Tests run with
// Windows-1252 instead, so text that goes through it where UTF-8 belongs is caught.
inline bool UseCodePageAsLocalEncoding()
{
    QTextCodec* codec = QTextCodec::codecForName("Windows-1252");
    if (!codec)
        return false;
    QTextCodec::setCodecForLocale(codec);
    return QString::fromUtf8("ö").toLocal8Bit() == QByteArray("\xF6");
}

inline QString DecodeFormPart(QByteArray part)
{
    part.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(part));
}

// application/x-www-form-urlencoded into its pairs, in body order.
inline FormPairs DecodeForm(const QByteArray& body)
{
    FormPairs pairs;
    if (body.isEmpty())
        return pairs;
    for (const QByteArray& part : body.split('&')) {
        const int eq = part.indexOf('=');
        pairs.append({DecodeFormPart(eq < 0 ? part : part.left(eq)), DecodeFormPart(eq < 0 ? QByteArray() : part.mid(eq + 1))});
    }
    return pairs;
}

// Only what a form encoder may leave raw, the separators and percent escapes.
inline bool IsWellFormedForm(const QByteArray& body)
{
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9._~%&=+-]*$"));
    return form.match(QString::fromLatin1(body)).hasMatch();
}

// True when line number `line` of `file` lies within a logging statement. Compilers
// differ in which line of a statement that spans lines they report (gcc its first,
// clang its last), so any line of the statement counts.
inline bool IsLoggingStatement(const QString& file, int line)
{
    QFile source(file);
    if (line < 1 || !source.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> lines = source.readAll().split('\n');
    if (line > lines.size())
        return false;
    for (int i = line - 1; i >= 0; --i) {
        const QByteArray text = lines.at(i).trimmed();
        if (text.contains("VAV_LOG(") || text.contains("ReplyIntake::Take(*this, *this, __FILE__, __LINE__"))
            return true;
        const bool endsEarlierStatement = i < line - 1 && (text.endsWith(';') || text.endsWith('{') || text.endsWith('}'));
        if (endsEarlierStatement || text.isEmpty())
            return false;
    }
    return false;
}

// The recorded lines without their "<file>, line:<n>, " prefix. Every line must name
// the worker's own source (path ending in sourceSuffix) and a logging statement in it;
// otherwise *problem says which line does not.
inline LogLines Unwrap(const QList<QPair<QString, int>>& recorded, const QString& sourceSuffix, QString* problem)
{
    static const QRegularExpression wrapping(QStringLiteral("^(.+?), line:([1-9][0-9]*), (.*)$"),
                                             QRegularExpression::DotMatchesEverythingOption);
    LogLines lines;
    for (const auto& entry : recorded) {
        const QRegularExpressionMatch m = wrapping.match(entry.first);
        if (!m.hasMatch()) {
            *problem = QStringLiteral("not wrapped: ") + entry.first;
            continue;
        }
        if (!m.captured(1).endsWith(sourceSuffix))
            *problem = QStringLiteral("wrong file: ") + entry.first;
        else if (!IsLoggingStatement(m.captured(1), m.captured(2).toInt()))
            *problem = QStringLiteral("line does not name a logging statement: ") + entry.first;
        lines.append({entry.second, m.captured(3)});
    }
    return lines;
}

// A TC3-signed request of action to 127.0.0.1, as both CompareFace workers and the liveness
// worker send it: POST /, the four fixed headers once each, a timestamp and an
// authorization for secretId whose signature is recomputed from the header values and the
// body bytes that arrived. Its timestamp goes to *timestamp.
inline void VerifyTc3(const RecordedRequest& sent, const QByteArray& action, const QString& secretId, const QString& secretKey,
                      qint64* timestamp)
{
    QCOMPARE(sent.method, QStringLiteral("POST"));
    QCOMPARE(sent.path, QStringLiteral("/"));
    const QList<QPair<QByteArray, QByteArray>> fixed{
        {"X-TC-Action", action}, {"X-TC-Version", "2018-03-01"}, {"content-type", "application/json"}, {"host", "127.0.0.1"}};
    for (const auto& header : fixed) {
        QVERIFY2(sent.HeaderCount(header.first) == 1, header.first.constData());
        QCOMPARE(sent.Header(header.first), header.second);
    }
    QCOMPARE(sent.HeaderCount("X-TC-Timestamp"), 1);
    QCOMPARE(sent.HeaderCount("authorization"), 1);

    const QByteArray stamp = sent.Header("X-TC-Timestamp");
    QVERIFY(QRegularExpression(QStringLiteral("^[1-9][0-9]*$")).match(QString::fromLatin1(stamp)).hasMatch());
    *timestamp = stamp.toLongLong();

    ReferenceSigner::Tc3Authorization authorization;
    QVERIFY2(ReferenceSigner::ParseTc3Authorization(sent.Header("authorization"), &authorization),
             sent.Header("authorization").constData());
    QCOMPARE(authorization.secretId, secretId);
    QCOMPARE(authorization.date, QDateTime::fromSecsSinceEpoch(*timestamp, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd")));
    QCOMPARE(authorization.service, QStringLiteral("127"));
    QCOMPARE(authorization.signedHeaders, QStringLiteral("content-type;host"));
    const QString expected = ReferenceSigner::Tc3Signature({{"content-type", sent.Header("content-type")}, {"host", sent.Header("host")}},
                                                           sent.body, *timestamp, QStringLiteral("127"), secretKey);
    QCOMPARE(authorization.signature, expected);
}

inline QString Describe(const LogLines& lines)
{
    QStringList out;
    for (const auto& line : lines)
        out << QStringLiteral("[%1] %2").arg(line.first).arg(line.second);
    return out.join(QStringLiteral(" | "));
}

} // namespace WireCheck

Q_DECLARE_METATYPE(FormPairs)
Q_DECLARE_METATYPE(LogLines)
