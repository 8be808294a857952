#pragma once
// PixelStore: where every large pixel buffer of the host lives. Buffers stay in memory while
// the memory budget allows; past it, new buffers live in file-backed memory maps in the
// spill folder, so a document can grow as large as the disk allows. When the budget is
// lowered or the system runs short of memory, the least recently used finished buffers move
// there too. A buffer keeps its address when it moves to disk (the file is mapped over the
// same range), so pointers into it, a vips image reading it and other threads stay valid.
//
// Spill files are anonymous (O_TMPFILE, or unlinked at once where the file system cannot
// do that): a crash or a kill leaves nothing behind. Disk space is reserved when a file is
// made, so writing into a mapped buffer can never fault for lack of space.
//
// The budget comes from LAYERQUILL_MEMORY_BUDGET_MB, or is half the physical memory. The
// spill folder is $XDG_CACHE_HOME/layerquill (~/.cache/layerquill), or $TMPDIR (/tmp) when
// that cannot be made.
//
// Thread-safe.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>

struct _VipsImage;

namespace lq::formats {

class PixelStore
{
public:
    static PixelStore &instance();

    // Memory for `bytes` bytes of pixels, uninitialised. Throws lq::Error (out of memory)
    // when neither the memory budget nor the spill folder has room, saying how much was asked.
    std::shared_ptr<uint8_t[]> allocate(size_t bytes);

    // The buffer holding p is complete and will not change any more: from now on it may move
    // to disk when memory is wanted for newer pixels.
    void seal(const void *p);
    // The buffer holding p is in use: it is the last to move to disk.
    void touch(const void *p);

    // Bytes a new buffer could have now: what is left of the memory budget plus the free
    // space of the spill folder.
    uint64_t capacity() const;
    // Throws lq::Error (out of memory) unless `bytes` fits in capacity(); `what` names the
    // thing in the message ("photo.jpg", "The canvas").
    void checkFits(uint64_t bytes, const QString &what) const;

    size_t budget() const;
    // For tests and benchmarks; the environment variable sets it at start.
    void setBudget(size_t bytes);
    QString spillFolder() const;

    // What the store holds now, for tests and benchmarks.
    struct Usage
    {
        size_t inMemory = 0; // bytes of buffers held in memory
        size_t onDisk = 0;   // bytes of buffers in spill files
        size_t buffers = 0;
    };
    Usage usage() const;

    // Buffers smaller than this are plain heap memory: not worth a file.
    static constexpr size_t SmallBuffer = 1 << 20;

    PixelStore(const PixelStore &) = delete;
    PixelStore &operator=(const PixelStore &) = delete;

private:
    PixelStore();
    ~PixelStore() = default;
    struct Private;
    std::unique_ptr<Private> d;
};

// Computes an 8-bit vips image into a new buffer of the store, as vips_image_write_to_memory
// does into plain memory. Throws vips::VError when vips fails, lq::Error when there is no room.
std::shared_ptr<uint8_t[]> writeToStore(_VipsImage *image);

} // namespace lq::formats
