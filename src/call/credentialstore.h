// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// The three credentials the host stores with KX_InitTencentFaceApp.
struct Credentials
{
    QString appId;
    QString secretId;
    QString secretKey;
};

// The process-wide credential store: one lock around the four fields, readers
// receive a copy taken under that lock, so a signer never sees a half-written pair.
// Safe to call from any thread.
namespace CredentialStore {

// Stores the three texts unchanged when overwrite is true or nothing was stored yet.
// Returns whether the store was written.
bool Store(const QString& appId, const QString& secretId, const QString& secretKey, bool overwrite);

// A consistent copy of the three texts (empty before the first Store).
Credentials Snapshot();

bool IsSet();

// Tests only: back to the state at load.
void ResetForTesting();

// Tests only: called after every Snapshot() has taken its copy, outside the lock, on
// the reading thread, so a test can change the store between two reads of one
// signing. nullptr removes it; returns the previous one. Swapped atomically.
using SnapshotHook = void (*)();
SnapshotHook SetSnapshotHookForTesting(SnapshotHook hook);

} // namespace CredentialStore
