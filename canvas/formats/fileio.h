#pragma once
// Files as the host reads and writes them. Every file from outside is read with read/pread
// into buffers of our own, never mapped: a file another program truncates while the host
// reads it fails that one open, instead of killing the host with SIGBUS. Every save goes
// through an anonymous temporary file (O_TMPFILE) linked into place only once it is
// complete, so a crash or a kill mid-save leaves nothing beside the target. Failures are
// lq::Error with the reason in plain words ("the disk is full", "is not a regular file").

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace lq::formats {

// Blocks the vips loaders no file from outside may reach: the ones vips does not trust with
// hostile input, and those of things that are not pictures. Call once vips is started.
void restrictVipsLoaders();

// errno `err` in words fit for a message, without a full stop: "the disk is full".
QString reasonFor(int err);
// The lq::ErrorNumber that fits errno `err`.
int errorNumberFor(int err);

// A file opened for reading. Refuses, with a clear reason, what is missing, unreadable, not
// a regular file (a FIFO or a device, which are never opened in a way that could block),
// empty, or behind too many links or too long a name.
class InputFile
{
public:
    explicit InputFile(const QString &path);
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    int fd() const { return m_fd; }
    uint64_t size() const { return m_size; }
    // The file's name, for messages.
    const QString &name() const { return m_name; }

    // Up to n bytes at offset; fewer only at the end of the file.
    size_t readSome(uint64_t offset, void *out, size_t n) const;
    // The whole file, in a buffer of the pixel store (so it counts against the memory budget
    // and may live in a spill file). Throws when memory is short, or when the file no longer
    // has the size it had when it was opened.
    std::shared_ptr<uint8_t[]> readAll() const;

private:
    QString m_name;
    int m_fd = -1;
    uint64_t m_size = 0;
};

// Replaces the file at a path atomically. The new content is written to an anonymous
// temporary file in the target's folder and takes the target's name on commit(); until then
// the old file stays as it was, and when the object goes without commit() nothing is left.
// A symbolic link at the path stays a link: the file it leads to is replaced.
class AtomicFile
{
public:
    explicit AtomicFile(const QString &path);
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    int fd() const { return m_fd; }
    // Writes all of data at the current position; throws lq::Error saying why when it cannot.
    void write(const void *data, size_t size);
    // The same at a given offset; the current position does not move.
    void writeAt(uint64_t offset, const void *data, size_t size);
    // Syncs the data and puts the file in place of the target.
    void commit();

    // A failure of this save, in the words every writer uses: "“x.png” cannot be saved: why."
    [[noreturn]] void fail(const QString &why) const;
    [[noreturn]] void failErrno(int err) const;
    const QString &name() const { return m_name; }

private:
    QString m_name;
    QByteArray m_target; // where the link chain, if any, ends
    QByteArray m_folder;
    QByteArray m_named; // the temporary's name where the folder cannot hold anonymous files
    int m_fd = -1;
    bool m_committed = false;
};

} // namespace lq::formats
