// The player's file source, read as a demuxer reads it: ranges pulled at any offset from real files on disk. What
// comes back, how much of the file that costs, and reads that fail (the file gone or replaced, no thread to read
// on, a request larger than the memory to be had) as errors told to the player, never the end of the process.
#include "foundation/VideoFileSource.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrl>

#include <fcntl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

constexpr qint64 kMiB = 1024 * 1024;

QByteArray noise(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), std::size_t(size) / sizeof(quint32));
    return bytes;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// What this process has read through system calls so far, every thread's reads included.
quint64 bytesReadByProcess()
{
    QFile io(u"/proc/self/io"_s);
    if (!io.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : io.readAll().split('\n'))
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toULongLong();
    return 0;
}

// The source of one file, its pad active in pull mode as a demuxer's upstream is, with a bus that keeps what the
// source posts.
class PulledSource
{
public:
    explicit PulledSource(const QString &path)
    {
        VideoFileSource::install();
        m_element = gst_element_factory_make("talvexfilesrc", nullptr);
        if (!m_element)
            return;
        gst_object_ref_sink(m_element);
        m_bus = gst_bus_new();
        gst_element_set_bus(m_element, m_bus);
        const QByteArray uri = QUrl::fromLocalFile(path).toEncoded();
        gst_uri_handler_set_uri(GST_URI_HANDLER(m_element), uri.constData(), nullptr);
        m_pad = gst_element_get_static_pad(m_element, "src");
    }
    ~PulledSource()
    {
        if (!m_element)
            return;
        gst_pad_activate_mode(m_pad, GST_PAD_MODE_PULL, FALSE);
        gst_element_set_state(m_element, GST_STATE_NULL);
        gst_object_unref(m_pad);
        gst_element_set_bus(m_element, nullptr);
        gst_object_unref(m_bus);
        gst_object_unref(m_element);
    }
    PulledSource(const PulledSource &) = delete;
    PulledSource &operator=(const PulledSource &) = delete;

    bool start()
    {
        return m_element && gst_element_set_state(m_element, GST_STATE_READY) == GST_STATE_CHANGE_SUCCESS
            && gst_pad_activate_mode(m_pad, GST_PAD_MODE_PULL, TRUE);
    }

    std::pair<GstFlowReturn, QByteArray> read(quint64 offset, guint size)
    {
        GstBuffer *buffer = nullptr;
        const GstFlowReturn flow = gst_pad_get_range(m_pad, offset, size, &buffer);
        QByteArray bytes;
        if (flow == GST_FLOW_OK && buffer) {
            bytes.resize(qsizetype(gst_buffer_get_size(buffer)));
            gst_buffer_extract(buffer, 0, bytes.data(), gsize(bytes.size()));
        }
        if (buffer)
            gst_buffer_unref(buffer);
        return { flow, bytes };
    }

    // Reads a range too large to copy: whether it came whole and held zeros only.
    std::pair<GstFlowReturn, bool> readZeros(quint64 offset, guint size)
    {
        GstBuffer *buffer = nullptr;
        const GstFlowReturn flow = gst_pad_get_range(m_pad, offset, size, &buffer);
        bool zeros = false;
        GstMapInfo map;
        if (flow == GST_FLOW_OK && buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            zeros
                = map.size == size && std::all_of(map.data, map.data + map.size, [](guint8 byte) { return byte == 0; });
            gst_buffer_unmap(buffer, &map);
        }
        if (buffer)
            gst_buffer_unref(buffer);
        return { flow, zeros };
    }

    // The text of the next error the source posted, empty when it posted none.
    std::string takeError()
    {
        GstMessage *message = gst_bus_pop_filtered(m_bus, GST_MESSAGE_ERROR);
        if (!message)
            return {};
        GError *error = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        std::string text = std::string(error->message) + " / " + (debug ? debug : "");
        g_error_free(error);
        g_free(debug);
        gst_message_unref(message);
        return text;
    }

    quint64 bytesRead() const
    {
        guint64 value = 0;
        g_object_get(m_element, "bytes-read", &value, nullptr);
        return value;
    }

private:
    GstElement *m_element = nullptr;
    GstBus *m_bus = nullptr;
    GstPad *m_pad = nullptr;
};

// The child of the test of a source that gets no thread: it gives up root, may then run no more threads than it
// has, and starts a source of a file in `folder`. Ends with 0 when the source refused to start and said why.
[[noreturn]] void startWithoutAThread(const QString &folder)
{
    // A child that hangs ends, red.
    ::alarm(120);
    const QString path = folder + u"/clip.mp4"_s;
    // The user's own, so that it can see the file.
    if (!writeFile(path, noise(kMiB, 52)) || ::chown(QFile::encodeName(folder), 65534, 65534) != 0
        || ::chown(QFile::encodeName(path), 65534, 65534) != 0)
        std::_Exit(3);
    PulledSource source(path);
    const rlimit none { 1, 1 };
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0)
        std::_Exit(4);
    const bool started = source.start();
    const std::string error = source.takeError();
    std::fprintf(stderr, "started %d, error \"%s\"\n", int(started), error.c_str());
    std::_Exit(!started && !error.empty() ? 0 : 5);
}

// The child of the test of a request beyond the memory to be had: its address space limited to 256 MiB more than it
// uses, it asks a source of a sparse file of 3 GiB for 160 MiB, for 1 GiB, and for 64 KiB. Ends with 0 when each
// came as expected.
[[noreturn]] void readBeyondTheMemoryToBeHad()
{
    ::alarm(120);
    QTemporaryDir folder;
    const QString path = folder.filePath(u"large.mov"_s);
    {
        QFile file(path);
        if (!folder.isValid() || !file.open(QIODevice::WriteOnly) || !file.resize(3 * 1024 * kMiB))
            std::_Exit(3);
    }
    PulledSource source(path);
    if (!source.start())
        std::_Exit(4);
    // What the process has now, and 256 MiB more.
    QFile status(u"/proc/self/status"_s);
    quint64 vmSize = 0;
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmSize:"))
                vmSize = line.mid(7).trimmed().split(' ').value(0).toULongLong() * 1024;
    const rlimit limit { vmSize + 256 * kMiB, vmSize + 256 * kMiB };
    if (vmSize == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0)
        std::_Exit(5);
    struct Case {
        quint64 offset;
        guint size;
        GstFlowReturn flow;
    };
    const Case cases[] = {
        { 0, 160 * kMiB, GST_FLOW_OK },
        { 1024 * kMiB, 1024 * kMiB, GST_FLOW_ERROR },
        { 2048 * kMiB, 65536, GST_FLOW_OK },
    };
    int wrong = 0;
    for (const Case &test : cases) {
        const auto [flow, zeros] = source.readZeros(test.offset, test.size);
        const bool told = !source.takeError().empty();
        std::fprintf(stderr, "%llu bytes at %llu: flow %d, whole %d, error told %d\n",
            static_cast<unsigned long long>(test.size), static_cast<unsigned long long>(test.offset), int(flow),
            int(zeros), int(told));
        wrong += flow != test.flow || told != (test.flow == GST_FLOW_ERROR) || (flow == GST_FLOW_OK && !zeros);
    }
    folder.remove();
    std::_Exit(wrong == 0 ? 0 : 6);
}

struct Pull {
    quint64 offset;
    guint size;
};

// Reads as demuxers make them, over a file of 16 MiB: each comes back as the file holds it, and the file is read
// about once whatever the order. Beyond what was asked, each cursor reads at most two megabytes: what it reads ahead,
// and the next megabyte, read while the demuxer works through the last; bytes already handed on are not read again.
TEST(VideoFileSource, ReadsWhatIsAskedAndEachByteAboutOnce)
{
    constexpr qint64 kSize = 16 * kMiB;
    const auto cursors = [](std::vector<quint64> starts, guint step, int steps) {
        std::vector<Pull> pulls;
        for (int i = 0; i < steps; ++i)
            for (const quint64 start : starts)
                pulls.push_back({ start + quint64(i) * step, step });
        return pulls;
    };
    struct Case {
        const char *name;
        std::vector<Pull> pulls;
        // The most the source may read beyond what was asked, when every cursor moves forward (reading ahead serves
        // that order only); or, with `wholeFile`, the most it may read at all being the file once.
        int cursors;
        bool wholeFile = false;
    };
    std::vector<Case> cases = {
        { "one cursor, small samples", cursors({ 0 }, 4096, 1024), 1 },
        { "sound and picture alternating", cursors({ 0, 8 * kMiB }, 16384, 256), 2 },
        { "three cursors, uneven samples", {}, 3 },
        { "a table at the end, then the samples", {}, 2 },
        { "backwards, across the end and odd sizes", {}, 0 },
        { "sound and picture in chunks of their own", {}, 0, true },
    };
    for (int i = 0; i < 300; ++i) {
        cases[2].pulls.push_back({ quint64(i) * 7000, 7000 });
        cases[2].pulls.push_back({ 5 * kMiB + quint64(i) * 13001, 13001 });
        cases[2].pulls.push_back({ 11 * kMiB + quint64(i) * 333, 333 });
    }
    cases[3].pulls = { { 0, 16 }, { 16, 8 }, { kSize - 400000, 16 }, { kSize - 400000, 400000 } };
    for (const Pull &pull : cursors({ 24 }, 20000, 200))
        cases[3].pulls.push_back(pull);
    for (int i = 40; i > 0; --i)
        cases[4].pulls.push_back({ quint64(i) * 300001, 70001 });
    cases[4].pulls.push_back({ kSize - 10, 100 });
    cases[4].pulls.push_back({ 3, 1 });
    cases[4].pulls.push_back({ kSize - 1, 1 });
    // Five chunks of 3 MiB of picture, each after 64 KiB of its sound: each chunk's sound cursor reads ahead into
    // picture bytes the picture cursor has yet to take, and those it has taken already.
    for (quint64 chunk = 0; chunk < 5; ++chunk) {
        const quint64 sound = chunk * (3 * kMiB + 65536);
        for (quint64 i = 0; i < 64; ++i) {
            cases[5].pulls.push_back({ sound + i * 1024, 1024 });
            cases[5].pulls.push_back({ sound + 65536 + i * 49152, 49152 });
        }
    }

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(u"clip.mov"_s);
    const QByteArray bytes = noise(kSize, 50);
    ASSERT_TRUE(writeFile(path, bytes));
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        PulledSource source(path);
        ASSERT_TRUE(source.start());
        const quint64 before = bytesReadByProcess();
        quint64 asked = 0;
        for (const Pull &pull : test.pulls) {
            const auto [flow, got] = source.read(pull.offset, pull.size);
            ASSERT_EQ(flow, GST_FLOW_OK) << pull.offset;
            const qint64 expected = std::min<qint64>(pull.size, kSize - qint64(pull.offset));
            ASSERT_EQ(got.size(), expected) << pull.offset;
            ASSERT_TRUE(got == bytes.mid(qsizetype(pull.offset), qsizetype(expected))) << pull.offset;
            asked += quint64(expected);
        }
        EXPECT_EQ(source.read(quint64(kSize), 10).first, GST_FLOW_EOS);
        // A read made ahead may still be on its way: the counts are taken once the source reads nothing more.
        for (int i = 0; i < 6000 && VideoFileSource::readsInFlight() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(VideoFileSource::readsInFlight(), 0);
        const quint64 read = bytesReadByProcess() - before;
        std::printf("%s: asked %llu bytes, read %llu\n", test.name, static_cast<unsigned long long>(asked),
            static_cast<unsigned long long>(read));
        if (test.cursors > 0) {
            EXPECT_LE(read, asked + quint64(test.cursors) * 2 * kMiB);
        }
        // The file once, and this test's own looks at the process's count.
        if (test.wholeFile) {
            EXPECT_LE(read, quint64(kSize) + 4096);
        }
        // The source counts what it reads: all of what the process read but this test's own look at its count.
        EXPECT_LE(source.bytesRead(), read);
        EXPECT_GE(source.bytesRead() + 4096, read);
    }
}

// A read that fails (the file gone for a moment, or a folder in its place) is an error told to the player; the
// next read, at another offset once the file is back, is tried afresh and brings the file's bytes.
TEST(VideoFileSource, AFailedReadIsToldAndTheNextIsTriedAfresh)
{
    const QByteArray bytes = noise(4 * kMiB, 51);
    for (const bool folderInstead : { false, true }) {
        SCOPED_TRACE(folderInstead ? "a folder in its place" : "gone");
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QString path = folder.filePath(u"clip.mp4"_s);
        const QString aside = folder.filePath(u"aside.mp4"_s);
        ASSERT_TRUE(writeFile(path, bytes));
        PulledSource source(path);
        ASSERT_TRUE(source.start());

        ASSERT_TRUE(QFile::rename(path, aside));
        if (folderInstead) {
            ASSERT_TRUE(QDir().mkdir(path));
        }
        EXPECT_EQ(source.read(0, 4096).first, GST_FLOW_ERROR);
        EXPECT_NE(source.takeError(), "");

        if (folderInstead) {
            ASSERT_TRUE(QDir().rmdir(path));
        }
        ASSERT_TRUE(QFile::rename(aside, path));
        const auto [flow, got] = source.read(3 * kMiB, 65536);
        ASSERT_EQ(flow, GST_FLOW_OK);
        EXPECT_TRUE(got == bytes.mid(3 * kMiB, 65536));
        EXPECT_EQ(source.takeError(), "");
    }
}

// A whole read says whether every byte of a file comes now: an empty file, one that ends just where a block of
// the read does and one a byte past it read whole; no file, a folder and a pipe (which no writer has opened: the
// read must not wait for one) do not.
TEST(VideoFileSource, AWholeReadSaysWhetherEveryByteComesNow)
{
    enum class Kind { File, Missing, Folder, Pipe };
    struct Case {
        const char *name;
        Kind kind;
        qint64 size;
        bool whole;
    };
    const Case cases[] = {
        { "an empty file", Kind::File, 0, true },
        { "a file of one block", Kind::File, kMiB, true },
        { "a file a byte past a block", Kind::File, 2 * kMiB + 1, true },
        { "no file", Kind::Missing, 0, false },
        { "a folder", Kind::Folder, 0, false },
        { "a pipe", Kind::Pipe, 0, false },
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QString path = folder.filePath(u"clip.mp4"_s);
        switch (test.kind) {
        case Kind::File:
            ASSERT_TRUE(writeFile(path, noise(test.size, 7)));
            break;
        case Kind::Missing:
            break;
        case Kind::Folder:
            ASSERT_TRUE(QDir().mkdir(path));
            break;
        case Kind::Pipe:
            ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            break;
        }
        const VideoFileSource::WholeRead read(path);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!read.whole() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(read.whole(), std::optional<bool>(test.whole));
    }
}

// No thread can be made for the reads (the system's limit reached, as many reads stuck on a share gone silent
// reach it): the source does not start and tells why, and the process goes on. In a child process that has given
// up root and may run no more threads than it has.
TEST(VideoFileSource, NoThreadToReadOnIsAnErrorNotTheEnd)
{
    TALVEX_SKIP_WITHOUT_USER_SWITCH();
    // The child is a fresh run of this test that works in the folder this run made: the user 65534 may not take a
    // folder out of the temporary folder, and a child that fails ends at once, so this run removes it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QByteArray inherited = qgetenv("TALVEX_NO_THREAD_TEST_FOLDER");
    std::optional<QTemporaryDir> made;
    if (inherited.isEmpty()) {
        ASSERT_TRUE(made.emplace().isValid());
        qputenv("TALVEX_NO_THREAD_TEST_FOLDER", QFile::encodeName(made->path()));
    }
    const QString folder = made ? made->path() : QFile::decodeName(inherited);
    EXPECT_EXIT(startWithoutAThread(folder), ::testing::ExitedWithCode(0), "");
    qunsetenv("TALVEX_NO_THREAD_TEST_FOLDER");
}

// A demuxer asks for more than the memory the process may have: that read fails with an error told to the player,
// one that fits is read, and the next read after a failed one is tried afresh. In a child process whose address
// space is limited to a little more than it uses, reading a sparse file of 3 GiB.
TEST(VideoFileSource, ARequestBeyondTheMemoryToBeHadIsAnErrorNotTheEnd)
{
    TALVEX_SKIP_UNDER_ADDRESS_SANITIZER("its shadow memory alone takes far more address space than the limit the "
                                        "child sets, and an allocation it cannot make ends the process");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(readBeyondTheMemoryToBeHad(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace Talvex
