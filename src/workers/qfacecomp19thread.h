// SPDX-License-Identifier: MIT
#pragma once

#include "api/blockingcall.h"
#include "qnetthreadbase.h"

#include <QMap>
#include <QStringList>

// Face comparison of two images by URL through the cloud action "CompareFace",
// a form signed with the HmacSHA256 parameter signature. Its callers are served one
// after another. Created on the first host thread that asks; requests run on its thread.
class QFaceComp19Thread : public QNetThreadBase
{
    Q_OBJECT
public:
    explicit QFaceComp19Thread(QObject* parent = nullptr);
    ~QFaceComp19Thread() override;

    static QFaceComp19Thread* Instance();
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
    QMap<QString, QString> fixedParams;
    QString requestText;
    CompletionGate completionGate;
    int resultCode = -1;
    QString message;
    double score = 0;
    QStringList serviceErrorCodes;
    QString endpointHost;
    CallClaim callClaim;
};
