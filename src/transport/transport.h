// SPDX-License-Identifier: MIT
#pragma once

class QNetworkAccessManager;

// The HTTP transport of the library's workers, chosen when the library is configured:
// libcurl (QCurlNetworkManager) by default, or Qt's own stack. The network worker base
// makes each worker's manager through its manager factory; the library installs its
// transport there.
namespace Transport {

// Makes CreateManager the base's manager factory, unless a factory was set before
// (a test that asks for Qt's own stack). The first call decides; later calls do
// nothing. Called when the settings freeze, before the first worker runs. Any thread.
void Install();

// A new manager of the library's transport, made on the worker's thread that will
// use it: a QCurlNetworkManager, or Qt's own stack (CreateQtStackManager). Made one at a
// time (MakeOneAtATime).
QNetworkAccessManager* CreateManager();

// Qt's own HTTP stack under the library's reply limits and resend guard
// (QLimitedNetworkManager), made one at a time.
QNetworkAccessManager* CreateQtStackManager();

// Runs make under the process's one lock for making managers and returns what it made.
QNetworkAccessManager* MakeOneAtATime(QNetworkAccessManager* (*make)());

// Breaks off every transfer of the libcurl transport at once (true) or lets them run
// again (false): the application object went away, so no answer could be delivered.
// Any thread.
void AbortTransfers(bool abort);
bool TransfersAborted();

// At the library's unload: the base forgets the factory if it is still this
// transport's (its code goes away with the library), and the libcurl transport
// closes the kept connections of every manager that is not in a transfer. Qt's own
// stack keeps its managers: their internal thread and timers belong to the workers'
// threads and cannot be stopped from the unloading thread.
void Unload();

// True where the library is built with the libcurl transport.
bool IsCurl();

} // namespace Transport
