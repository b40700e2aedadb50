// SPDX-License-Identifier: MIT
#include "livecommand.h"

#include "checkcommand.h"

namespace {

// Turns the one URL argument of live into a LiveRequest; with no argument or several it sets the
// error text, returns false and leaves the caller's request untouched.
class LiveCommand : public CheckCommand
{
protected:
    QString Name() const override { return QStringLiteral("live"); }
    bool MakeRequest(const QCommandLineParser&, const QStringList& arguments, CheckRequest* request,
                     QString* error) const override
    {
        if (arguments.size() != 1) {
            *error = QStringLiteral("live takes one image url");
            return false;
        }
        *request = LiveRequest(arguments.at(0));
        return true;
    }
};

} // namespace

std::unique_ptr<Command> MakeLiveCommand()
{
    return std::make_unique<LiveCommand>();
}
