// SPDX-License-Identifier: MIT
#pragma once

#include "checkoptions.h"
#include "checkrunner.h"
#include "command.h"

// A command that makes one check: the check options, its own options, the request it
// builds from its arguments, and the result printed as a line or as JSON.
class CheckCommand : public Command
{
public:
    QList<QCommandLineOption> Options() const override;
    int Run(const QCommandLineParser& parser, const QStringList& arguments) override;

protected:
    virtual QString Name() const = 0;
    virtual QList<QCommandLineOption> OwnOptions() const { return {}; }
    // False with a one-line reason when the arguments do not make a request. The reason
    // never repeats an argument: a misplaced key could be among them.
    virtual bool MakeRequest(const QCommandLineParser& parser, const QStringList& arguments, CheckRequest* request,
                             QString* error) const = 0;

    CheckOptions checkOptions;
};

// 0 for RSLT_OK, 4 when no reply came (network, TLS, time limit), 3 for any other result.
int ResultExitStatus(const CheckResult& result);
