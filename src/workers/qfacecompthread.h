// SPDX-License-Identifier: MIT
#pragma once

#include "call/workerrecord.h"
#include "qnetthreadbase.h"

// Legacy face comparison: posts the host's body unchanged to the legacy endpoint,
// authenticated by the legacy authorization token. Created on the first host thread
// that asks for it; each request runs on the worker's own thread.
class QFaceCompThread : public QNetThreadBase, private WorkerRecord
{
    Q_OBJECT
public:
    explicit QFaceCompThread(QObject* parent = nullptr);
    ~QFaceCompThread() override;

    static QFaceCompThread* Instance();
    int RunAndWait(const QString& request, QString& message, double& score) { return RunClaimed(request, message, score); }
    using WorkerRecord::RunClaimed;
    using WorkerRecord::RunClaimedHere;

protected:
    void run() override;
    void RunCycle() override;
    void SLTHandleNetworkData(QNetworkReply* reply) override;
    void BuildRqstBody() override;
    void ENCrypHttpRqt() override;

private slots:
    // Runs on the worker thread, inside the emission of SNLThreadFinished.
    void SlotFaceCompFinish(const QVariant& data);
};
