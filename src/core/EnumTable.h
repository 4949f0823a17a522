#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>

#include <QLatin1String>
#include <QString>
#include <QStringView>

namespace Talvex
{
/// The case whose raw value is exactly `raw` (case-sensitive); nullopt for anything else.
template <typename E> std::optional<E> fromRaw(QStringView raw);
/// Every case in declaration order.
template <typename E> std::span<const E> allCases();
} // namespace Talvex

// The one table behind every enumeration: each case with its raw value, its title and, for some, a second
// text (a symbol name or a source label). Tables list the cases in declaration order and are indexed by the
// enumerator's value; `inDeclarationOrder` lets each table prove that at compile time.
namespace Talvex::EnumTable
{

template <typename E> struct Case {
    E value;
    const char *raw;
    const char16_t *title;
    const char16_t *extra = u"";
};

template <typename E, std::size_t N> constexpr bool inDeclarationOrder(const std::array<Case<E>, N> &table)
{
    for (std::size_t i = 0; i < N; ++i)
        if (static_cast<std::size_t>(table[i].value) != i)
            return false;
    return true;
}

template <typename E, std::size_t N> const Case<E> &at(const std::array<Case<E>, N> &table, E value)
{
    return table[static_cast<std::size_t>(value)];
}

template <typename E, std::size_t N> QString rawValue(const std::array<Case<E>, N> &table, E value)
{
    return QString::fromLatin1(at(table, value).raw);
}

template <typename E, std::size_t N> QString title(const std::array<Case<E>, N> &table, E value)
{
    return QString::fromUtf16(at(table, value).title);
}

/// The case whose raw value is exactly `raw` (case-sensitive); nullopt for anything else.
template <typename E, std::size_t N> std::optional<E> find(const std::array<Case<E>, N> &table, QStringView raw)
{
    for (const Case<E> &entry : table)
        if (raw == QLatin1String(entry.raw))
            return entry.value;
    return std::nullopt;
}

/// The cases alone, in declaration order.
template <typename E, std::size_t N> constexpr std::array<E, N> values(const std::array<Case<E>, N> &table)
{
    std::array<E, N> result {};
    for (std::size_t i = 0; i < N; ++i)
        result[i] = table[i].value;
    return result;
}

} // namespace Talvex::EnumTable
