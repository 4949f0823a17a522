#pragma once

#include <array>
#include <optional>
#include <utility>

#include <QString>
#include <QVariantMap>
#include <QtEndian>

#include <libraw/libraw.h>

#include "MediaReaderCommon.h"
#include "ReadBudget.h"

// What the RAW decoder reads of a RAW file without developing it: its developed size, and the EXIF fields of a
// file the metadata library cannot read.
namespace Talvex::MediaReader::Internal
{

// The EXIF fields a photo's metadata is made of, caught as the RAW decoder's parser meets them: for a RAW file the
// metadata library cannot read (Canon's CR3 container), the decoder is the only reader that knows the file. Each
// value is read from the decoder's own stream, so it is charged to the same budget. The first value of a field
// wins, as the main image's IFDs come first.
class RawExifFields
{
public:
    static void collect(void *context, int tag, int type, int count, unsigned int order, void *stream, INT64)
    {
        auto *fields = static_cast<RawExifFields *>(context);
        fields->take(tag, type, count, order == 0x4d4d, *static_cast<LibRaw_abstract_datastream *>(stream));
    }

    QVariantMap exif;
    QVariantMap tiff;

private:
    // The decoder passes the tags of the first TIFF IFD with the IFD's number plus one in bits 20 and up, and those
    // of the EXIF IFD as they are.
    static constexpr int kFirstIfd = 1 << 20;
    static constexpr int kAscii = 2;
    static constexpr int kShort = 3;
    static constexpr int kLong = 4;
    // Longer than any camera, lens or date text; a count beyond it is a damaged entry, not a field.
    static constexpr int kLongestText = 1024;
    static constexpr int kMostValues = 16;

    // The fields the metadata library is asked for, by their tags.
    struct Field {
        int tag;
        bool tiff;
        const char16_t *name;
        bool numbers;
    };
    static constexpr Field kFields[] = {
        { kFirstIfd | 0x0110, true, u"Model", false },
        { 0xa434, false, u"LensModel", false },
        { 0x9003, false, u"DateTimeOriginal", false },
        { 0x9291, false, u"SubsecTimeOriginal", false },
        { 0x8827, false, u"ISOSpeedRatings", true },
    };

    void take(int tag, int type, int count, bool bigEndian, LibRaw_abstract_datastream &stream)
    {
        for (const Field &field : kFields) {
            if (field.tag != tag)
                continue;
            QVariantMap &target = field.tiff ? tiff : exif;
            const QString name = QString::fromUtf16(field.name);
            if (field.numbers)
                takeNumbers(target, name, type, count, bigEndian, stream);
            else
                takeText(target, name, type, count, stream);
        }
    }

    static void takeText(
        QVariantMap &target, const QString &name, int type, int count, LibRaw_abstract_datastream &stream)
    {
        if (target.contains(name) || type != kAscii || count <= 0 || count > kLongestText)
            return;
        std::string bytes(size_t(count), '\0');
        if (stream.read(bytes.data(), 1, size_t(count)) != count)
            return;
        target.insert(name, textOfBytes(bytes));
    }

    static void takeNumbers(QVariantMap &target, const QString &name, int type, int count, bool bigEndian,
        LibRaw_abstract_datastream &stream)
    {
        const int width = type == kShort ? 2 : type == kLong ? 4 : 0;
        if (target.contains(name) || width == 0 || count <= 0 || count > kMostValues)
            return;
        std::array<uchar, kMostValues * 4> bytes {};
        if (stream.read(bytes.data(), size_t(width), size_t(count)) != count)
            return;
        QVariantList values;
        for (int i = 0; i < count; ++i) {
            const uchar *value = bytes.data() + i * width;
            if (width == 2)
                values.append(qint64(bigEndian ? qFromBigEndian<quint16>(value) : qFromLittleEndian<quint16>(value)));
            else
                values.append(qint64(bigEndian ? qFromBigEndian<quint32>(value) : qFromLittleEndian<quint32>(value)));
        }
        target.insert(name, values);
    }
};

// What the RAW decoder reads of a RAW file's properties.
struct RawProperties {
    /// The pixel size as the decoder develops it (the first IFD of many RAW formats is a preview), before the
    /// orientation is applied, like every other photo's size; nullopt when the decoder knows the file but not its
    /// size.
    std::optional<std::pair<qint64, qint64>> size;
    /// The EXIF fields, when they were asked for.
    RawExifFields fields;
};

// Nullopt when the decoder does not know the file. The fields are collected only when `withFields` is set: where
// the metadata library read the file, its answer stands.
std::optional<RawProperties> rawProperties(const QString &path, ReadBudget &budget, bool withFields);

} // namespace Talvex::MediaReader::Internal
