// SPDX-License-Identifier: MIT
#include "checkrunner.h"

#include "vaviradur.h"
#include "workers/qfacecomp19thread.h"
#include "workers/qfacecompthread.h"
#include "workers/qfacecompv3thread.h"
#include "workers/qtencentlivechkthread.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const struct
{
    CheckKind kind;
    const char* word;
} kindWords[] = {
    {CheckKind::Compare, "compare"},
    {CheckKind::CompareTc3, "compare-tc3"},
    {CheckKind::Live, "live"},
    {CheckKind::Legacy, "legacy"},
};

} // namespace

bool ParseCheckKind(const QString& word, CheckKind* kind)
{
    for (const auto& row : kindWords) {
        if (word == QLatin1String(row.word)) {
            *kind = row.kind;
            return true;
        }
    }
    return false;
}

QString CheckKindWord(CheckKind kind)
{
    for (const auto& row : kindWords) {
        if (row.kind == kind)
            return QLatin1String(row.word);
    }
    return QString();
}

CheckRequest CompareRequest(CheckKind kind, const QString& urlA, const QString& urlB)
{
    const QJsonObject object{{QStringLiteral("urlA"), urlA}, {QStringLiteral("urlB"), urlB}};
    return {kind, QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact))};
}

CheckRequest LiveRequest(const QString& url)
{
    return {CheckKind::Live, url};
}

CheckRequest LegacyRequest(const QString& body)
{
    return {CheckKind::Legacy, body};
}

CheckResult RunCheck(const CheckRequest& request)
{
    CheckResult result;
    QElapsedTimer clock;
    clock.start();
    switch (request.kind) {
    case CheckKind::Compare:
        result.code = KX_TencentNewFaceComp(request.text, result.message, result.score);
        break;
    case CheckKind::CompareTc3:
        // Not exported: the library reaches this worker through its accessor only, so the
        // guard an exported call runs is run here.
        result.code = BlockingCall::Refused(request.text, result.message, result.score)
                          ? RSLT_FAILED
                          : QFaceCompV3Thread::Instance()->RunAndWait(request.text, result.message, result.score);
        break;
    case CheckKind::Live:
        result.code = KX_TencentLiveCHK(request.text, result.message, result.score);
        break;
    case CheckKind::Legacy:
        result.code = KX_TencentFaceComp(request.text, result.message, result.score);
        break;
    }
    result.ms = clock.elapsed();
    result.failure = BlockingCall::LastFailure();
    return result;
}

void CreateWorkers()
{
    QFaceCompThread::Instance();
    QFaceComp19Thread::Instance();
    QTencentLiveChkThread::Instance();
    QFaceCompV3Thread::Instance();
}
