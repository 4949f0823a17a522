#pragma once

#include <chrono>

#include <QtGlobal>

#include <libraw/libraw.h>

namespace Talvex
{

/// What reading one file's properties may cost: a number of reads and seeks, a number of bytes and a time.
/// The metadata of a real file takes a few hundred reads and a few megabytes; a damaged or hostile file can send a
/// reader scanning gigabytes of nothing or round a loop for ever, and an import reads one file after the other.
/// Every reader of the file charges the same budget, so the whole read stays within it.
class ReadBudget
{
public:
    struct Limits {
        qint64 operations = 0;
        qint64 bytes = 0;
        std::chrono::milliseconds time {};
    };
    /// Enough for the properties of any real photo, movie, song or document.
    static constexpr Limits kProperties { 8'000'000, 32LL * 1024 * 1024, std::chrono::seconds(4) };
    /// Enough for the metadata block and the EXIF thumbnail of a real photo: a quick look that gives up early.
    static constexpr Limits kThumbnail { 1'000'000, 4LL * 1024 * 1024, std::chrono::milliseconds(500) };
    /// What a read or seek that goes to the system costs, against one taken from a reader's own buffer.
    static constexpr qint64 kSystemCall = 16;

    explicit ReadBudget(Limits limits = kProperties);

    /// Counts a read or seek that moves `bytes` and costs `operations`. False once any limit is passed, and from
    /// then on.
    bool spend(qint64 bytes = 0, qint64 operations = 1);
    /// Whether a limit was passed (the clock is looked at too).
    bool spent();
    /// Allows at most `bytes` more to be read from now on (never more than the limit allows already).
    void narrowBytes(qint64 bytes) { m_limits.bytes = qMin(m_limits.bytes, m_bytes + bytes); }
    /// Stops counting: for the work that follows a bounded identification (developing a RAW file).
    void lift() { m_lifted = true; }

private:
    bool checkClock();

    Limits m_limits;
    std::chrono::steady_clock::time_point m_deadline;
    qint64 m_operations = 0;
    qint64 m_bytes = 0;
    qint64 m_calls = 0;
    bool m_spent = false;
    bool m_lifted = false;
};

/// A LibRaw input over a file that charges every read and seek to a budget and, once it is spent, fails the call
/// with LibRaw's own I/O exception, which LibRaw turns into an error code. Its identification has loops that a
/// crafted file of a few kilobytes keeps going for hours.
///
/// It also keeps a tally of what the reader got, for telling a RAW file whose image data is missing or cut short:
/// LibRaw's decoders stop quietly where the data ends (a tile that starts past the end of the file, a compressed
/// stream without its header) and hand back a picture of full size that is black where nothing was read.
class BudgetedRawStream : public LibRaw_file_datastream
{
public:
    struct Tally {
        /// Bytes handed to the reader.
        qint64 bytes = 0;
        /// The reader sought to the end of the file or past it and read there: it looked for data the file does
        /// not hold.
        bool soughtPastEnd = false;
        /// A read came back empty at the end of the file. On its own this means little: a decoder whose bit
        /// stream ends the file looks a few bytes ahead of its last code.
        bool ranPastEnd = false;
    };

    BudgetedRawStream(const char *path, ReadBudget &budget);

    /// Starts a fresh tally.
    void startTally()
    {
        m_tally = {};
        m_sought = false;
    }
    const Tally &tally() const { return m_tally; }

    int read(void *buffer, size_t size, size_t count) override;
    int seek(INT64 offset, int whence) override;
    int get_char() override;
    char *gets(char *buffer, int size) override;
    int scanf_one(const char *format, void *value) override;

private:
    void charge(qint64 bytes, qint64 operations);
    // Counts what one read gave: `bytes` handed over, `empty` when it asked for something and got nothing.
    void tallyRead(qint64 bytes, bool empty);

    ReadBudget &m_budget;
    Tally m_tally;
    bool m_sought = false;
};

} // namespace Talvex
