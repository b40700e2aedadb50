// SPDX-License-Identifier: MIT
#pragma once

// The four workers of the static core by kind, for tests that link the core and run one
// table row per worker. Each is called through its own RunAndWait with a request the
// emulator's checks and a loopback server's canned success both take.
#include "vaviradur.h"
#include "workers/qfacecomp19thread.h"
#include "workers/qfacecompthread.h"
#include "workers/qfacecompv3thread.h"
#include "workers/qtencentlivechkthread.h"

#include <QMetaType>
#include <QString>
#include <QtTest>

#include <initializer_list>

enum class WorkerKind
{
    Legacy, // QFaceCompThread
    Compare, // QFaceComp19Thread
    Live, // QTencentLiveChkThread
    Tc3 // QFaceCompV3Thread
};
Q_DECLARE_METATYPE(WorkerKind)

inline int CallWorker(WorkerKind kind)
{
    const QString urlA = QStringLiteral("https://img.example/worker/a.jpg");
    const QString pair = QStringLiteral("{\"urlA\":\"%1\",\"urlB\":\"https://img.example/worker/b.jpg\"}").arg(urlA);
    QString message;
    double score = 0;
    switch (kind) {
    case WorkerKind::Legacy:
        return QFaceCompThread::Instance()->RunAndWait(pair, message, score);
    case WorkerKind::Compare:
        return QFaceComp19Thread::Instance()->RunAndWait(pair, message, score);
    case WorkerKind::Live:
        return QTencentLiveChkThread::Instance()->RunAndWait(urlA, message, score);
    case WorkerKind::Tc3:
        return QFaceCompV3Thread::Instance()->RunAndWait(pair, message, score);
    }
    return RSLT_FAILED;
}

// The worker of a kind, as the thread its calls start.
inline QThread* WorkerThread(WorkerKind kind)
{
    switch (kind) {
    case WorkerKind::Legacy:
        return QFaceCompThread::Instance();
    case WorkerKind::Compare:
        return QFaceComp19Thread::Instance();
    case WorkerKind::Live:
        return QTencentLiveChkThread::Instance();
    case WorkerKind::Tc3:
        return QFaceCompV3Thread::Instance();
    }
    return nullptr;
}

// A "kind" column and one row per kind given, named after its worker's check.
inline void AddWorkerRows(std::initializer_list<WorkerKind> kinds)
{
    static const char* const names[] = {"legacy", "compare", "live", "tc3"};
    QTest::addColumn<WorkerKind>("kind");
    for (const WorkerKind kind : kinds)
        QTest::newRow(names[int(kind)]) << kind;
}
