// SPDX-License-Identifier: MIT
#include "signing/cloudsignature.h"

#include "vaviradur.h"

#include <mutex>

namespace {

// Keeps one signing method for the whole process, every access under one mutex. Configure may
// change it until Freeze sets frozen, and Freeze returns the method under that same lock, so no
// change can slip in between fixing and reading. Current reads without fixing.
struct State
{
    std::mutex lock;
    CloudSignature::Method method = CloudSignature::Method::Tc3;
    bool frozen = false;
};

State& TheState()
{
    static State state;
    return state;
}

} // namespace

namespace CloudSignature {

QString NameOf(Method method)
{
    return method == Method::Tc3 ? QStringLiteral("TC3-HMAC-SHA256") : QStringLiteral("HmacSHA256");
}

int Configure(const QString& name)
{
    Method wanted;
    if (name == NameOf(Method::Tc3))
        wanted = Method::Tc3;
    else if (name == NameOf(Method::Parameter))
        wanted = Method::Parameter;
    else
        return RSLT_FAILED;
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    // Tested before frozen, so naming the method in use still succeeds after the freeze; once Tc3
    // is frozen, "HmacSHA256" gives RSLT_REJECTED.
    if (wanted == s.method)
        return RSLT_OK;
    if (s.frozen)
        return RSLT_REJECTED;
    s.method = wanted;
    return RSLT_OK;
}

Method Current()
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.method;
}

Method Freeze()
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.frozen = true;
    return s.method;
}

void SetForTesting(Method method)
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.method = method;
    s.frozen = false;
}

} // namespace CloudSignature
