// SPDX-License-Identifier: MIT
#include "qthreadbase.h"

// Gives each overridable step of the worker base an empty default, with ExecuteThread answering
// false, so a derived class overrides just the steps it uses.
QThreadBase::QThreadBase(QObject* parent)
    : QThread(parent)
{
}

QThreadBase::~QThreadBase() = default;

void QThreadBase::InitializeThread(QObject*) {}
void QThreadBase::SetThreadData(const QVariant&) {}
bool QThreadBase::ExecuteThread(const QVariant&) { return false; }
void QThreadBase::InitThreadData(const QVariant&) {}
void QThreadBase::EndThread() {}
void QThreadBase::SLTThreadFinished() {}
void QThreadBase::SLTThreadStarted() {}
