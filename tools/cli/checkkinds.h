// SPDX-License-Identifier: MIT
#pragma once

#include "call/blockingcall.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>

// The kinds of check the command runs, in the order of kCheckKinds (checkkinds.cpp).
enum class CheckKind
{
    Compare, // KX_TencentNewFaceComp
    CompareTc3, // the TC3-signed CompareFace worker
    Live, // KX_TencentLiveCHK
    Legacy // KX_TencentFaceComp
};
constexpr int kCheckKindCount = 4;

// One check as the command runs it: which kind, and the request text its entry call takes.
struct CheckRequest
{
    CheckKind kind = CheckKind::Compare;
    QString text; // JSON with urlA/urlB, the image url, or the legacy body, as the entry point takes it
};

struct CheckResult
{
    int code = -1;
    QString message;
    double score = 0;
    qint64 ms = 0; // wall time of the blocking call
    CallFailure failure; // what the core noted about the run, read on the calling thread
};

// A batch lane's own worker of one kind: beside Instance()'s, with its own kept connection
// and busy claim. Its checks run on the lane's thread, the only one that calls it (so its
// claim is never refused), which ends with BlockingCall::EndCallingThread().
class LaneWorker
{
public:
    virtual ~LaneWorker() = default;
    virtual int Run(const QString& request, QString& message, double& score) = 0;
};

// Everything the command knows of one kind of check. Every list of kinds in tools/cli (the
// words, the single check, the batch's lanes and lines, the help, the demo) reads this table.
struct CheckKindRow
{
    CheckKind kind;
    const char* word; // in commands, batch lines, results and the demo
    const char* lineMembers; // the batch line's members it takes, for the help: "\"url\""
    // The single check: the exported call, or the worker's accessor where none is exported.
    int (*entry)(const QString& request, QString& message, double& score);
    // A worker for a batch lane; made on the batch's main thread.
    std::unique_ptr<LaneWorker> (*makeLaneWorker)();
    // The request text from the kind's inputs, in the order its command and batch line take them.
    QString (*requestText)(const QStringList& inputs);
    // The kind's members of a batch line as its inputs; false with a reason that never quotes them.
    bool (*readLine)(const QJsonObject& line, QStringList* inputs, QString* reason);
};

extern const CheckKindRow kCheckKinds[kCheckKindCount];

const CheckKindRow& CheckKindOf(CheckKind kind);
// "compare", "compare-tc3", "live", "legacy".
bool ParseCheckKind(const QString& word, CheckKind* kind);
QString CheckKindWord(CheckKind kind);
// The words joined for a message or the help: "\"compare\", ... or \"legacy\"", "\"compare\"|...".
QString CheckKindWords(const QString& separator, const QString& last);
// Every batch line member of the kinds, each once: "\"urlA\", \"urlB\", \"url\", \"body\"".
QString CheckKindLineMembers();

CheckRequest MakeRequest(CheckKind kind, const QStringList& inputs);
CheckRequest CompareRequest(CheckKind kind, const QString& urlA, const QString& urlB);
CheckRequest LiveRequest(const QString& url);
CheckRequest LegacyRequest(const QString& body);
