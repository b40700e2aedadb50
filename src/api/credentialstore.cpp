// SPDX-License-Identifier: MIT
#include "api/credentialstore.h"

#include <mutex>

namespace {

// Keeps the three texts and their flag under one mutex, so a reader on another thread never sees a
// new id beside an old key.
struct Store
{
    std::mutex lock;
    QString appId;
    QString secretId;
    QString secretKey;
    // Separate from the texts because empty ones count as stored: after a first call with three
    // empty texts, a call without overwrite still returns false.
    bool credentialsSet = false;
};

Store& TheStore()
{
    static Store store;
    return store;
}

} // namespace

namespace CredentialStore {

bool Store(const QString& appId, const QString& secretId, const QString& secretKey, bool overwrite)
{
    auto& s = TheStore();
    std::lock_guard<std::mutex> guard(s.lock);
    // Tested under the same lock as the writes, so of two racing first calls without overwrite
    // exactly one stores.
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
    auto& s = TheStore();
    std::lock_guard<std::mutex> guard(s.lock);
    // The result is built before the guard unlocks.
    return Credentials{s.appId, s.secretId, s.secretKey};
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
    s.appId.clear();
    s.secretId.clear();
    s.secretKey.clear();
    // Lets the next Store without overwrite write again.
    s.credentialsSet = false;
}

} // namespace CredentialStore
