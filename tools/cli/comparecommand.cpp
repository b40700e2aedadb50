// SPDX-License-Identifier: MIT
#include "comparecommand.h"

#include "checkcommand.h"

#include <QCommandLineParser>

namespace {

// Fills in the hooks of CheckCommand for comparing two faces: a name, the --tc3 option and a
// request made from two image urls. The same tc3 member is offered to the parser and asked about
// in MakeRequest, so the two cannot drift apart.
class CompareCommand : public CheckCommand
{
protected:
    QString Name() const override { return QStringLiteral("compare"); }
    QList<QCommandLineOption> OwnOptions() const override { return {tc3}; }
    // On a wrong number of urls only the error is set; the request stays untouched.
    bool MakeRequest(const QCommandLineParser& parser, const QStringList& arguments, CheckRequest* request,
                     QString* error) const override
    {
        if (arguments.size() != 2) {
            *error = QStringLiteral("compare takes two image urls, URL_A and URL_B");
            return false;
        }
        *request = CompareRequest(parser.isSet(tc3) ? CheckKind::CompareTc3 : CheckKind::Compare, arguments.at(0),
                                  arguments.at(1));
        return true;
    }

private:
    const QCommandLineOption tc3{QStringLiteral("tc3"), QStringLiteral("Use the TC3-HMAC-SHA256 signed worker.")};
};

} // namespace

std::unique_ptr<Command> MakeCompareCommand()
{
    return std::make_unique<CompareCommand>();
}
