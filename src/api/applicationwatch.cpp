// SPDX-License-Identifier: MIT
#include "api/applicationwatch.h"

#include "transport/transport.h"

#include <QCoreApplication>

#include <atomic>
#include <mutex>

namespace {

std::mutex watchLock;
QCoreApplication* watched = nullptr; // under watchLock
std::atomic<bool> gone{false};

// On the thread that destroys the application object, inside its destructor: no event
// can be delivered any more, so waiting callers are released by the flag alone.
void OnDestroyed()
{
    gone.store(true);
    Transport::AbortTransfers(true);
    std::lock_guard<std::mutex> guard(watchLock);
    watched = nullptr;
}

} // namespace

namespace ApplicationWatch {

bool Present()
{
    QCoreApplication* const app = QCoreApplication::instance();
    if (!app)
        return false;
    std::lock_guard<std::mutex> guard(watchLock);
    if (watched != app) {
        // A functor without a context object is called directly, on the destroying thread.
        QObject::connect(app, &QObject::destroyed, &OnDestroyed);
        watched = app;
        gone.store(false);
        Transport::AbortTransfers(false);
    }
    return true;
}

bool Gone()
{
    return gone.load();
}

} // namespace ApplicationWatch
