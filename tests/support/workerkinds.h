// SPDX-License-Identifier: MIT
#pragma once

// The kinds of check, one row each: the only list of them in the tests and the call
// bench. A test reads a kind's name, request and exported function from its row, and, in
// an executable that links the core, reaches its worker through WithWorker.
#include "vaviradur.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>

#include <cstring>
#include <initializer_list>

// ROW(kind, name, worker, exported, callers, request, action, slot):
//   kind      the WorkerKind value
//   name      the row tag in test tables and the kind's word in reports
//   worker    the worker class (Instance(), RunAndWait, RunClaimed)
//   exported  the exported function, or NoExport for a kind reached through its worker alone
//   callers   Refused: a call while one of the kind is in progress returns RSLT_RETRY at once;
//             InTurn: it waits its turn
//   request   Pair: {"urlA":…,"urlB":…}; Image: the image URL alone
//   action    the cloud action, or "" for the legacy endpoint
//   slot      the worker's completion slot, its one method of its own
#define VAV_CHECK_KINDS(ROW)                                                                                          \
    ROW(Legacy, "legacy", QFaceCompThread, KX_TencentFaceComp, Refused, Pair, "", SlotFaceCompFinish)                 \
    ROW(Compare, "compare", QFaceComp19Thread, KX_TencentNewFaceComp, InTurn, Pair, "CompareFace", SlotFaceCompFinish) \
    ROW(Live, "live", QTencentLiveChkThread, KX_TencentLiveCHK, Refused, Image, "DetectLiveFace", SlotFaceLVCHKFinish) \
    ROW(Tc3, "tc3", QFaceCompV3Thread, NoExport, Refused, Pair, "CompareFace", SlotFaceCompFinish)

#define VAV_KIND_ENUMERATOR(kind, ...) kind,
enum class WorkerKind { VAV_CHECK_KINDS(VAV_KIND_ENUMERATOR) };
#undef VAV_KIND_ENUMERATOR
Q_DECLARE_METATYPE(WorkerKind)

#define VAV_KIND_ONE(...) +1
constexpr int WorkerKindCount = 0 VAV_CHECK_KINDS(VAV_KIND_ONE);
#undef VAV_KIND_ONE

enum class Callers { Refused, InTurn };
enum class RequestShape { Pair, Image };

// One row of the table as data: what every test may read, in any executable.
struct CheckKind
{
    WorkerKind kind;
    const char* name;
    const char* worker; // the class name, as its meta-object gives it
    const char* exported; // the exported function's name; nullptr when the kind has none
    Callers callers;
    RequestShape shape;
    const char* action;
    const char* slot; // its signature, "Slot...(QVariant)"

    // How a host's call of this kind is made: the exported function, else the worker's RunAndWait.
    QString CallName() const
    {
        return exported ? QString::fromLatin1(exported) : QString::fromLatin1(worker) + QStringLiteral("::RunAndWait");
    }

    // Sent to the legacy endpoint and read by the legacy rules.
    bool Legacy() const { return *action == '\0'; }

    // The worker's source file, as its log lines name it.
    QString Source() const { return QStringLiteral("src/workers/%1.cpp").arg(QString::fromLatin1(worker).toLower()); }

    // The request of this kind for the two image URLs (an image request takes urlA alone).
    QString Request(const QString& urlA, const QString& urlB) const
    {
        if (shape == RequestShape::Image)
            return urlA;
        return QStringLiteral("{\"urlA\":\"%1\",\"urlB\":\"%2\"}").arg(urlA, urlB);
    }

    // A request the emulator's checks and a loopback server's canned success both take.
    QString Request() const
    {
        return Request(QStringLiteral("https://img.example/check/a.jpg"), QStringLiteral("https://img.example/check/b.jpg"));
    }
};

inline const QList<CheckKind>& CheckKinds()
{
#define VAV_KIND_DATA(kind, name, worker, exported, callers, shape, action, slot)                                  \
    CheckKind{WorkerKind::kind, name, #worker, std::strcmp(#exported, "NoExport") ? #exported : nullptr, Callers::callers, \
              RequestShape::shape, action, #slot "(QVariant)"},
    static const QList<CheckKind> rows{VAV_CHECK_KINDS(VAV_KIND_DATA)};
#undef VAV_KIND_DATA
    return rows;
}

inline const CheckKind& KindOf(WorkerKind kind)
{
    return CheckKinds().at(int(kind));
}

inline QString NameOf(WorkerKind kind)
{
    return QString::fromLatin1(KindOf(kind).name);
}

// The kind of a name; *ok false (and the first kind) for no kind of that name.
inline WorkerKind KindNamed(const QString& name, bool* ok)
{
    for (const CheckKind& row : CheckKinds()) {
        if (name == QLatin1String(row.name)) {
            *ok = true;
            return row.kind;
        }
    }
    *ok = false;
    return CheckKinds().first().kind;
}

inline QList<WorkerKind> AllKinds()
{
    QList<WorkerKind> kinds;
    for (const CheckKind& row : CheckKinds())
        kinds << row.kind;
    return kinds;
}

// The kinds a host reaches through an exported function.
inline QList<WorkerKind> ExportedKinds()
{
    QList<WorkerKind> kinds;
    for (const CheckKind& row : CheckKinds()) {
        if (row.exported)
            kinds << row.kind;
    }
    return kinds;
}

// The kinds whose callers are refused (or wait their turn) while a call is in progress.
inline QList<WorkerKind> KindsWhose(Callers callers)
{
    QList<WorkerKind> kinds;
    for (const CheckKind& row : CheckKinds()) {
        if (row.callers == callers)
            kinds << row.kind;
    }
    return kinds;
}

inline QString RequestOf(WorkerKind kind)
{
    return KindOf(kind).Request();
}

// In a QtTest executable: a "kind" column and one row per kind given, tagged with the
// kind's name.
#if __has_include(<QtTest>)
#include <QtTest>

inline void AddWorkerRows(const QList<WorkerKind>& kinds)
{
    QTest::addColumn<WorkerKind>("kind");
    for (const WorkerKind kind : kinds)
        QTest::newRow(KindOf(kind).name) << kind;
}

inline void AddWorkerRows(std::initializer_list<WorkerKind> kinds)
{
    AddWorkerRows(QList<WorkerKind>(kinds));
}
#endif

// Read as a success with score 88 by the legacy rules and by the cloud rules alike.
inline const QByteArray successReply =
    "{\"code\":0,\"data\":{\"similarity\":88},\"Response\":{\"Score\":88,\"RequestId\":\"r\"}}";

// The exported function of a kind, nullptr when it has none. Only an executable that
// links the exported functions may call this.
using ExportedCheck = EN_VAVirAdur_RSLT (*)(QString, QString&, double&);
constexpr ExportedCheck NoExport = nullptr;

inline ExportedCheck CheckOf(WorkerKind kind)
{
#define VAV_KIND_EXPORTED(kind, name, worker, exported, ...) \
    if (kind_ == WorkerKind::kind)                           \
        return exported;
    const WorkerKind kind_ = kind;
    VAV_CHECK_KINDS(VAV_KIND_EXPORTED)
#undef VAV_KIND_EXPORTED
    return nullptr;
}

// The workers, where the executable sees the core's headers (and so links the core).
#if __has_include("workers/qfacecompthread.h")
#include "workers/qfacecomp19thread.h"
#include "workers/qfacecompthread.h"
#include "workers/qfacecompv3thread.h"
#include "workers/qtencentlivechkthread.h"

template <typename Worker>
struct WorkerType
{
    using type = Worker;
};

// f(WorkerType<the kind's worker class>{}): a generic lambda reads the class as
// typename decltype(tag)::type.
template <typename F>
decltype(auto) WithWorker(WorkerKind kind, F&& f)
{
#define VAV_KIND_WORKER(kind, name, worker, ...) \
    if (kind_ == WorkerKind::kind)               \
        return f(WorkerType<worker>{});
    const WorkerKind kind_ = kind;
    VAV_CHECK_KINDS(VAV_KIND_WORKER)
#undef VAV_KIND_WORKER
    qFatal("no worker of kind %d", int(kind));
}

// One blocking call straight to the kind's worker, with no exported function in front.
inline int CallWorker(WorkerKind kind, const QString& request, QString& message, double& score)
{
    return WithWorker(kind, [&](auto tag) {
        return decltype(tag)::type::Instance()->RunAndWait(request, message, score);
    });
}

inline int CallWorker(WorkerKind kind)
{
    QString message;
    double score = 0;
    return CallWorker(kind, RequestOf(kind), message, score);
}

// A call as a host makes it: through the kind's exported function, or straight to its
// worker for a kind that has none. Only for an executable that links both.
inline int CallAsHost(WorkerKind kind, const QString& request, QString& message, double& score)
{
    if (const ExportedCheck check = CheckOf(kind))
        return check(request, message, score);
    return CallWorker(kind, request, message, score);
}

// The worker of a kind, as the thread its calls start.
inline QThread* WorkerThread(WorkerKind kind)
{
    return WithWorker(kind, [](auto tag) -> QThread* { return decltype(tag)::type::Instance(); });
}
#endif
