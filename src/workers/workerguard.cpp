// SPDX-License-Identifier: MIT
#include "workers/workerguard.h"

#include "call/workerrecord.h"
#include "qnetthreadbase.h"
#include "vavlog.h"
#include "workers/logtext.h"

#include <QCoreApplication>
#include <QEvent>
#include <QNetworkReply>
#include <QVariant>

#include <openssl/crypto.h>

namespace WorkerGuard {

void Report(const char* file, int line, const char* what) noexcept
{
    try {
        VAV_LOG_AT(file, line, 6,
                   QStringLiteral("check failed on the worker's thread: %1")
                       .arg(what ? LogEscaped(QString::fromUtf8(what)) : QStringLiteral("unknown exception")));
    } catch (...) {
    }
}

void Fail(WorkerRecord& record) noexcept
{
    record.resultCode = RSLT_FAILED;
    record.score = 0;
    try {
        record.message.clear();
    } catch (...) {
    }
}

void EndRun(QNetThreadBase& worker, QNetworkReply* reply) noexcept
{
    try {
        if (reply)
            reply->deleteLater();
        // No body: the completion slot reads it as a failure, and the run's loop ends.
        emit worker.SNLThreadFinished(QVariant());
    } catch (...) {
    }
}

void EndThreadRun(WorkerRecord& record) noexcept
{
    try {
        // What QThread would delete as the thread finishes, deleted now, so that no reply
        // touches OpenSSL again once its state is gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } catch (...) {
    }
    OPENSSL_thread_stop();
    record.completionGate.Open();
}

} // namespace WorkerGuard
