// SPDX-License-Identifier: MIT
#include "emulatoroutcome.h"

#include <QList>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

namespace {

// 64-bit FNV-1a: xor first, then multiply. The unsigned product wraps modulo 2^64, which is part
// of the hash.
quint64 Fnv1a(const QByteArray& bytes)
{
    quint64 hash = 14695981039346656037ull;
    for (char c : bytes) {
        // Plain char may be signed: without the cast a byte above 0x7f would be sign-extended, and
        // scores would differ between platforms.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

// A fraction in [0, 1) with two decimals of resolution, stable for the same text.
double Fraction(const QByteArray& bytes)
{
    return static_cast<double>(Fnv1a(bytes) % 10000) / 10000.0;
}

// Rounds to the nearest hundredth. The largest CompareScore input, 5 + 55 * 0.9999 = 59.9945,
// becomes 59.99 and so stays below 60.
double TwoDecimals(double value)
{
    return static_cast<double>(qRound64(value * 100.0)) / 100.0;
}

// An index outside the text counts as no letter, so a word matches at either end. Digits and
// hyphens are no letters either: "hang2" holds "hang".
bool IsLetter(const QString& text, int index)
{
    return index >= 0 && index < text.size() && text.at(index) >= QLatin1Char('a') && text.at(index) <= QLatin1Char('z');
}

// A word counts only where no letter stands right before or after it, so "zhang" or
// "shanghai" never read as "hang". text is lower case.
bool HasWord(const QString& text, const char* word)
{
    const QLatin1String needle(word);
    // A refused hit does not end the search: in "xhang hang" the hit at 1 follows a letter, the
    // one at 6 counts.
    for (int at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + 1)) {
        if (!IsLetter(text, at - 1) && !IsLetter(text, at + needle.size()))
            return true;
    }
    return false;
}

} // namespace

QString OutcomeText(const QString& url)
{
    // The last path segment and the "outcome" query values; never the host, the rest of
    // the path or other query parameters.
    QString path = url;
    QStringList outcomeValues;
    const QUrl parsed(url);
    if (parsed.isValid() && !parsed.scheme().isEmpty()) {
        path = parsed.path(QUrl::FullyDecoded);
        outcomeValues = QUrlQuery(parsed).allQueryItemValues(QStringLiteral("outcome"), QUrl::FullyDecoded);
    } else {
        // Text without a scheme is cut at the first ? or # by hand, and its query is not searched
        // for outcome values.
        const int end = path.indexOf(QRegularExpression(QStringLiteral("[?#]")));
        if (end >= 0)
            path.truncate(end);
    }
    // Without a slash lastIndexOf gives -1, so the whole path is the segment; a path ending in a
    // slash gives an empty one.
    const QString segment = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return (QStringList{segment} + outcomeValues).join(QLatin1Char(' '));
}

const QList<EmulatorOutcomeWord>& EmulatorOutcomeWords()
{
    static const QList<EmulatorOutcomeWord> words{
        {"noface", "InvalidParameterValue.NoFaceInPhoto", "No face in the image.", -1101, "face detect failed"},
        {"facedetectfail", "FailedOperation.ImageFacedetectFailed", "Face detection failed.", -1101, "face detect failed"},
        {"downloaderror", "FailedOperation.ImageDownloadError", "The image could not be downloaded.", -1308, "image download failed"},
        {"requesttimeout", "FailedOperation.RequestTimeout", "The back end timed out.", -1506, "back end timed out"},
        {"ratelimit", "RequestLimitExceeded", "Too many requests.", 15, "request frequency limit"},
        {"internalerror", "InternalError", "Internal error.", 213, "internal error"},
    };
    return words;
}

EmulatorOutcome ChooseOutcome(const QStringList& urls, const QString& extraWords)
{
    QStringList parts;
    for (const QString& url : urls)
        parts << OutcomeText(url);
    parts << extraWords;
    // The line break is no letter, so words of neighbouring urls cannot join. The patterns below
    // expect lower case.
    const QString text = parts.join(QLatin1Char('\n')).toLower();
    EmulatorOutcome outcome;
    for (const EmulatorOutcomeWord& word : EmulatorOutcomeWords()) {
        if (HasWord(text, word.word)) {
            outcome.word = QLatin1String(word.word);
            outcome.cloudCode = QLatin1String(word.cloudCode);
            outcome.cloudMessage = QLatin1String(word.cloudMessage);
            outcome.legacyCode = word.legacyCode;
            outcome.legacyMessage = QLatin1String(word.legacyMessage);
            break;
        }
    }
    // Up to six digits, so the value fits an int. "slow-1500" gives 1500; "slow-1234567" gives no
    // delay, as the lookahead refuses a shortened match.
    static const QRegularExpression slow(QStringLiteral("(?<![a-z])slow-([0-9]{1,6})(?![0-9])"));
    const QRegularExpressionMatch slowMatch = slow.match(text);
    if (slowMatch.hasMatch())
        outcome.delayMs = slowMatch.captured(1).toInt();
    // The dot needs a digit after it: "score-87.5.jpg" gives 87.5 and "score-50.jpg" gives 50.
    static const QRegularExpression score(QStringLiteral("(?<![a-z])score-([0-9]{1,3}(?:\\.[0-9]+)?)"));
    const QRegularExpressionMatch scoreMatch = score.match(text);
    if (scoreMatch.hasMatch()) {
        outcome.hasScore = true;
        outcome.score = scoreMatch.captured(1).toDouble();
    }
    // These flags are independent of each other and of the outcome word, so several can be set at
    // once.
    outcome.hold = HasWord(text, "hold");
    outcome.hang = HasWord(text, "hang");
    outcome.reset = HasWord(text, "reset");
    outcome.notJson = HasWord(text, "notjson");
    outcome.http500 = HasWord(text, "http500");
    return outcome;
}

double CompareScore(const QString& urlA, const QString& urlB)
{
    if (urlA == urlB)
        return 100.0;
    // Sorting the two makes the score symmetric, and the line break keeps "a" with "bc" apart from
    // "ab" with "c".
    const QString first = qMin(urlA, urlB);
    const QString second = qMax(urlA, urlB);
    return TwoDecimals(5.0 + 55.0 * Fraction((first + QLatin1Char('\n') + second).toUtf8()));
}

double LivenessScore(const QString& url)
{
    return TwoDecimals(100.0 * Fraction(url.toUtf8()));
}
