// SPDX-License-Identifier: MIT
#include "checkcommand.h"

#include "consoleoutput.h"
#include "librarysession.h"
#include "resultformat.h"
#include "vaviradur.h"

#include <QCommandLineParser>
#include <QJsonDocument>

// The command's own options come before the shared check options. Run() reads the shared ones back
// through the same checkOptions member.
QList<QCommandLineOption> CheckCommand::Options() const
{
    return OwnOptions() + checkOptions.All();
}

// Request, settings and session are prepared in that order, and the first failure ends the command
// with a usage error before any check is made. The four-argument MakeRequest() is the subclass's
// virtual, not the free function in checkkinds.
int CheckCommand::Run(const QCommandLineParser& parser, const QStringList& arguments)
{
    CheckRequest request;
    QString error;
    if (!MakeRequest(parser, arguments, &request, &error))
        return UsageError(Name(), error);
    CheckSettings settings;
    if (!ReadCheckSettings(parser, checkOptions, &settings, &error))
        return UsageError(Name(), error);
    // Stays in scope until Run() returns, so the session outlives the check and the printing of
    // its result.
    LibrarySession session;
    if (!session.Apply(settings, &error))
        return UsageError(Name(), error);

    const CheckResult result = RunCheck(request);
    if (settings.json)
        WriteOut(QString::fromUtf8(JsonLine(ResultJson(result))));
    else
        WriteOut(ResultLine(result));
    return ResultExitStatus(result);
}

// Anything but RSLT_OK counts as a failure here; ExplainResult() only decides whether it was a
// missing reply or an answer of another kind.
int ResultExitStatus(const CheckResult& result)
{
    if (result.code == RSLT_OK)
        return ExitStatus::Ok;
    return ExplainResult(result).noAnswer ? ExitStatus::NoAnswer : ExitStatus::OtherResult;
}
