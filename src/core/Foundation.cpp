#include "Foundation.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <QCollator>
#include <QDir>
#include <QLocale>
#include <QStringDecoder>
#include <QUuid>

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

TalvexError::TalvexError(QString message)
    : m_message(std::move(message))
    , m_utf8(m_message.toUtf8())
{
}

TalvexError TalvexError::fromErrno(int error, const QString &path)
{
    TalvexError made(QString::fromLocal8Bit(std::strerror(error)) + QStringLiteral("：") + path);
    made.m_systemError = error;
    return made;
}

QString TalvexError::describe(const std::exception &error)
{
    if (const auto *own = dynamic_cast<const TalvexError *>(&error))
        return own->message();
    return QString::fromUtf8(error.what());
}

QString newIdentifier() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

} // namespace Talvex

// Weak: unresolved (null) in every program that does not define it, which is every program but the crash tests'.
extern "C" __attribute__((weak)) void talvexFaultPoint(const char *name, const char *subject);

namespace Talvex
{

void FaultPoint::reach(const char *name, QStringView subject)
{
    if (talvexFaultPoint != nullptr)
        talvexFaultPoint(name, subject.toUtf8().constData());
}

// ---- Text ------------------------------------------------------------------------------------------

namespace Text
{

QString nfc(const QString &text) { return text.normalized(QString::NormalizationForm_C); }

bool equal(const QString &a, const QString &b) { return a == b || nfc(a) == nfc(b); }

namespace
{
// UTF-16 units ordered as the code points they encode: surrogates move above U+E000..U+FFFF.
char16_t codePointOrderKey(char16_t unit)
{
    if (unit >= 0xD800)
        return unit >= 0xE000 ? char16_t(unit - 0x800) : char16_t(unit + 0x2000);
    return unit;
}
} // namespace

bool codePointLess(const QString &a, const QString &b)
{
    const qsizetype common = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < common; ++i) {
        const char16_t left = a.at(i).unicode();
        const char16_t right = b.at(i).unicode();
        if (left != right)
            return codePointOrderKey(left) < codePointOrderKey(right);
    }
    return a.size() < b.size();
}

bool plainLess(const QString &a, const QString &b) { return codePointLess(nfc(a), nfc(b)); }

namespace
{

const QCollator &standardCollator()
{
    // QCollator is not safe to share between threads; grouping and screening call this from workers.
    thread_local const QCollator collator = [] {
        // The C locale compares plainly, ignoring numeric mode; the interface is Chinese, so its order stands in.
        const QLocale system;
        QCollator made(system.language() == QLocale::C ? QLocale(QLocale::Chinese, QLocale::China) : system);
        made.setNumericMode(true);
        made.setCaseSensitivity(Qt::CaseInsensitive);
        return made;
    }();
    return collator;
}

} // namespace

int localizedStandardCompare(const QString &a, const QString &b) { return standardCollator().compare(a, b); }

QCollatorSortKey localizedStandardSortKey(const QString &text) { return standardCollator().sortKey(text); }

bool isValidUnicode(const QString &text)
{
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar unit = text.at(i);
        if (!unit.isSurrogate())
            continue;
        if (unit.isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        return false;
    }
    return true;
}

QString fromUtf8(QByteArrayView bytes)
{
    if (!bytes.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(bytes);
    // Only a decoder told so converts a U+FEFF at the start instead of dropping it.
    QStringDecoder decoder(
        QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

} // namespace Text

// ---- Paths and file names ---------------------------------------------------------------------------

namespace Path
{

QString standardized(const QString &path)
{
    const QString absolute = path.startsWith(u'/') ? path : join(QDir::currentPath(), path);
    QStringList kept;
    for (const QString &component : absolute.split(u'/', Qt::SkipEmptyParts)) {
        if (component == u"."_s)
            continue;
        if (component == u".."_s) {
            if (!kept.isEmpty())
                kept.removeLast();
            continue;
        }
        kept.append(component);
    }
    return u'/' + kept.join(u'/');
}

QString parent(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash <= 0 ? u"/"_s : path.left(slash);
}

QString fileName(const QString &path) { return path.mid(path.lastIndexOf(u'/') + 1); }

QString join(const QString &folder, const QString &name)
{
    return folder.endsWith(u'/') ? QString(folder + name) : QString(folder + u'/' + name);
}

} // namespace Path

namespace FileName
{

namespace
{
QStringView lastComponent(QStringView path) { return path.mid(path.lastIndexOf(u'/') + 1); }

// Where the full stop that starts the name's extension stands; -1 when the name has none.
qsizetype extensionStop(QStringView name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 && dot < name.size() - 1 ? dot : -1;
}
} // namespace

QString extension(const QString &path)
{
    const QStringView name = lastComponent(path);
    const qsizetype dot = extensionStop(name);
    return dot < 0 ? QString() : name.mid(dot + 1).toString();
}

QString lowerExtension(const QString &path) { return extension(path).toLower(); }

QString baseName(const QString &path) { return nameWithoutExtension(lastComponent(path).toString()); }

QString nameWithoutExtension(const QString &name)
{
    const qsizetype dot = extensionStop(name);
    return dot < 0 ? name : name.left(dot);
}

} // namespace FileName

// ---- File-name rules -------------------------------------------------------------------------------

namespace NamingEngine
{

namespace
{

bool isForbiddenCharacter(char32_t scalar)
{
    // ASCII holds controls (0-31 and 127) but no format characters; it is most of every name.
    if (scalar < 0x80 && scalar >= 0x20 && scalar != 0x7F)
        return std::u32string_view(U"<>:\"/\\|?*").find(scalar) != std::u32string_view::npos;
    switch (QChar::category(scalar)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
        return true;
    default:
        break;
    }
    return std::u32string_view(U"<>:\"/\\|?*").find(scalar) != std::u32string_view::npos;
}

bool isReservedDeviceName(const QString &name)
{
    const qsizetype dot = name.indexOf(u'.');
    // Every reserved name is three or four units long; upper-casing never changes the length of those.
    const qsizetype stemLength = dot < 0 ? name.size() : dot;
    if (stemLength != 3 && stemLength != 4)
        return false;
    const QString stem = (dot < 0 ? name : name.left(dot)).toUpper();
    if (stem == u"CON"_s || stem == u"PRN"_s || stem == u"AUX"_s || stem == u"NUL"_s)
        return true;
    return stem.size() == 4 && (stem.startsWith(u"COM"_s) || stem.startsWith(u"LPT"_s)) && stem.at(3) >= u'1'
        && stem.at(3) <= u'9';
}

} // namespace

QString canonical(const QString &name) { return Text::nfc(name).toLower(); }

QStringList validateName(const QString &name)
{
    QStringList problems;
    if (name.isEmpty() || name == u"."_s || name == u".."_s)
        problems.append(u"文件名为空或无效"_s);
    // Read in place: a lone surrogate is neither a control nor a format character, whether read as itself or
    // as the replacement character.
    bool forbidden = false;
    for (qsizetype i = 0; i < name.size() && !forbidden; ++i) {
        char32_t scalar = name.at(i).unicode();
        if (name.at(i).isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate()) {
            scalar = QChar::surrogateToUcs4(name.at(i), name.at(i + 1));
            ++i;
        }
        forbidden = isForbiddenCharacter(scalar);
    }
    if (forbidden)
        problems.append(u"含跨平台非法字符"_s);
    if (name.endsWith(u' ') || name.endsWith(u'.'))
        problems.append(u"文件名不能以空格或点结尾"_s);
    if (isReservedDeviceName(name))
        problems.append(u"Windows保留名称"_s);
    // No UTF-16 unit takes more than three bytes in UTF-8, so a name of 80 units or fewer is always short enough.
    if (name.size() > 80 && name.toUtf8().size() > 240)
        problems.append(u"文件名超过240字节安全上限"_s);
    return problems;
}

} // namespace NamingEngine

} // namespace Talvex
