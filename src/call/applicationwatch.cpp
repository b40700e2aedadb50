// SPDX-License-Identifier: MIT
#include "call/applicationwatch.h"

#include "transport/transport.h"

#include <QCoreApplication>
#include <QThread>
#include <QtNetwork/qtnetworkglobal.h>
#ifndef QT_NO_BEARERMANAGEMENT
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
#include <QNetworkConfigurationManager>
QT_WARNING_POP
#endif

#include <atomic>
#include <mutex>

namespace {

// Made once and never destroyed: the unload's Stop() may run after this file's statics
// would have been destroyed.
struct Watch
{
    std::mutex lock;
    QCoreApplication* watched = nullptr;
    QMetaObject::Connection connection;
};

Watch& TheWatch()
{
    static Watch* const watch = new Watch;
    return *watch;
}

std::atomic<bool> gone{false};

// On the thread that destroys the application object, inside its destructor: no event
// can be delivered any more, so waiting callers are released by the flag alone.
void OnDestroyed()
{
    gone.store(true);
    Transport::AbortTransfers(true);
    Watch& watch = TheWatch();
    std::lock_guard<std::mutex> guard(watch.lock);
    watch.watched = nullptr;
}

// Qt 5's network managers share a bearer thread that Qt stops as the application object
// is destroyed, but only if the first manager was made on the main thread or the main
// thread has run its event loop since. The workers make theirs on their own threads, so
// a host that calls checks on its main thread without an event loop (a command-line
// tool) would leave that thread running into its exit, where it meets Qt's own teardown.
// Starting it from the main thread first has Qt stop it in time.
void StartBearerThreadFromMainThread(QCoreApplication* app)
{
#ifndef QT_NO_BEARERMANAGEMENT
    if (QThread::currentThread() != app->thread())
        return;
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    const QNetworkConfigurationManager start;
    QT_WARNING_POP
#else
    Q_UNUSED(app);
#endif
}

} // namespace

namespace ApplicationWatch {

bool Present()
{
    QCoreApplication* const app = QCoreApplication::instance();
    if (!app)
        return false;
    Watch& watch = TheWatch();
    {
        std::lock_guard<std::mutex> guard(watch.lock);
        if (watch.watched == app)
            return true;
        // A functor without a context object is called directly, on the destroying thread.
        watch.connection = QObject::connect(app, &QObject::destroyed, &OnDestroyed);
        watch.watched = app;
        gone.store(false);
        Transport::AbortTransfers(false);
    }
    StartBearerThreadFromMainThread(app);
    return true;
}

bool Gone()
{
    return gone.load();
}

void Stop()
{
    Watch& watch = TheWatch();
    std::lock_guard<std::mutex> guard(watch.lock);
    QObject::disconnect(watch.connection);
    watch.watched = nullptr;
}

} // namespace ApplicationWatch
