#include "ReadBudget.h"

#include <chrono>
#include <thread>

#include <QFile>
#include <QtEndian>

#include <fcntl.h>
#include <unistd.h>

#include "MediaFixtures.h"
#include "MediaReader.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

namespace Fixtures = Test::Fixtures;

constexpr qint64 kSparseSize = 2LL * 1024 * 1024 * 1024;
constexpr qint64 kMiB = 1024 * 1024;
// The most that reading one file's properties may read of a large file: a reader that would go on is stopped by its
// budget of 32 MiB, and readers' buffers add little. Counted in bytes, a file read whole shows however fast or slow
// the machine is.
constexpr qint64 kMostRead = 64 * kMiB;
const char *const kNoReadCount = "this system does not count what a process reads (/proc/self/io)";

// A file of `size` bytes that begins with `head` and holds nothing after it: a hole, so no disk is used.
bool writeSparse(const QString &path, const QByteArray &head, qint64 size)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(head) == head.size() && file.resize(size);
}

qint64 statusKiB(const QByteArray &field)
{
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(QByteArray(field + ':')))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// The bytes this process read through the system while the call ran; -1 where the system does not count them.
template <typename Call> qint64 bytesReadBy(Call &&call)
{
    const std::optional<qint64> before = Test::bytesReadSoFar();
    call();
    const std::optional<qint64> after = Test::bytesReadSoFar();
    return before && after ? *after - *before : -1;
}

// The highest resident memory of the process above what it held when the call began, in MiB; nullopt when the
// system cannot reset the peak.
template <typename Call> std::optional<qint64> extraPeakMiB(Call &&call)
{
    QFile reset(u"/proc/self/clear_refs"_s);
    if (!reset.open(QIODevice::WriteOnly) || reset.write("5") != 1)
        return std::nullopt;
    reset.close();
    const qint64 before = statusKiB("VmRSS");
    call();
    const qint64 peak = statusKiB("VmHWM");
    if (before < 0 || peak < 0)
        return std::nullopt;
    return (peak - before) / 1024;
}

QByteArray box(const QByteArray &type, const QByteArray &payload)
{
    QByteArray length(4, '\0');
    qToBigEndian<quint32>(quint32(8 + payload.size()), length.data());
    return length + type + payload;
}

// For each supported extension the start a reader looks for, so that it parses on into the hole rather than
// refusing the first bytes.
std::map<QString, QByteArray> formatHeads()
{
    const QByteArray tiff("II*\0\x08\0\0\0", 8);
    const QByteArray jpeg("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
    const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x10\0\0\0\x10\x08\x02\0\0\0\0\0\0\0", 33);
    const QByteArray heic = box("ftyp", QByteArray("heic\0\0\0\0mif1heic", 16));
    const QByteArray movie = box("ftyp", QByteArray("isom\0\0\x02\0isomiso2mp41", 20));
    const QByteArray aiff = QByteArray("FORM\x7f\xff\xff\xf0"
                                       "AIFFCOMM\0\0\0\x12\0\x02\x7f\xff\xff\xff\0\x10\x40\x0e\xac\x44\0\0\0\0\0\0",
        38);
    return {
        { u"jpg"_s, jpeg },
        { u"jpeg"_s, jpeg },
        { u"png"_s, png },
        { u"tif"_s, tiff },
        { u"tiff"_s, tiff },
        { u"heic"_s, heic },
        { u"heif"_s, heic },
        { u"dng"_s, tiff },
        { u"arw"_s, tiff },
        { u"cr2"_s, QByteArray("II*\0\x10\0\0\0CR\x02\0\0\0\0\0", 16) },
        { u"cr3"_s,
            box("ftyp",
                QByteArray("crx \0\0\0\x01"
                           "crx isom",
                    16)) },
        { u"nef"_s, tiff },
        { u"nrw"_s, tiff },
        { u"raf"_s, "FUJIFILMCCD-RAW 0201FF383501" },
        { u"orf"_s, QByteArray("IIRO\x08\0\0\0", 8) },
        { u"rw2"_s, QByteArray("IIU\0\x18\0\0\0", 8) },
        { u"pef"_s, tiff },
        { u"srw"_s, tiff },
        { u"mov"_s, box("ftyp", QByteArray("qt  \0\0\0\0qt  ", 12)) },
        { u"mp4"_s, movie },
        { u"m4v"_s, movie },
        { u"mp3"_s, QByteArray("ID3\x04\0\0\0\0\0\0\xff\xfb\x90\x64", 14) },
        { u"flac"_s, QByteArray("fLaC\x80\0\0\x22\x10\0\x10\0\0\0\0\0\0\0\x0a\xc4\x42\xf0\0\0\0\0", 26) },
        { u"m4a"_s, box("ftyp", QByteArray("M4A \0\0\0\0M4A mp42isom", 20)) },
        { u"wav"_s,
            QByteArray("RIFF\xf7\xff\xff\xffWAVEfmt \x10\0\0\0\x01\0\x02\0\x44\xac\0\0\x10\xb1\x02\0\x04\0\x10\0"
                       "data\0\xff\xff\xff",
                44) },
        { u"aiff"_s, aiff },
        { u"aif"_s, aiff },
        { u"pdf"_s, "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n" },
        { u"docx"_s, QByteArray("PK\x03\x04\x14\0\0\0\x08\0", 10) },
    };
}

// ---- The budget ---------------------------------------------------------------------------------------------

TEST(ReadBudgetTest, IsSpentPastEachLimitAndNeverOnceLifted)
{
    struct Case {
        const char *name;
        ReadBudget::Limits limits;
        qint64 bytesPerCall;
        qint64 operationsPerCall;
        int callsAllowed;
    };
    const Case cases[] {
        { "operations", { 100, 1 << 30, std::chrono::seconds(60) }, 0, 1, 100 },
        { "weighted operations", { 100, 1 << 30, std::chrono::seconds(60) }, 0, ReadBudget::kSystemCall, 6 },
        { "bytes", { 1 << 20, 1000, std::chrono::seconds(60) }, 300, 1, 3 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReadBudget budget(c.limits);
        for (int i = 0; i < c.callsAllowed; ++i)
            ASSERT_TRUE(budget.spend(c.bytesPerCall, c.operationsPerCall)) << i;
        EXPECT_FALSE(budget.spend(c.bytesPerCall, c.operationsPerCall));
        EXPECT_TRUE(budget.spent());
        // Spent stays spent.
        EXPECT_FALSE(budget.spend(0, 0));
    }

    // Within its time a budget is not spent; past it, it is. How soon the first look comes after the start is the
    // machine's affair, so only a time far off is looked at before it passes.
    ReadBudget early({ 1 << 20, 1 << 30, std::chrono::hours(1) });
    EXPECT_FALSE(early.spent());
    EXPECT_TRUE(early.spend());
    ReadBudget late({ 1 << 20, 1 << 30, std::chrono::milliseconds(20) });
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_TRUE(late.spent());
    EXPECT_FALSE(late.spend());

    ReadBudget lifted({ 1, 1, std::chrono::milliseconds(0) });
    lifted.lift();
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(lifted.spend(1 << 20, 100));
    EXPECT_FALSE(lifted.spent());
}

class ReadBoundsTest : public Test::TempDirTest
{
};

// LibRaw's identification reads through the budgeted stream: a sound RAW file opens within the normal budget,
// and once the budget is spent the identification fails with LibRaw's own error instead of reading on.
TEST_F(ReadBoundsTest, RawIdentificationFailsOnceItsBudgetIsSpent)
{
    const QString dng = path(u"small.dng"_s);
    ASSERT_TRUE(Fixtures::writeImage(dng, 64, 48, {}, "TIFF"));
    ASSERT_TRUE(Fixtures::exiftool({ u"-DNGVersion=1.4.0.0"_s, u"-PhotometricInterpretation#=34892"_s, dng }));
    const QByteArray name = QFile::encodeName(dng);

    ReadBudget normal;
    BudgetedRawStream sound(name.constData(), normal);
    LibRaw opened;
    ASSERT_EQ(opened.open_datastream(&sound), LIBRAW_SUCCESS);
    EXPECT_FALSE(normal.spent());

    for (const ReadBudget::Limits limits : { ReadBudget::Limits { 20, 1 << 30, std::chrono::seconds(60) },
             ReadBudget::Limits { 1 << 20, 16, std::chrono::seconds(60) } }) {
        SCOPED_TRACE(limits.operations);
        ReadBudget small(limits);
        BudgetedRawStream stream(name.constData(), small);
        LibRaw refused;
        EXPECT_EQ(refused.open_datastream(&stream), LIBRAW_IO_ERROR);
        EXPECT_TRUE(small.spent());
    }

    // Past the identification, a lifted budget lets the whole file be read.
    ReadBudget developing({ 40, 1 << 30, std::chrono::seconds(60) });
    developing.lift();
    BudgetedRawStream whole(name.constData(), developing);
    LibRaw unpacked;
    ASSERT_EQ(unpacked.open_datastream(&whole), LIBRAW_SUCCESS);
    EXPECT_EQ(unpacked.unpack(), LIBRAW_SUCCESS);
}

// What a decoder got: reading on past the end is a bit reader's look-ahead at the end of a file, seeking there
// and reading is looking for data the file does not hold.
TEST_F(ReadBoundsTest, RawStreamTellsReadingOnPastTheEndFromSeekingThere)
{
    const QByteArray name = QFile::encodeName(writeFile(u"ten.bin"_s, "0123456789"));
    ReadBudget budget;
    budget.lift();
    BudgetedRawStream stream(name.constData(), budget);
    char buffer[16] = {};

    stream.startTally();
    EXPECT_EQ(stream.read(buffer, 1, 8), 8);
    EXPECT_EQ(stream.get_char(), '8');
    EXPECT_EQ(stream.read(buffer, 2, 4), 0); // one byte left: no whole item
    EXPECT_EQ(stream.get_char(), EOF);
    EXPECT_EQ(stream.tally().bytes, 9);
    EXPECT_TRUE(stream.tally().ranPastEnd);
    EXPECT_FALSE(stream.tally().soughtPastEnd);

    // Seeking within the file and reading is what every decoder does.
    stream.startTally();
    stream.seek(2, SEEK_SET);
    EXPECT_EQ(stream.read(buffer, 1, 16), 8);
    EXPECT_EQ(stream.tally().bytes, 8);
    EXPECT_FALSE(stream.tally().ranPastEnd);
    EXPECT_FALSE(stream.tally().soughtPastEnd);

    const struct {
        const char *name;
        INT64 offset;
        bool byCharacter;
    } beyond[] = { { "at the end, a character", 10, true }, { "past the end, a block", 4096, false } };
    for (const auto &at : beyond) {
        SCOPED_TRACE(at.name);
        stream.startTally();
        stream.seek(at.offset, SEEK_SET);
        if (at.byCharacter)
            EXPECT_EQ(stream.get_char(), EOF);
        else
            EXPECT_EQ(stream.read(buffer, 1, 16), 0);
        EXPECT_TRUE(stream.tally().soughtPastEnd);
        EXPECT_EQ(stream.tally().bytes, 0);
    }
}

// A 2 GiB file with nothing in it, and one that starts like its format and then holds nothing, under every
// supported extension: each is read in a few megabytes rather than whole, and without holding the file in memory,
// and the empty one ends as an asset with an issue. The files are holes, so they use no disk.
TEST_F(ReadBoundsTest, LargeSparseFileUnderEveryExtensionIsReadQuickly)
{
    const std::map<QString, QByteArray> heads = formatHeads();
    for (const auto &[extension, head] : heads) {
        ASSERT_TRUE(detectMediaKind(u"a."_s + extension).has_value()) << extension.toStdString();
        for (const bool withHead : { false, true }) {
            const QString file = path((withHead ? u"head."_s : u"zeros."_s) + extension);
            SCOPED_TRACE(file.toStdString());
            ASSERT_TRUE(writeSparse(file, withHead ? head : QByteArray(), kSparseSize));
            std::optional<Asset> asset;
            std::optional<qint64> extra;
            const qint64 bytesRead
                = bytesReadBy([&] { extra = extraPeakMiB([&] { asset = MediaReader::read(file); }); });
            ASSERT_GE(bytesRead, 0) << kNoReadCount;
            EXPECT_LT(bytesRead, kMostRead);
            if (extra) {
                EXPECT_LT(*extra, 256);
            }
            ASSERT_TRUE(asset.has_value());
            EXPECT_EQ(asset->size, kSparseSize);
            if (!withHead) {
                EXPECT_TRUE(asset->issue.has_value());
            }
            QFile::remove(file);
        }
    }
}

// An ISO media box that claims most of a sparse file: libheif would keep the whole box in memory, so such a file
// is refused before any reader takes it in.
TEST_F(ReadBoundsTest, BoxClaimingMostOfTheFileIsRefusedBeforeItIsRead)
{
    QByteArray huge(4, '\0');
    qToBigEndian<quint32>(0x7ff00000u, huge.data());
    const std::pair<QString, QByteArray> cases[] {
        { u"meta.heic"_s, box("ftyp", QByteArray("heic\0\0\0\0mif1heic", 16)) + huge + "meta" },
        { u"moov.cr3"_s,
            box("ftyp",
                QByteArray("crx \0\0\0\x01"
                           "crx isom",
                    16))
                + huge + "moov" },
        { u"moov.mov"_s, box("ftyp", QByteArray("qt  \0\0\0\0qt  ", 12)) + huge + "moov" },
    };
    for (const auto &[name, head] : cases) {
        const QString file = path(name);
        SCOPED_TRACE(file.toStdString());
        ASSERT_TRUE(writeSparse(file, head, kSparseSize));
        std::optional<Asset> asset;
        std::optional<qint64> extra;
        const qint64 bytesRead = bytesReadBy([&] { extra = extraPeakMiB([&] { asset = MediaReader::read(file); }); });
        ASSERT_GE(bytesRead, 0) << kNoReadCount;
        EXPECT_LT(bytesRead, kMostRead);
        if (extra) {
            EXPECT_LT(*extra, 256);
        }
        ASSERT_TRUE(asset.has_value());
        EXPECT_TRUE(asset->issue.has_value());
    }
}

// A large document is parsed from the file only when it ends with its cross-reference and has no unwritten
// stretch; a real one of that size still gives its title.
TEST_F(ReadBoundsTest, LargePdfIsReadOnlyWhenItsStructureIsWhole)
{
    const QByteArray small = Fixtures::pdf({ { "Title", "(Atlas)" } });
    const qsizetype trailer = small.indexOf("\nxref\n") + 1;
    ASSERT_GT(trailer, 1);
    const QByteArray objects = small.left(trailer);
    const QByteArray tail = small.mid(trailer);
    const auto shiftedTail = [&](qint64 by) {
        QByteArray shifted = tail;
        const qsizetype at = shifted.lastIndexOf("startxref\n") + 10;
        const qint64 offset = shifted.mid(at, shifted.indexOf('\n', at) - at).toLongLong();
        shifted.replace(at, shifted.indexOf('\n', at) - at, QByteArray::number(offset + by));
        return shifted;
    };

    // Objects, a 20 MiB stream object that the cross-reference does not list, and the table at the end.
    QByteArray filler = "99 0 obj\n<< /Length " + QByteArray::number(20 * kMiB) + " >>\nstream\n";
    filler += QByteArray(20 * kMiB, 'x') + "\nendstream\nendobj\n";
    const QString real = writeFile(u"real.pdf"_s, objects + filler + shiftedTail(filler.size()));
    const Asset read = *MediaReader::read(real);
    EXPECT_EQ(read.issue, std::nullopt);
    EXPECT_EQ(read.metadata.value(u"title"_s), u"Atlas"_s);

    const QString holed = path(u"holed.pdf"_s);
    {
        QFile file(holed);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(objects);
        ASSERT_TRUE(file.resize(64 * kMiB));
        ASSERT_TRUE(file.seek(64 * kMiB));
        file.write(shiftedTail(64 * kMiB - objects.size()));
    }
    const QString truncated = path(u"truncated.pdf"_s);
    ASSERT_TRUE(writeSparse(truncated, objects, 64 * kMiB));
    const QString notPdf = path(u"renamed.pdf"_s);
    ASSERT_TRUE(writeSparse(notPdf, "\x89PNG\r\n\x1a\n", 64 * kMiB));
    for (const QString &file : { holed, truncated, notPdf }) {
        SCOPED_TRACE(file.toStdString());
        std::optional<Asset> asset;
        const qint64 bytesRead = bytesReadBy([&] { asset = MediaReader::read(file); });
        ASSERT_GE(bytesRead, 0) << kNoReadCount;
        // Its first and last kilobyte, and the table's first bytes.
        EXPECT_LT(bytesRead, kMiB);
        ASSERT_TRUE(asset.has_value());
        EXPECT_EQ(asset->issue, u"PDF元数据不可读"_s);
    }
}

} // namespace
} // namespace Talvex
