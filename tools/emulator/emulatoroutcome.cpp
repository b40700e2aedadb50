// SPDX-License-Identifier: MIT
#include "emulatoroutcome.h"

#include <QList>
#include <QRegularExpression>

namespace {

quint64 Fnv1a(const QByteArray& bytes)
{
    quint64 hash = 14695981039346656037ull;
    for (char c : bytes) {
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

double TwoDecimals(double value)
{
    return static_cast<double>(qRound64(value * 100.0)) / 100.0;
}

} // namespace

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
    const QString text = (urls.join(QLatin1Char('\n')) + QLatin1Char('\n') + extraWords).toLower();
    EmulatorOutcome outcome;
    for (const EmulatorOutcomeWord& word : EmulatorOutcomeWords()) {
        if (text.contains(QLatin1String(word.word))) {
            outcome.word = QLatin1String(word.word);
            outcome.cloudCode = QLatin1String(word.cloudCode);
            outcome.cloudMessage = QLatin1String(word.cloudMessage);
            outcome.legacyCode = word.legacyCode;
            outcome.legacyMessage = QLatin1String(word.legacyMessage);
            break;
        }
    }
    static const QRegularExpression slow(QStringLiteral("slow-([0-9]{1,6})"));
    const QRegularExpressionMatch slowMatch = slow.match(text);
    if (slowMatch.hasMatch())
        outcome.delayMs = slowMatch.captured(1).toInt();
    static const QRegularExpression score(QStringLiteral("score-([0-9]{1,3}(?:\\.[0-9]+)?)"));
    const QRegularExpressionMatch scoreMatch = score.match(text);
    if (scoreMatch.hasMatch()) {
        outcome.hasScore = true;
        outcome.score = scoreMatch.captured(1).toDouble();
    }
    outcome.hold = text.contains(QLatin1String("hold"));
    outcome.hang = text.contains(QLatin1String("hang"));
    outcome.reset = text.contains(QLatin1String("reset"));
    outcome.notJson = text.contains(QLatin1String("notjson"));
    outcome.http500 = text.contains(QLatin1String("http500"));
    return outcome;
}

double CompareScore(const QString& urlA, const QString& urlB)
{
    if (urlA == urlB)
        return 100.0;
    const QString first = qMin(urlA, urlB);
    const QString second = qMax(urlA, urlB);
    return TwoDecimals(5.0 + 55.0 * Fraction((first + QLatin1Char('\n') + second).toUtf8()));
}

double LivenessScore(const QString& url)
{
    return TwoDecimals(100.0 * Fraction(url.toUtf8()));
}
