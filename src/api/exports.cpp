// SPDX-License-Identifier: MIT
// The exported entry points: each fetches its worker and runs one blocking call.
// Nothing is thrown across this boundary.
#include "vaviradur.h"

#include "call/applicationwatch.h"
#include "call/blockingcall.h"
#include "call/credentialstore.h"
#include "call/servicehosts.h"
#include "signing/cloudsignature.h"
#include "transport/transport.h"
#include "workers/qfacecomp19thread.h"
#include "workers/qfacecompthread.h"
#include "workers/qtencentlivechkthread.h"

namespace {

// Runs when the library is unloaded (dlclose, FreeLibrary) and at the end of the
// process. The workers and their threads stay, idle; what would reach the library's
// code after it is gone is cut off, and the kept connections are closed.
struct UnloadRelease
{
    ~UnloadRelease()
    {
        ApplicationWatch::Stop();
        Transport::Unload();
    }
} unloadRelease;

} // namespace

void KX_InitTencentFaceApp(const QString& appId, const QString& secretId, const QString& secretKey, bool overwrite)
{
    try {
        CredentialStore::Store(appId, secretId, secretKey, overwrite);
    } catch (...) {
    }
}

EN_VAVirAdur_RSLT KX_TencentFaceComp(QString request, QString& message, double& score)
{
    try {
        // Before the worker exists: making it fixes the hosts.
        if (BlockingCall::Refused(request, message, score))
            return RSLT_FAILED;
        return EN_VAVirAdur_RSLT(QFaceCompThread::Instance()->RunAndWait(request, message, score));
    } catch (...) {
        return RSLT_FAILED;
    }
}

EN_VAVirAdur_RSLT KX_TencentNewFaceComp(QString request, QString& message, double& score)
{
    try {
        // Before the worker exists: making it fixes the hosts.
        if (BlockingCall::Refused(request, message, score))
            return RSLT_FAILED;
        return EN_VAVirAdur_RSLT(QFaceComp19Thread::Instance()->RunAndWait(request, message, score));
    } catch (...) {
        return RSLT_FAILED;
    }
}

EN_VAVirAdur_RSLT KX_TencentLiveCHK(QString request, QString& message, double& score)
{
    try {
        // Before the worker exists: making it fixes the hosts.
        if (BlockingCall::Refused(request, message, score))
            return RSLT_FAILED;
        return EN_VAVirAdur_RSLT(QTencentLiveChkThread::Instance()->RunAndWait(request, message, score));
    } catch (...) {
        return RSLT_FAILED;
    }
}

EN_VAVirAdur_RSLT KX_ConfigureTencentFaceApp(const QString& cloudHost, const QString& legacyHost, bool legacyPlainHttp,
                                             int timeoutMs)
{
    try {
        return EN_VAVirAdur_RSLT(ServiceHosts::Configure(cloudHost, legacyHost, legacyPlainHttp, timeoutMs));
    } catch (...) {
        return RSLT_FAILED;
    }
}

EN_VAVirAdur_RSLT KX_SetTencentCloudSignature(const QString& method)
{
    try {
        return EN_VAVirAdur_RSLT(CloudSignature::Configure(method));
    } catch (...) {
        return RSLT_FAILED;
    }
}
