// SPDX-License-Identifier: MIT
#include "resumelog.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

// Rebuilds from a results file the (line, hash) pairs of finished work. Load reads newline-ended
// records, cuts an unfinished tail, then sorts and removes duplicates, the order that the binary
// search in Contains depends on. Both parse hashes here: the text must be 16 characters long and
// read as base 16, so a malformed hash is neither stored nor found.
bool HashValue(const QString& hex, quint64* value)
{
    bool ok = false;
    *value = hex.toULongLong(&ok, 16);
    return ok && hex.size() == 16;
}

// A results line far longer than any result is no result of ours; it is skipped unread.
constexpr qint64 kMaxResultLine = 4 << 20;

} // namespace

bool ResumeLog::Load(const QString& path, QString* error)
{
    done.clear();
    QFile file(path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("cannot open the results file %1").arg(path);
        return false;
    }
    qint64 wholeLinesEnd = 0;
    QByteArray line;
    while (!file.atEnd()) {
        line = file.readLine(kMaxResultLine);
        if (!line.endsWith('\n')) {
            if (file.atEnd())
                break; // the cut last line
            while (!file.atEnd() && !line.endsWith('\n'))
                line = file.readLine(kMaxResultLine);
            // Moving the mark past the overlong line keeps it in the file; only its content is
            // ignored.
            wholeLinesEnd = file.pos();
            continue;
        }
        wholeLinesEnd = file.pos();
        const QJsonObject result = QJsonDocument::fromJson(line).object();
        const QJsonValue number = result.value(QLatin1String("line"));
        quint64 hash = 0;
        // toInt gives 0 for a fraction such as 2.5, so that record is passed over as well.
        if (number.isDouble() && number.toInt() > 0 && HashValue(result.value(QLatin1String("hash")).toString(), &hash))
            done.emplace_back(number.toInt(), hash);
    }
    // With 250 bytes and the last newline at byte 200, the file shrinks to 200.
    if (wholeLinesEnd < file.size() && !file.resize(wholeLinesEnd)) {
        *error = QStringLiteral("cannot cut the unfinished last line off the results file %1").arg(path);
        return false;
    }
    std::sort(done.begin(), done.end());
    done.erase(std::unique(done.begin(), done.end()), done.end());
    return true;
}

bool ResumeLog::Contains(int line, const QString& lineHash) const
{
    quint64 hash = 0;
    // The number alone is not enough: a line with a different hash under the same number is not
    // found.
    return HashValue(lineHash, &hash) && std::binary_search(done.begin(), done.end(), std::make_pair(line, hash));
}
