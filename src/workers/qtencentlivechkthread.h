// SPDX-License-Identifier: MIT
#pragma once

#include "call/workerrecord.h"
#include "qnetthreadbase.h"
#include "workers/cloudform.h"

// Liveness check of the face in one image through the cloud action "DetectLiveFace",
// a form signed with the HmacSHA256 parameter signature. A call made while another
// is in progress is refused. Created on the first host thread that asks; requests
// run on its thread.
class QTencentLiveChkThread : public QNetThreadBase, private WorkerRecord
{
    Q_OBJECT
public:
    explicit QTencentLiveChkThread(QObject* parent = nullptr);
    ~QTencentLiveChkThread() override;

    static QTencentLiveChkThread* Instance();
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
    void SlotFaceLVCHKFinish(const QVariant& data);

private:
    CloudForm form;
};
