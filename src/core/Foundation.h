#pragma once

#include <array>

#include <QByteArrayView>
#include <QCollator>
#include <QException>
#include <QString>
#include <QStringList>
#include <QStringView>

// The bottom layer of the core: the one error type, new identifiers, text and path helpers worked out without the disk,
// and the one answer to what a file name's extension and base name are. Every other file of the core may include this
// one; it includes nothing else of the project.
namespace Talvex
{

/// The one error type of the core: a ready-to-show message, nothing else.
class TalvexError : public QException
{
public:
    explicit TalvexError(QString message);

    const QString &message() const noexcept { return m_message; }
    /// The message as UTF-8, for std::exception users.
    const char *what() const noexcept override { return m_utf8.constData(); }

    void raise() const override { throw *this; }
    TalvexError *clone() const override { return new TalvexError(*this); }

    /// An error of the C library for a path: the system's own text, then the path.
    static TalvexError fromErrno(int error, const QString &path);
    /// The C library's error number this error was made from (`fromErrno`); 0 for any other.
    int systemError() const noexcept { return m_systemError; }
    /// The ready-to-show text of any exception: the message of a TalvexError, else what() read as UTF-8.
    static QString describe(const std::exception &error);

private:
    QString m_message;
    QByteArray m_utf8;
    int m_systemError = 0;
};

/// A new random identifier in the canonical upper-case 8-4-4-4-12 form.
QString newIdentifier();

/// Named places where the crash tests stop the process, to restart on what the disk holds at that moment. A point
/// calls the C function `talvexFaultPoint(name, subject)` only when the executable defines it: the application
/// does not, so there a point is a test of a null address and nothing can make it do more.
namespace FaultPoint
{
/// The point `name`, reached for `subject` (a file name, empty when the point has none).
void reach(const char *name, QStringView subject = {});
} // namespace FaultPoint

namespace Text
{
/// Canonical composition (NFC).
QString nfc(const QString &text);
/// Equality under canonical composition.
bool equal(const QString &a, const QString &b);
/// Plain order: Unicode scalars of the NFC forms, compared one by one.
bool plainLess(const QString &a, const QString &b);
/// Plain order of the texts as they are (code points, no normalisation).
bool codePointLess(const QString &a, const QString &b);
/// The localized standard order used for titles and file names (case ignored, digit runs by value).
int localizedStandardCompare(const QString &a, const QString &b);
/// The key of a text in that same order: two keys compare as `localizedStandardCompare` compares their texts, so a
/// long list can be sorted by keys worked out once per text.
QCollatorSortKey localizedStandardSortKey(const QString &text);
/// Whether the text holds an unpaired surrogate and so cannot be written as UTF-8.
bool isValidUnicode(const QString &text);
/// The text of UTF-8 bytes with every character they hold. Unlike QString::fromUtf8, which takes EF BB BF at the
/// start for a byte-order mark and drops it, a U+FEFF that begins the text stays its first character, so a text
/// read back is the text written. Ill-formed sequences become U+FFFD, as there.
QString fromUtf8(QByteArrayView bytes);
} // namespace Text

/// Path texts, worked out without consulting the disk.
namespace Path
{
/// Absolute (relative to the working folder), with repeated slashes and "." removed and ".." taking the
/// component before it (never climbing above the root).
QString standardized(const QString &path);
/// The folder part of a standardized path; "/" for an entry at the root.
QString parent(const QString &path);
/// The last component.
QString fileName(const QString &path);
/// The name inside the folder.
QString join(const QString &folder, const QString &name);
} // namespace Path

/// The parts of a file name, the same for every component. A name's extension is the text after the last full
/// stop of its last component, provided that stop is neither the first nor the last character of the name:
/// "a.tar.gz" has the extension "gz" and the base name "a.tar", while ".jpg", "noext" and "a." have none, and their
/// base name is the whole name.
namespace FileName
{
/// The extension as it is written (letter case kept); empty when the last component has none.
QString extension(const QString &path);
/// The extension in lower case, the form the sets below hold.
QString lowerExtension(const QString &path);
/// The last component without the full stop that starts its extension and the extension; the whole component when
/// it has none.
QString baseName(const QString &path);
/// A single name, such as a proposed file name, without the full stop that starts its extension and the extension;
/// the whole name when it has none. Unlike `baseName` it does not take a slash for a folder: in a proposed name a
/// slash is one more character (which the file-name rules refuse).
QString nameWithoutExtension(const QString &name);

/// Camera RAW formats, DNG among them: LibRaw reads them, and they pair with a JPEG of the same base name.
inline constexpr std::array<QStringView, 11> raw { u"arw", u"cr2", u"cr3", u"nef", u"nrw", u"raf", u"orf", u"rw2",
    u"pef", u"srw", u"dng" };
/// Files that carry a photo's edits and rating beside it.
inline constexpr std::array<QStringView, 2> sidecar { u"xmp", u"acr" };
inline constexpr std::array<QStringView, 2> jpeg { u"jpg", u"jpeg" };
inline constexpr std::array<QStringView, 2> heif { u"heic", u"heif" };

/// Whether the extension (any letter case) is one of the set's.
template <size_t N> bool isIn(const std::array<QStringView, N> &set, QStringView extension)
{
    const QString lower = extension.toString().toLower();
    for (const QStringView entry : set)
        if (lower == entry)
            return true;
    return false;
}
inline bool isRawExtension(QStringView extension) { return isIn(raw, extension); }
inline bool isSidecarExtension(QStringView extension) { return isIn(sidecar, extension); }
inline bool isJpegExtension(QStringView extension) { return isIn(jpeg, extension); }
inline bool isHeifExtension(QStringView extension) { return isIn(heif, extension); }
} // namespace FileName

namespace NamingEngine
{
/// NFC, then the locale-independent lower-case mapping: names clash when these are equal.
QString canonical(const QString &name);
/// The problems of a file name as ready-to-show messages, in rule order; empty when the name is acceptable.
QStringList validateName(const QString &name);
} // namespace NamingEngine

} // namespace Talvex
