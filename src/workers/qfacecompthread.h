// SPDX-License-Identifier: MIT
#pragma once

#include "api/blockingcall.h"
#include "qnetthreadbase.h"

// Legacy face comparison: posts the host's body unchanged to the legacy endpoint,
// authenticated by the legacy authorization token. Created on the first host thread
// that asks for it; each request runs on the worker's own thread.
class QFaceCompThread : public QNetThreadBase
{
    Q_OBJECT
public:
    explicit QFaceCompThread(QObject* parent = nullptr);
    ~QFaceCompThread() override;

    static QFaceCompThread* Instance();
    int RunAndWait(const QString& request, QString& message, double& score);

protected:
    void run() override;
    void SLTHandleNetworkData(QNetworkReply* reply) override;
    void BuildRqstBody() override;
    void ENCrypHttpRqt() override;

private slots:
    // Runs on the worker thread, inside the emission of SNLThreadFinished.
    void SlotFaceCompFinish(const QVariant& data);

private:
    QString requestText;
    CompletionGate completionGate;
    int resultCode = -1;
    QString message;
    double score = 0;
    CallClaim callClaim;
};
