// The project store's payload: its forms encoded, kept and laid out, so that a save encodes only what changed.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include <QHash>

#include "JsonCodec.h"
#include "PayloadReader.h"
#include "ProjectStore.h"
#include "ProjectStoreInternal.h"

namespace Talvex
{

using namespace StoreInternal;

namespace
{

// Encodes each asset into its place. Many are spread over a few threads of their own: a save with nothing
// encoded before, or the preparation of a large project, would otherwise spend most of its time here. Each
// thread goes through its share in order and the first share that failed gives the failure, so it is the one a
// single pass would have met first. Stops early, leaving the rest unencoded, once `stop` turns true.
void encodeAll(std::span<const std::pair<const Asset *, QByteArray *>> work, const std::atomic<bool> *stop = nullptr)
{
    constexpr std::size_t kSpreadFrom = 256;
    constexpr std::size_t kMostThreads = 4;
    const std::size_t threads
        = work.size() < kSpreadFrom ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostThreads);
    std::vector<std::exception_ptr> failures(threads);
    const auto share = [&work, &failures, stop, threads](std::size_t part) {
        const std::size_t end = work.size() * (part + 1) / threads;
        try {
            for (std::size_t i = work.size() * part / threads; i < end; ++i) {
                if (stop && stop->load(std::memory_order_relaxed))
                    return;
                *work[i].second = ProjectStore::encodeAsset(*work[i].first);
            }
        } catch (...) {
            failures[part] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t part = 1; part < threads; ++part) {
        try {
            helpers.emplace_back(share, part);
        } catch (const std::system_error &) {
            share(part);
        }
    }
    share(0);
    for (std::thread &helper : helpers)
        helper.join();
    for (const std::exception_ptr &failure : failures)
        if (failure)
            std::rethrow_exception(failure);
}

} // namespace

struct ProjectStore::Prepared {
    PayloadCache cache;
};

QByteArray ProjectStore::encodeAsset(const Asset &asset) { return Json::compact(toJson(asset)); }

void ProjectStore::offerEncoded(const QString &projectID, std::vector<EncodedAsset> assets)
{
    onWorker([&] { offerNow(projectID, std::move(assets)); });
}

void ProjectStore::offerNow(const QString &projectID, std::vector<EncodedAsset> assets)
{
    auto offer = std::make_unique<Offer>();
    offer->projectID = projectID;
    offer->assets = std::move(assets);
    offer->byID.reserve(qsizetype(offer->assets.size()));
    for (std::size_t i = 0; i < offer->assets.size(); ++i)
        offer->byID.insert(offer->assets[i].asset.id, i);
    m_offer = std::move(offer);
}

void ProjectStore::splitFrame(const Project &frameSource, QByteArray &prefix, QByteArray &suffix)
{
    // Keys are sorted and only "archivedAt" (a number) can come before "assets", so the first match is the
    // project's own asset list; a quote inside a text is always escaped and cannot form the pattern.
    static const QByteArray emptyAssets = QByteArrayLiteral("\"assets\":[]");
    const QByteArray frame = Json::compact(toJson(frameSource));
    const qsizetype splice = frame.indexOf(emptyAssets);
    if (splice < 0)
        throw TalvexError(kSaveFailed);
    const qsizetype insertAt = splice + emptyAssets.size() - 1;
    prefix = frame.left(insertAt);
    suffix = frame.mid(insertAt);
}

bool ProjectStore::splitFrameKeepingGroups(const Project &before, const QByteArray &beforePrefix,
    const QByteArray &beforeSuffix, const Project &frameSource, QByteArray &prefix, QByteArray &suffix)
{
    // The photo groups are most of a large project's frame, and most changes to the frame leave them as they
    // were (a selection does): their text is then taken from the frame before instead of being encoded again.
    // Both frames are encoded without groups, which is quick; the one before must give back exactly the text it
    // was split into, else nothing is taken from it. "photoGroups" sorts after "assets", so it lies in the suffix.
    if (!frameSource.photoGroups || frameSource.photoGroups->empty() || before.photoGroups != frameSource.photoGroups)
        return false;
    static const QByteArray noGroups = QByteArrayLiteral("\"photoGroups\":[]");
    const qsizetype keyLength = noGroups.size() - 2;
    QByteArray barePrefix;
    QByteArray bareSuffix;
    splitFrame(withoutAssets(before, false), barePrefix, bareSuffix);
    const qsizetype at = bareSuffix.indexOf(noGroups);
    const qsizetype groupsLength = beforeSuffix.size() - bareSuffix.size() + 2;
    if (at < 0 || barePrefix != beforePrefix || groupsLength < 2
        || QByteArrayView(beforeSuffix).first(at + keyLength) != QByteArrayView(bareSuffix).first(at + keyLength)
        || QByteArrayView(beforeSuffix).sliced(at + keyLength + groupsLength)
            != QByteArrayView(bareSuffix).sliced(at + noGroups.size()))
        return false;
    QByteArray newSuffix;
    splitFrame(withoutAssets(frameSource, false), prefix, newSuffix);
    const qsizetype newAt = newSuffix.indexOf(noGroups);
    if (newAt < 0)
        return false;
    suffix.clear();
    suffix.reserve(newSuffix.size() + groupsLength - 2);
    suffix.append(QByteArrayView(newSuffix).first(newAt + keyLength));
    suffix.append(QByteArrayView(beforeSuffix).sliced(at + keyLength, groupsLength));
    suffix.append(QByteArrayView(newSuffix).sliced(newAt + noGroups.size()));
    return true;
}

void ProjectStore::layOut(PayloadCache &cache, std::span<const QByteArray *const> fresh)
{
    // Made in new storage: the forms kept are read from the present buffer meanwhile.
    qint64 total = cache.prefix.size() + cache.suffix.size();
    for (std::size_t i = 0; i < cache.assets.size(); ++i)
        total += (fresh[i] ? fresh[i]->size() : cache.assets[i].length) + 1;
    QByteArray payload;
    payload.reserve(total + roomAfter(total));
    payload.append(cache.prefix);
    for (std::size_t i = 0; i < cache.assets.size(); ++i) {
        PayloadCache::Entry &entry = cache.assets[i];
        if (i > 0)
            payload.append(',');
        const qsizetype offset = payload.size();
        if (fresh[i]) {
            payload.append(*fresh[i]);
            entry.length = fresh[i]->size();
            entry.formed = true;
        } else {
            payload.append(cache.buffer.constData() + entry.offset, entry.length);
        }
        entry.offset = offset;
    }
    payload.append(cache.suffix);
    cache.buffer = std::move(payload);
    cache.laidOut = true;
}

void ProjectStore::reshape(PayloadCache &cache, std::span<const Replacement> replacements)
{
    // The bytes between two replaced pieces keep their order and move by what the pieces before them grew or
    // shrank; those that move right are moved from the last one back, then those that move left from the first
    // one on, so that nothing is overwritten before it has moved.
    struct Run {
        qsizetype from;
        qsizetype length;
        qsizetype shift;
    };
    QByteArray &payload = cache.buffer;
    const qsizetype oldSize = payload.size();
    std::vector<Run> runs;
    runs.reserve(replacements.size() + 1);
    qsizetype shift = 0;
    qsizetype at = 0;
    for (const Replacement &piece : replacements) {
        runs.push_back({ at, piece.offset - at, shift });
        shift += piece.bytes->size() - piece.length;
        at = piece.offset + piece.length;
    }
    runs.push_back({ at, oldSize - at, shift });
    const qsizetype newSize = oldSize + shift;
    if (newSize > oldSize)
        payload.resize(newSize);
    // A caller still holding the previous payload keeps it: writing detaches the buffer first.
    char *bytes = payload.data();
    for (auto run = runs.rbegin(); run != runs.rend(); ++run)
        if (run->shift > 0 && run->length > 0)
            std::memmove(bytes + run->from + run->shift, bytes + run->from, std::size_t(run->length));
    for (const Run &run : runs)
        if (run.shift < 0 && run.length > 0)
            std::memmove(bytes + run.from + run.shift, bytes + run.from, std::size_t(run.length));
    shift = 0;
    for (const Replacement &piece : replacements) {
        std::memcpy(bytes + piece.offset + shift, piece.bytes->constData(), std::size_t(piece.bytes->size()));
        shift += piece.bytes->size() - piece.length;
    }
    if (newSize < oldSize)
        payload.resize(newSize);
}

std::shared_ptr<ProjectStore::Prepared> ProjectStore::prepare(const Project &project, const std::atomic<bool> &stop)
{
    auto prepared = std::make_shared<Prepared>();
    PayloadCache &cache = prepared->cache;
    cache.projectID = project.id;
    cache.frameSource = withoutAssets(project);
    splitFrame(*cache.frameSource, cache.prefix, cache.suffix);
    std::vector<QByteArray> forms(project.assets.size());
    std::vector<std::pair<const Asset *, QByteArray *>> work;
    work.reserve(project.assets.size());
    for (std::size_t i = 0; i < project.assets.size(); ++i)
        work.emplace_back(&project.assets[i], &forms[i]);
    encodeAll(work, &stop);
    if (stop.load())
        return nullptr;
    cache.assets.reserve(project.assets.size());
    for (const Asset &asset : project.assets)
        cache.assets.push_back({ asset, 0, 0, true });
    std::vector<const QByteArray *> fresh;
    fresh.reserve(forms.size());
    for (const QByteArray &form : forms)
        fresh.push_back(&form);
    layOut(cache, fresh);
    return prepared;
}

std::unique_ptr<ProjectStore::PayloadCache> ProjectStore::storedForms(
    const Project &project, QByteArray payload, const PayloadReader::Forms &forms)
{
    auto cache = std::make_unique<PayloadCache>();
    cache->projectID = project.id;
    cache->assets.reserve(project.assets.size());
    for (std::size_t i = 0; i < project.assets.size(); ++i) {
        const PayloadReader::Forms::Span &span = forms.assets[i];
        cache->assets.push_back({ project.assets[i], span.offset, span.length, span.exact });
    }
    if (forms.frameExact) {
        cache->frameSource = withoutAssets(project);
        cache->prefix = payload.left(forms.listBegin + 1);
        cache->suffix = payload.mid(forms.listEnd - 1);
        cache->laidOut = true;
    }
    cache->buffer = std::move(payload);
    return cache;
}

bool ProjectStore::holdsFormsOf(const QString &projectID) const
{
    // Answered without waiting for the store's thread, which may be making ready for the next save.
    const std::lock_guard lock(m_formsMutex);
    return m_formsOf == projectID;
}

void ProjectStore::keepForms(std::unique_ptr<PayloadCache> cache)
{
    m_payloadCache = std::move(cache);
    const std::lock_guard lock(m_formsMutex);
    m_formsOf = m_payloadCache ? m_payloadCache->projectID : QString();
}

void ProjectStore::adopt(std::shared_ptr<Prepared> prepared)
{
    onWorker([&] {
        if (!prepared || (m_payloadCache && m_payloadCache->projectID == prepared->cache.projectID))
            return;
        keepForms(std::make_unique<PayloadCache>(std::move(prepared->cache)));
    });
}

QByteArray ProjectStore::encodePayload(const Project &project)
{
    return onWorker([&] { return encodeNow(project); });
}

QByteArray ProjectStore::encodeNow(const Project &project)
{
    // Forms offered ahead serve this one save of their project; anything not identical is encoded afresh.
    std::unique_ptr<Offer> offer;
    if (m_offer && m_offer->projectID == project.id)
        offer = std::move(m_offer);

    if (!m_payloadCache || m_payloadCache->projectID != project.id) {
        auto fresh = std::make_unique<PayloadCache>();
        fresh->projectID = project.id;
        keepForms(std::move(fresh));
    }
    PayloadCache &cache = *m_payloadCache;

    // Everything that can throw runs before the cache is touched, so a refused encoding leaves it whole.
    Project frameSource = withoutAssets(project);
    const bool frameChanged = !cache.frameSource || !encodesAlike(*cache.frameSource, frameSource);
    QByteArray prefix = cache.prefix;
    QByteArray suffix = cache.suffix;
    if (frameChanged
        && !(cache.frameSource
            && splitFrameKeepingGroups(*cache.frameSource, cache.prefix, cache.suffix, frameSource, prefix, suffix))) {
        splitFrame(frameSource, prefix, suffix);
        if (frameSource.photoGroups && !frameSource.photoGroups->empty())
            ++m_encodedGroups;
    }

    const std::size_t kept = std::min(cache.assets.size(), project.assets.size());
    std::vector<std::pair<std::size_t, QByteArray>> changed;
    for (std::size_t i = 0; i < kept; ++i)
        if (!cache.assets[i].formed || !identical(cache.assets[i].asset, project.assets[i]))
            changed.emplace_back(i, QByteArray());
    std::vector<QByteArray> added(project.assets.size() - kept);
    std::vector<std::pair<const Asset *, QByteArray *>> toEncode;
    const auto formFor = [&offer, &toEncode](const Asset &asset, QByteArray &form) {
        if (offer) {
            const auto found = offer->byID.constFind(asset.id);
            if (found != offer->byID.cend() && identical(offer->assets[*found].asset, asset)) {
                form = offer->assets[*found].encoded;
                return;
            }
        }
        toEncode.emplace_back(&asset, &form);
    };
    for (auto &[index, form] : changed)
        formFor(project.assets[index], form);
    for (std::size_t i = 0; i < added.size(); ++i)
        formFor(project.assets[kept + i], added[i]);
    encodeAll(toEncode);
    m_encodedAssets += qint64(toEncode.size());

    // From here on the cache changes; should anything fail half way, it is dropped rather than trusted.
    try {
        if (frameChanged)
            cache.frameSource = std::move(frameSource);
        for (const auto &change : changed)
            cache.assets[change.first].asset = project.assets[change.first];

        if (cache.laidOut && project.assets.size() == cache.assets.size()) {
            // As many assets as before: the changed pieces are replaced where they lie.
            std::vector<Replacement> replacements;
            replacements.reserve(changed.size() + 2);
            if (prefix != cache.prefix)
                replacements.push_back({ 0, cache.prefix.size(), &prefix });
            for (const auto &[index, encoded] : changed)
                replacements.push_back({ cache.assets[index].offset, cache.assets[index].length, &encoded });
            if (suffix != cache.suffix)
                replacements.push_back({ cache.buffer.size() - cache.suffix.size(), cache.suffix.size(), &suffix });
            if (!replacements.empty())
                reshape(cache, replacements);
            qsizetype shift = prefix.size() - cache.prefix.size();
            auto next = changed.cbegin();
            for (std::size_t i = 0; i < cache.assets.size(); ++i) {
                PayloadCache::Entry &entry = cache.assets[i];
                entry.offset += shift;
                if (next != changed.cend() && next->first == i) {
                    shift += next->second.size() - entry.length;
                    entry.length = next->second.size();
                    entry.formed = true;
                    ++next;
                }
            }
            cache.prefix = std::move(prefix);
            cache.suffix = std::move(suffix);
            return cache.buffer;
        }

        std::vector<const QByteArray *> fresh(project.assets.size(), nullptr);
        for (const auto &change : changed)
            fresh[change.first] = &change.second;
        cache.assets.resize(kept);
        for (std::size_t i = 0; i < added.size(); ++i) {
            cache.assets.push_back({ project.assets[kept + i], 0, 0, true });
            fresh[kept + i] = &added[i];
        }
        cache.prefix = std::move(prefix);
        cache.suffix = std::move(suffix);
        layOut(cache, fresh);
        return cache.buffer;
    } catch (...) {
        keepForms(nullptr);
        throw;
    }
}

} // namespace Talvex
