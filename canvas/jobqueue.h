#pragma once
// JobQueue: the calls on each document one after another, in the order they came, with what
// takes long (decoding, saving, merging, scaling) on worker threads. A job starts on the
// host's thread once every earlier job of its line has ended; the work it hands back runs on
// a worker thread while the host goes on serving other clients, other documents and the
// windows; the job ends on the host's thread again. So a slow call holds up only the calls
// after it on the same document.
//
//   host->jobs().submit(id, {[=] { auto copy = ...; return [copy] { copy->flatten(); }; },
//                            [=](std::exception_ptr failure) { ... answer the caller ... }});

#include <QObject>
#include <QThreadPool>

#include <deque>
#include <exception>
#include <functional>
#include <map>

namespace lq::canvas {

class JobQueue : public QObject
{
    Q_OBJECT

public:
    // Runs on a worker thread. It touches nothing the host's thread may use meanwhile: it
    // works on copies (a Document copy shares the pixels, which never change).
    using Work = std::function<void()>;

    struct Job
    {
        // On the host's thread, at the job's turn: checks what it needs, takes copies of it and
        // returns the work to do, or an empty Work when nothing is left to do.
        std::function<Work()> start;
        // On the host's thread, exactly once, after start and the work: with what either threw,
        // null when neither did. The next job of the line waits until it returns, so it must
        // not wait for the user (post a message box, do not run one).
        std::function<void(std::exception_ptr)> end;
    };

    explicit JobQueue(QObject *parent = nullptr);
    // Waits for work still running; jobs still waiting never start.
    ~JobQueue() override;

    // Queues job at the end of line (a document's id). Line 0 belongs to no document: its
    // jobs start at once, side by side.
    void submit(int line, Job job);
    // True when no job of line is waiting or running.
    bool isIdle(int line) const;
    // True when no work runs on a worker thread.
    bool isIdle() const { return m_working == 0; }

private:
    // Starts the waiting jobs of line until one hands work to a worker.
    void next(int line);
    // Starts job; true when its work went to a worker and it ends later.
    bool begin(int line, Job job);
    void end(int line, Job &job, std::exception_ptr failure);

    struct Line
    {
        std::deque<Job> waiting;
        bool busy = false; // a job of the line has started and not yet ended
    };
    std::map<int, Line> m_lines;
    int m_working = 0;
    QThreadPool m_pool;
};

} // namespace lq::canvas
