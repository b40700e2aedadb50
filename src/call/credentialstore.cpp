// SPDX-License-Identifier: MIT
#include "call/credentialstore.h"

#include <atomic>
#include <mutex>

namespace {

struct Store
{
    std::mutex lock;
    QString appId;
    QString secretId;
    QString secretKey;
    // Kept apart from the texts, so three empty strings once stored still count as set.
    bool credentialsSet = false;
};

std::atomic<CredentialStore::SnapshotHook> snapshotHook{nullptr};

Store& TheStore()
{
    static Store store;
    return store;
}

} // namespace

namespace CredentialStore {

bool Store(const QString& appId, const QString& secretId, const QString& secretKey, bool overwrite)
{
    // Inside this namespace the name Store finds the function, not the struct, hence auto.
    auto& s = TheStore();
    std::lock_guard<std::mutex> guard(s.lock);
    // Tested under the same lock as the write: of two racing first calls without overwrite, one
    // stores and the other returns false.
    if (!overwrite && s.credentialsSet)
        return false;
    s.credentialsSet = true;
    s.appId = appId;
    s.secretId = secretId;
    s.secretKey = secretKey;
    return true;
}

Credentials Snapshot()
{
    Credentials copy;
    {
        auto& s = TheStore();
        std::lock_guard<std::mutex> guard(s.lock);
        copy = Credentials{s.appId, s.secretId, s.secretKey};
    }
    // The guard's scope has ended, so a hook may call Store() without deadlocking on the
    // non-recursive mutex.
    if (const SnapshotHook hook = snapshotHook.load())
        hook();
    return copy;
}

bool IsSet()
{
    auto& s = TheStore();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.credentialsSet;
}

void ResetForTesting()
{
    auto& s = TheStore();
    std::lock_guard<std::mutex> guard(s.lock);
    // An installed snapshot hook stays in place.
    s.appId.clear();
    s.secretId.clear();
    s.secretKey.clear();
    s.credentialsSet = false;
}

SnapshotHook SetSnapshotHookForTesting(SnapshotHook hook)
{
    return snapshotHook.exchange(hook);
}

} // namespace CredentialStore
