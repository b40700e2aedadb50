// SPDX-License-Identifier: MIT
#pragma once

#include "call/workerrecord.h"
#include "qnetthreadbase.h"
#include "workers/cloudform.h"

// Face comparison of two images by URL through the cloud action "CompareFace",
// a form signed with the HmacSHA256 parameter signature. Its callers are served one
// after another. Created on the first host thread that asks; requests run on its thread.
class QFaceComp19Thread : public QNetThreadBase, private WorkerRecord
{
    Q_OBJECT
public:
    explicit QFaceComp19Thread(QObject* parent = nullptr);
    ~QFaceComp19Thread() override;

    static QFaceComp19Thread* Instance();
    // Holds the process-wide newFaceCompLock for the whole call.
    int RunAndWait(const QString& request, QString& message, double& score);
    // Without that lock: for a further worker of this kind that serves calls of its own.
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

private:
    CloudForm form;
};
