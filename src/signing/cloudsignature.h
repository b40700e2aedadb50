// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// How the CompareFace and liveness checks are signed: TC3-HMAC-SHA256 in the headers
// (the default, what the service asks for), or the HmacSHA256 parameter signature of a
// form body, for a gateway or an account that still takes it. Chosen before the first
// of those checks; the first such worker fixes it for the life of the process. Safe to
// call from any thread.
namespace CloudSignature {

enum class Method
{
    Tc3,
    Parameter
};

// The names the configuration takes: "TC3-HMAC-SHA256" and "HmacSHA256".
QString NameOf(Method method);

// Result codes as the exported function returns them: RSLT_OK; RSLT_FAILED for a name
// that is neither (nothing changes); RSLT_REJECTED for a change once a cloud worker
// exists (nothing changes). Naming the method in use is always RSLT_OK.
int Configure(const QString& name);

// The method in use; the first call from a worker constructor fixes it.
Method Current();
Method Freeze();

// Tests only: this method, not fixed.
void SetForTesting(Method method);

} // namespace CloudSignature
