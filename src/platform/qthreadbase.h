// SPDX-License-Identifier: MIT
#pragma once

#include "kxpublic_export.h"

#include <QThread>
#include <QVariant>

// The thread base of every worker: a QThread with a set of overridable steps and
// the completion signal. The virtual operations are declared in this order on
// purpose: derived classes of the delivered library depend on the layout.
class KXPUBLIC_EXPORT QThreadBase : public QThread
{
    Q_OBJECT
public:
    explicit QThreadBase(QObject* parent = nullptr);
    ~QThreadBase() override;

    virtual void InitializeThread(QObject* owner);
    virtual void SetThreadData(const QVariant& data);
    virtual bool ExecuteThread(const QVariant& data);
    virtual void InitThreadData(const QVariant& data);
    virtual void EndThread();

signals:
    // Emitted once per run on the worker's thread: the reply body (QByteArray) or an int code.
    void SNLThreadFinished(const QVariant& data);

protected slots:
    virtual void SLTThreadFinished();
    virtual void SLTThreadStarted();
};
