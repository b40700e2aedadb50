// SPDX-License-Identifier: MIT
#pragma once

#include "call/workerrecord.h"
#include "qnetthreadbase.h"
#include "workers/cloudtc3.h"

// Face comparison of two images by URL through the cloud action "CompareFace" with a
// JSON body, authenticated by a TC3-HMAC-SHA256 signature in the headers. Reachable
// through Instance() only. Requests run on the worker's own thread.
class QFaceCompV3Thread : public QNetThreadBase, private WorkerRecord
{
    Q_OBJECT
public:
    explicit QFaceCompV3Thread(QObject* parent = nullptr);
    ~QFaceCompV3Thread() override;

    static QFaceCompV3Thread* Instance();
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

private:
    CloudTc3 tc3;
};
