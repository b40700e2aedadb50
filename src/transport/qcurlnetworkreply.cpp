// SPDX-License-Identifier: MIT
#include "transport/qcurlnetworkreply.h"

#include <QMetaObject>
#include <QNetworkRequest>

#include <cstring>

// Holds a finished answer in memory and plays it back as a network reply. Fill() and Fail() store
// the outcome, so they have to run before the call queued by DeliverQueued() reaches Deliver(),
// which picks its signals from what they stored. Deliver() and abort() share the delivered flag:
// whichever runs first emits finished, and the other then returns at once. Reads copy out of
// content and move offset forward.
QCurlNetworkReply::QCurlNetworkReply(QNetworkAccessManager::Operation op, const QNetworkRequest& request,
                                     QObject* parent)
    : QNetworkReply(parent)
{
    setOperation(op);
    setRequest(request);
    setUrl(request.url());
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

void QCurlNetworkReply::Fill(CurlAnswer&& answer, qint64 uploaded, bool encryptedNow)
{
    const int status = answer.intake.Status();
    if (status > 0) {
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(answer.intake.Reason()));
        // Joined first, in linear time: one setRawHeader per name (each searches the
        // reply's list), and the names are bounded by the reply limits.
        for (const auto& header : answer.intake.Joined())
            setRawHeader(header.first, header.second);
    }
    content = std::move(answer.intake.Body());
    sent = uploaded;
    encryptedConnection = encryptedNow;
}

void QCurlNetworkReply::Fail(NetworkError code, const QString& text)
{
    setError(code, text);
}

void QCurlNetworkReply::DeliverQueued()
{
    // The reply is the context object, so Qt drops the queued call if the reply is deleted first.
    QMetaObject::invokeMethod(this, [this] { Deliver(); }, Qt::QueuedConnection);
}

void QCurlNetworkReply::abort()
{
    if (delivered)
        return;
    // Set before any signal goes out: a slot that calls abort() again returns at the check above,
    // and a delivery still queued does nothing.
    delivered = true;
    content.clear();
    offset = 0;
    QNetworkReply::close();
    setError(OperationCanceledError, tr("Operation canceled"));
    setFinished(true);
    emit errorOccurred(OperationCanceledError);
    emit finished();
}

qint64 QCurlNetworkReply::bytesAvailable() const
{
    return qint64(content.size()) - offset + QNetworkReply::bytesAvailable();
}

qint64 QCurlNetworkReply::readData(char* data, qint64 maxSize)
{
    const qint64 count = qMin(maxSize, qint64(content.size()) - offset);
    // Nothing left to copy: -1 marks the end once the reply is delivered or aborted, 0 before that
    // means no data yet.
    if (count <= 0)
        return isFinished() || delivered ? -1 : 0;
    memcpy(data, content.constData() + offset, size_t(count));
    offset += count;
    return count;
}

void QCurlNetworkReply::Deliver()
{
    if (delivered)
        return;
    delivered = true;
    if (encryptedConnection)
        emit encrypted();
    if (sent > 0)
        emit uploadProgress(sent, sent);
    if (attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        emit metaDataChanged();
    if (!content.isEmpty()) {
        emit downloadProgress(content.size(), content.size());
        emit readyRead();
    }
    if (error() != NoError)
        emit errorOccurred(error());
    setFinished(true);
    emit finished();
}
