// SPDX-License-Identifier: MIT
#include "linereader.h"

#include "call/callguard.h"

#include <QFile>

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>

const qint64 LineReader::kMaxLineBytes = 6 * qint64(CallGuard::MaxRequestTextLength) + (1 << 20);

namespace {

// Lines are read in pieces of this size.
constexpr qint64 kPieceBytes = 64 * 1024;

} // namespace

// Lines read ahead of the checks: the reader thread fills it, the dispatcher empties it.
struct LineReader::Queue
{
    std::mutex lock;
    std::condition_variable changed;
    std::deque<BatchInputLine> lines;
    size_t capacity = 16;
    qint64 byteCapacity = kMaxLineBytes;
    qint64 bytes = 0; // of the lines held
    bool ended = false; // no more lines will come
    bool readError = false;
    bool closed = false; // the dispatcher takes no more
};

namespace {

using Queue = LineReader::Queue;

// Hands one line over; false when the dispatcher takes no more.
bool PushLine(Queue& queue, BatchInputLine&& line)
{
    std::unique_lock<std::mutex> guard(queue.lock);
    const qint64 size = line.text.size();
    // A full queue is let drain to half before the reader goes on, so that the two threads
    // wake each other once per capacity/2 lines instead of once per line.
    if (!(queue.lines.empty() || (queue.lines.size() < queue.capacity && queue.bytes + size <= queue.byteCapacity)))
        queue.changed.wait(guard, [&] {
            return queue.closed || queue.lines.empty() || (queue.lines.size() <= queue.capacity / 2 && queue.bytes + size <= queue.byteCapacity);
        });
    if (queue.closed)
        return false;
    const bool wasEmpty = queue.lines.empty();
    queue.bytes += size;
    queue.lines.push_back(std::move(line));
    guard.unlock();
    if (wasEmpty) // a dispatcher waits only on an empty queue
        queue.changed.notify_all();
    return true;
}

void ReadLines(std::shared_ptr<Queue> queue, std::shared_ptr<QFile> file)
{
    int number = 0;
    bool failed = false;
    std::vector<char> piece(size_t(kPieceBytes) + 1); // readLine leaves a byte for its '\0'
    BatchInputLine line;
    qint64 length = 0; // of the line so far, kept or not
    bool pending = false;
    for (;;) {
        const qint64 got = file->readLine(piece.data(), qint64(piece.size()));
        if (got <= 0) {
            failed = !file->atEnd() && file->error() != QFileDevice::NoError;
            break;
        }
        pending = true;
        const bool ends = piece[size_t(got) - 1] == '\n';
        length += ends ? got - 1 : got;
        if (length > LineReader::kMaxLineBytes && !line.tooLong) {
            line.tooLong = true;
            line.text = QByteArray(); // the rest is read past, not kept
        }
        if (!line.tooLong)
            line.text.append(piece.data(), int(got));
        if (!ends)
            continue;
        line.number = ++number;
        if (!PushLine(*queue, std::move(line)))
            return;
        line = BatchInputLine();
        length = 0;
        pending = false;
    }
    if (pending) { // the last line, without a line break
        line.number = ++number;
        if (!PushLine(*queue, std::move(line)))
            return;
    }
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->ended = true;
    queue->readError = failed;
    queue->changed.notify_all();
}

} // namespace

LineReader::LineReader(std::shared_ptr<QFile> file, size_t readAhead)
    : queue(std::make_shared<Queue>())
{
    queue->capacity = readAhead;
    thread = std::thread(ReadLines, queue, std::move(file));
}

LineReader::~LineReader()
{
    Finish();
}

LineReader::Took LineReader::Take(std::chrono::milliseconds wait, BatchInputLine* line)
{
    std::unique_lock<std::mutex> guard(queue->lock);
    if (!queue->changed.wait_for(guard, wait, [&] { return !queue->lines.empty() || queue->ended; }))
        return Took::Nothing;
    if (queue->lines.empty())
        return Took::End;
    *line = std::move(queue->lines.front());
    queue->lines.pop_front();
    queue->bytes -= line->text.size();
    // A waiting reader goes on only once the queue is down to half.
    const bool wake = queue->lines.size() <= queue->capacity / 2;
    guard.unlock();
    if (wake)
        queue->changed.notify_all();
    return Took::Line;
}

bool LineReader::ReadFailed() const
{
    std::lock_guard<std::mutex> guard(queue->lock);
    return queue->readError;
}

void LineReader::Close()
{
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->closed = true;
    queue->changed.notify_all();
}

void LineReader::Finish()
{
    if (!thread.joinable())
        return;
    Close();
    bool done = false;
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        done = queue->ended;
    }
    if (done)
        thread.join();
    else
        thread.detach(); // it holds the queue and the file, and ends with its read, if ever
}

std::vector<BatchInputLine> ReadBatchFileLines(const QString& path)
{
    std::vector<BatchInputLine> lines;
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        return lines;
    auto queue = std::make_shared<Queue>();
    // The reader never waits for the dispatcher, which would never come.
    queue->capacity = size_t(-1);
    queue->byteCapacity = std::numeric_limits<qint64>::max();
    ReadLines(queue, file);
    for (BatchInputLine& line : queue->lines)
        lines.push_back(std::move(line));
    return lines;
}
