// SPDX-License-Identifier: MIT
#include "call/callguard.h"

#include "call/applicationwatch.h"
#include "call/servicehosts.h"
#include "vavlog.h"

namespace CallGuard {

bool Refuse(const QString& request, QString& message, double& score)
{
    // A host that mistyped a gateway's address and did not read the result would
    // otherwise send real signed requests to the production hosts.
    const QString refused = ServiceHosts::RefusedSetting();
    if (!ApplicationWatch::Present()) {
        VAV_LOG(6, QStringLiteral("check refused: the process has no Qt application object (QCoreApplication), "
                                  "without which no answer or time limit can reach the check"));
    } else if (!refused.isEmpty()) {
        VAV_LOG(6, QStringLiteral("check refused: the setting %1 was refused as malformed; "
                                  "no check runs until a configuration call sets a valid host in its place")
                       .arg(refused));
    } else if (request.size() > MaxRequestTextLength) {
        VAV_LOG(6, QStringLiteral("check refused: a request text of %1 characters exceeds the limit of %2")
                       .arg(request.size())
                       .arg(MaxRequestTextLength));
    } else {
        return false;
    }
    message.clear();
    score = 0;
    return true;
}

} // namespace CallGuard
