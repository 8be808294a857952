#include "canvas/jobqueue.h"

#include <QFutureWatcher>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <memory>

namespace lq::canvas {

JobQueue::JobQueue(QObject *parent)
    : QObject(parent)
{
    // Documents are worked on side by side, each by one thread; vips spreads a single
    // operation over the cores on its own.
    m_pool.setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
}

JobQueue::~JobQueue()
{
    m_pool.waitForDone();
}

void JobQueue::submit(int line, Job job)
{
    if (line == 0) {
        begin(0, std::move(job));
        return;
    }
    Line &queue = m_lines[line];
    queue.waiting.push_back(std::move(job));
    if (!queue.busy)
        next(line);
}

bool JobQueue::isIdle(int line) const
{
    return m_lines.find(line) == m_lines.end();
}

void JobQueue::next(int line)
{
    // A job without work ends at once: go on down the line until one hands work to a worker.
    for (;;) {
        const auto it = m_lines.find(line);
        if (it == m_lines.end() || it->second.busy)
            return;
        if (it->second.waiting.empty()) {
            m_lines.erase(it);
            return;
        }
        Job job = std::move(it->second.waiting.front());
        it->second.waiting.pop_front();
        it->second.busy = true;
        if (begin(line, std::move(job)))
            return;
    }
}

bool JobQueue::begin(int line, Job job)
{
    auto started = std::make_shared<Job>(std::move(job));
    Work work;
    try {
        work = started->start();
    } catch (...) {
        end(line, *started, std::current_exception());
        return false;
    }
    if (!work) {
        end(line, *started, nullptr);
        return false;
    }
    auto failure = std::make_shared<std::exception_ptr>();
    auto *watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcher<void>::finished, this,
            [this, watcher, line, started, failure] {
                watcher->deleteLater();
                --m_working;
                end(line, *started, *failure);
                if (line != 0)
                    next(line);
            });
    ++m_working;
    watcher->setFuture(QtConcurrent::run(&m_pool, [work = std::move(work), failure] {
        try {
            work();
        } catch (...) {
            *failure = std::current_exception();
        }
    }));
    return true;
}

void JobQueue::end(int line, Job &job, std::exception_ptr failure)
{
    try {
        job.end(std::move(failure));
    } catch (...) {
        // An end answers its caller and must not throw; nothing may cross the event loop.
        qWarning("layerquill-canvas: a job's end failed");
    }
    if (line != 0) {
        const auto it = m_lines.find(line);
        if (it != m_lines.end())
            it->second.busy = false;
    }
}

} // namespace lq::canvas
