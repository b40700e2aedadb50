// SPDX-License-Identifier: MIT
#include "api/applicationwatch.h"

#include "transport/transport.h"

#include <QCoreApplication>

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

} // namespace

namespace ApplicationWatch {

bool Present()
{
    QCoreApplication* const app = QCoreApplication::instance();
    if (!app)
        return false;
    Watch& watch = TheWatch();
    std::lock_guard<std::mutex> guard(watch.lock);
    if (watch.watched != app) {
        // A functor without a context object is called directly, on the destroying thread.
        watch.connection = QObject::connect(app, &QObject::destroyed, &OnDestroyed);
        watch.watched = app;
        gone.store(false);
        Transport::AbortTransfers(false);
    }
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
