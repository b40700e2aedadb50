// SPDX-License-Identifier: MIT
#include "legacycommand.h"

#include "call/callguard.h"
#include "checkcommand.h"

#include <QCommandLineParser>
#include <QFile>

namespace {

// Supplies what is particular to this check: its name, its one option and a request built from a
// body given either as argument or as file.
class LegacyCommand : public CheckCommand
{
protected:
    QString Name() const override { return QStringLiteral("legacy"); }
    QList<QCommandLineOption> OwnOptions() const override { return {bodyFile}; }
    bool MakeRequest(const QCommandLineParser& parser, const QStringList& arguments, CheckRequest* request,
                     QString* error) const override
    {
        // The comparison is true when both sources are given or neither is. --body-file with two
        // arguments makes it true == false and would slip through, so more than one argument is
        // tested separately.
        if (parser.isSet(bodyFile) == (arguments.size() == 1) || arguments.size() > 1) {
            *error = QStringLiteral("legacy takes either one BODY argument or --body-file FILE");
            return false;
        }
        if (!parser.isSet(bodyFile)) {
            *request = LegacyRequest(arguments.at(0));
            return true;
        }
        QFile file(parser.value(bodyFile));
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read --body-file %1").arg(parser.value(bodyFile));
            return false;
        }
        // A body the library takes is at most 8 Mi UTF-16 units, 3 UTF-8 bytes each; a longer
        // file (or an endless pipe) is refused without being read on.
        const qint64 longest = 3 * qint64(CallGuard::MaxRequestTextLength);
        // The extra byte tells a file of exactly the longest size from a longer one.
        const QByteArray body = file.read(longest + 1);
        // A read error can look like a short or empty body, so the file's error state is asked as
        // well. An empty file passes and gives an empty body. The bound counts bytes; the number
        // of characters is not checked here.
        if (body.size() > longest || file.error() != QFileDevice::NoError) {
            *error = QStringLiteral("--body-file %1 is longer than the %2 characters a request may have, or unreadable")
                         .arg(parser.value(bodyFile))
                         .arg(CallGuard::MaxRequestTextLength);
            return false;
        }
        *request = LegacyRequest(QString::fromUtf8(body));
        return true;
    }

private:
    const QCommandLineOption bodyFile{QStringLiteral("body-file"), QStringLiteral("Read the body from FILE."),
                                      QStringLiteral("FILE")};
};

} // namespace

std::unique_ptr<Command> MakeLegacyCommand()
{
    return std::make_unique<LegacyCommand>();
}
