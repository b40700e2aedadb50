// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// How the emulator answers an accepted request: chosen by words in the image urls (see
// the table in README.md), so every answer is a pure function of the request. Safe to
// call from any thread.

struct EmulatorOutcome
{
    // Service outcome; an empty word means success.
    QString word;
    QString cloudCode; // "InvalidParameterValue.NoFaceInPhoto", ...
    QString cloudMessage;
    int legacyCode = 0;
    QString legacyMessage;

    // Delivery; these act on every reply, accepted or not.
    int delayMs = 0; // "slow-N"
    bool hold = false; // "hold": the reply waits until the test releases it
    bool hang = false; // "hang": no reply ever comes
    bool reset = false; // "reset": headers and half the body, then the connection is reset
    bool notJson = false; // "notjson": a 200 whose body is an HTML page
    bool http500 = false; // "http500": an HTTP 500 with a plain text body

    bool hasScore = false; // "score-N": the score of a success
    double score = 0;
};

// Finds the words in urls and in extraWords (a scenario applied to every request);
// matching ignores letter case. Of several outcome words the first in the table wins.
// In a url only its last path segment and its "outcome" query parameters count, and a
// word only where no letter touches it.
EmulatorOutcome ChooseOutcome(const QStringList& urls, const QString& extraWords = QString());

// What of a url the outcome words are read from: its last path segment and the values of
// its "outcome" query parameters, joined by spaces.
QString OutcomeText(const QString& url);

// Similarity of two images: 100 for the same url twice, otherwise a stable value in
// [5, 60) that does not depend on the order of the two.
double CompareScore(const QString& urlA, const QString& urlB);

// Liveness score of one image: a stable value in [0, 100).
double LivenessScore(const QString& url);

// The outcome words with their codes, in table order, for the README and the demo.
struct EmulatorOutcomeWord
{
    const char* word;
    const char* cloudCode;
    const char* cloudMessage;
    int legacyCode;
    const char* legacyMessage;
};
const QList<EmulatorOutcomeWord>& EmulatorOutcomeWords();
