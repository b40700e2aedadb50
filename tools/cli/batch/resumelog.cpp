// SPDX-License-Identifier: MIT
#include "resumelog.h"

#include "consoleoutput.h"
#include "filecompat.h"

#include <QFile>
#include <QLockFile>
#include <QRegularExpression>

#include <algorithm>

namespace {

// Reads a results file back into a sorted list of line, hash and code, and answers lookups from
// it. Load takes the lock file, checks the file, lets Read scan it in chunks, then sorts and thins
// the entries; Find's binary search depends on that order. LineStart is the writing side and has
// to stay in step with the pattern in ResultStart, or a later run refuses the file. Hashes from
// the file and from callers both go through HashValue, so they compare as numbers.
bool HashValue(const QString& hex, quint64* value)
{
    // The length is checked too, because the conversion alone takes shorter text: "ff" would pass
    // as 255.
    bool ok = false;
    *value = hex.toULongLong(&ok, 16);
    return ok && hex.size() == 16;
}

// What the reader keeps of a line: enough for the start of any result, whatever its length.
constexpr int kHeadBytes = 64 * 1024;
constexpr qint64 kChunkBytes = 1 << 20;

// A result line as written now, and as earlier versions wrote it (members in name order).
const QRegularExpression& ResultStart()
{
    // Nine digits always fit an int, so the line number needs no overflow check; a code of ten
    // digits may not fit, and Read checks it.
    static const QRegularExpression start(QStringLiteral("^\\{\"line\":([0-9]{1,9}),\"hash\":\"([0-9a-f]{16})\",\"code\":(-?[0-9]{1,10}),"));
    return start;
}

const QRegularExpression& EarlierResultStart()
{
    // The groups come in another order here: code, hash, line. The errorCode part steps over
    // escaped quotes, so a \" inside the text does not end it early.
    static const QRegularExpression start(QStringLiteral("^\\{\"attempts\":[0-9]+,\"check\":\"[a-z0-9-]+\",\"code\":(-?[0-9]{1,10}),"
                                                         "(?:\"errorCode\":\"(?:[^\"\\\\]|\\\\.)*\",)?"
                                                         "\"hash\":\"([0-9a-f]{16})\",\"line\":([0-9]{1,9}),"));
    return start;
}

// A line cut while it was written starts as one of ours, or is shorter than such a start.
bool IsCutResult(const QByteArray& head)
{
    // Tested both ways round: a long head must begin with a start, while a head as short as {"li
    // must itself be the beginning of one.
    for (const char* start : {"{\"line\":", "{\"attempts\":"}) {
        if (head.startsWith(start) || QByteArray(start).startsWith(head))
            return true;
    }
    return false;
}

} // namespace

// Defined here, where QLockFile is a complete type; the header only declares it, and the
// unique_ptr needs the whole type to delete it.
ResumeLog::ResumeLog() = default;
ResumeLog::~ResumeLog() = default;

QByteArray ResumeLog::LineStart(int line, const QString& lineHash, int code)
{
    return "{\"line\":" + QByteArray::number(line) + ",\"hash\":\"" + lineHash.toLatin1() + "\",\"code\":" + QByteArray::number(code) + ',';
}

bool ResumeLog::Load(const QString& path, const QFile& input, QString* error)
{
    done.clear();
    const QString shown = EscapeControls(path);
    // Two runs appending to one file would each run the lines the other has not finished.
    lock = std::make_unique<QLockFile>(path + QStringLiteral(".lock"));
    lock->setStaleLockTime(0); // held as long as its process lives, however long the batch
    // Does not wait: a lock held elsewhere fails at once. Only that case can name the holder;
    // other errors, such as a folder that cannot be written, get the plainer message.
    if (!lock->tryLock(0)) {
        qint64 pid = 0;
        QString host;
        QString application;
        if (lock->error() == QLockFile::LockFailedError && lock->getLockInfo(&pid, &host, &application))
            *error = QStringLiteral("the results file %1 is in use by process %2 on %3 (%4); wait for that run to end")
                         .arg(shown)
                         .arg(pid)
                         .arg(EscapeControls(host), EscapeControls(application));
        else
            *error = QStringLiteral("cannot lock the results file %1 (with %1.lock)").arg(shown);
        lock.reset();
        return false;
    }
    const FileCompat::Kind kind = FileCompat::KindOfPath(path);
    // The lock is kept although there is nothing to read, since this run will create the file.
    if (kind == FileCompat::Kind::Missing)
        return true;
    if (kind != FileCompat::Kind::Regular) {
        *error = QStringLiteral("the results file %1 is not a regular file").arg(shown);
        return false;
    }
    QFile file(path);
    // Opened for writing as well, because Read may have to shorten the file.
    if (!file.open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("cannot open the results file %1").arg(shown);
        return false;
    }
    // Compared by open handle, since one file can go by several paths. Results appended to the
    // input could be read back as batch lines.
    if (input.handle() >= 0 && FileCompat::SameFile(file.handle(), input.handle())) {
        *error = QStringLiteral("the results file %1 is the batch input itself; give --resume a file of its own").arg(shown);
        return false;
    }
    if (!Read(file, shown, error))
        return false;
    std::stable_sort(done.begin(), done.end(), [](const Entry& a, const Entry& b) { return a.line != b.line ? a.line < b.line : a.hash < b.hash; });
    // The last result for a line and hash counts: a failed line run again with --rerun-failed.
    std::vector<Entry> last;
    for (const Entry& entry : done) {
        if (!last.empty() && last.back().line == entry.line && last.back().hash == entry.hash)
            last.back() = entry;
        else
            last.push_back(entry);
    }
    done.swap(last);
    return true;
}

bool ResumeLog::Read(QFile& file, const QString& shown, QString* error)
{
    QByteArray chunk;
    QByteArray head; // the line's first kHeadBytes
    char lastByte = 0; // the line's last byte before its line break
    qint64 lineStart = 0;
    // Offset in the file where the current chunk starts; lineStart is the offset just past the
    // last line break seen.
    qint64 position = 0;
    int lineNumber = 0;
    auto notOurs = [&](int number) {
        *error = QStringLiteral("line %1 of the results file %2 is no result of vaviradur batch; give --resume a results file of its own")
                     .arg(number)
                     .arg(shown);
        return false;
    };
    for (;;) {
        chunk = file.read(kChunkBytes);
        if (chunk.isEmpty())
            break;
        int from = 0;
        while (from < chunk.size()) {
            const int newline = chunk.indexOf('\n', from);
            const int end = newline < 0 ? chunk.size() : newline;
            if (head.size() < kHeadBytes)
                head += chunk.mid(from, std::min(end - from, kHeadBytes - head.size()));
            // Taken from the whole line, even past the part kept in head. When a chunk begins with
            // the line break, the byte from the chunk before is kept.
            if (end > from)
                lastByte = chunk.at(end - 1);
            // The line goes on in the next chunk, so head and lastByte are carried over.
            if (newline < 0)
                break;
            ++lineNumber;
            if (!head.isEmpty()) {
                const QString text = QString::fromUtf8(head);
                QRegularExpressionMatch match = ResultStart().match(text);
                int lineGroup = 1, hashGroup = 2, codeGroup = 3;
                if (!match.hasMatch()) {
                    match = EarlierResultStart().match(text);
                    lineGroup = 3;
                    hashGroup = 2;
                    codeGroup = 1;
                }
                quint64 hash = 0;
                const int number = match.captured(lineGroup).toInt();
                bool codeFits = false; // ten digits may pass an int, which no result of ours has
                const int code = match.captured(codeGroup).toInt(&codeFits);
                // The closing brace shows that the line is whole. A line ending in a carriage
                // return before its line break is refused too.
                if (!match.hasMatch() || lastByte != '}' || number <= 0 || !codeFits || !HashValue(match.captured(hashGroup), &hash))
                    return notOurs(lineNumber);
                done.push_back({number, code, hash});
            }
            head.clear();
            lastByte = 0;
            from = newline + 1;
            lineStart = position + from;
        }
        position += chunk.size();
    }
    // An empty read means either the end or an error. This has to be settled before the cut below,
    // or a failed read could pass for an unfinished line and cost good results.
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read the results file %1").arg(shown);
        return false;
    }
    if (lineStart == position)
        return true;
    // Only a line that looks like ours is cut; any other text is refused and left untouched. With
    // 100 bytes of whole lines and 30 more, the file goes back to 100. A result lacking just its
    // line break is cut as well, and its line runs again.
    if (!IsCutResult(head))
        return notOurs(lineNumber + 1);
    if (!file.resize(lineStart)) {
        *error = QStringLiteral("cannot cut the unfinished last line off the results file %1").arg(shown);
        return false;
    }
    return true;
}

bool ResumeLog::Find(int line, const QString& lineHash, int* code) const
{
    quint64 hash = 0;
    if (!HashValue(lineHash, &hash))
        return false;
    // Must order as the sort in Load does. It gives the first entry not below the key, which may
    // belong to another line, hence the check that follows.
    const auto it = std::lower_bound(done.begin(), done.end(), std::make_pair(line, hash), [](const Entry& entry, const std::pair<int, quint64>& key) {
        return entry.line != key.first ? entry.line < key.first : entry.hash < key.second;
    });
    if (it == done.end() || it->line != line || it->hash != hash)
        return false;
    *code = it->code;
    return true;
}
