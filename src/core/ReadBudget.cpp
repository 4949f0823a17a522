/*
 * ReadBudget counts operations and bytes against limits and a deadline fixed at construction;
 * BudgetedRawStream charges each LibRaw call to it before passing the call on, throws when it
 * refuses, and then tallies what came back.
 */
#include "ReadBudget.h"

#include <cstring>

namespace Talvex
{

namespace
{

// The clock is read once every so many operations: LibRaw charges every byte it parses.
constexpr qint64 kClockInterval = 1024;

} // namespace

ReadBudget::ReadBudget(Limits limits)
    : m_limits(limits)
    , m_deadline(std::chrono::steady_clock::now() + limits.time)
{
}

bool ReadBudget::spend(qint64 bytes, qint64 operations)
{
    // A lifted budget succeeds even if it was spent before.
    if (m_lifted)
        return true;
    // A spent budget stays spent and counts nothing more.
    if (m_spent)
        return false;
    m_operations += operations;
    m_bytes += qMax<qint64>(bytes, 0);
    // With kProperties, a system read costs 16, so 500,000 reads reach 8,000,000 exactly and pass;
    // the next one spends it.
    if (m_operations > m_limits.operations || m_bytes > m_limits.bytes)
        m_spent = true;
    else if (++m_calls % kClockInterval == 0)
        checkClock();
    return !m_spent;
}

bool ReadBudget::spent()
{
    if (m_lifted)
        return false;
    if (!m_spent)
        checkClock();
    return m_spent;
}

bool ReadBudget::checkClock()
{
    if (std::chrono::steady_clock::now() > m_deadline)
        m_spent = true;
    return m_spent;
}

BudgetedRawStream::BudgetedRawStream(const char *path, ReadBudget &budget)
    : LibRaw_file_datastream(path)
    , m_budget(budget)
{
}

void BudgetedRawStream::charge(qint64 bytes, qint64 operations)
{
    // LibRaw catches its own exception types around identification, unpacking and processing alike.
    if (!m_budget.spend(bytes, operations))
        throw LIBRAW_EXCEPTION_IO_CORRUPT;
}

void BudgetedRawStream::tallyRead(qint64 bytes, bool empty)
{
    m_tally.bytes += bytes;
    if (empty) {
        m_tally.ranPastEnd = true;
        if (m_sought)
            m_tally.soughtPastEnd = true;
    }
    m_sought = false;
}

int BudgetedRawStream::read(void *buffer, size_t size, size_t count)
{
    // Charged for the request before reading, so a refused read never touches the file.
    charge(qint64(size) * qint64(count), ReadBudget::kSystemCall);
    const int items = LibRaw_file_datastream::read(buffer, size, count);
    tallyRead(qint64(qMax(items, 0)) * qint64(size), items <= 0 && size * count > 0);
    return items;
}

int BudgetedRawStream::seek(INT64 offset, int whence)
{
    charge(0, ReadBudget::kSystemCall);
    // Only the first read after this seek can set soughtPastEnd; tallyRead clears the mark.
    m_sought = true;
    return LibRaw_file_datastream::seek(offset, whence);
}

int BudgetedRawStream::get_char()
{
    charge(1, 1);
    const int character = LibRaw_file_datastream::get_char();
    tallyRead(character == EOF ? 0 : 1, character == EOF);
    return character;
}

char *BudgetedRawStream::gets(char *buffer, int size)
{
    charge(size, 1);
    char *line = LibRaw_file_datastream::gets(buffer, size);
    // With a size of one or less nothing is asked for, so a null line is not counted as empty.
    tallyRead(line ? qint64(std::strlen(line)) : 0, !line && size > 1);
    return line;
}

int BudgetedRawStream::scanf_one(const char *format, void *value)
{
    charge(0, 1);
    return LibRaw_file_datastream::scanf_one(format, value);
}

} // namespace Talvex
