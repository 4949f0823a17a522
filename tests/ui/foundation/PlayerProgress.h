#pragma once

// Waiting on a video surface's player for as long as it gets on.

#include <tuple>

#include <QElapsedTimer>
#include <QMediaPlayer>
#include <QTest>

#include "foundation/VideoSurface.h"

namespace Talvex::Test
{

// Runs the event loop until `done` holds, for as long as the surface's player gets on: each change of its status,
// its state or its time counts, and so does a new player (the surface gives the file again after a break), and a
// minute without any is a player that has stopped for good.
template <typename Done> inline bool waitWhileProgressing(VideoSurface &surface, Done done)
{
    const auto look = [&] {
        QMediaPlayer *player = surface.player();
        return std::tuple(player, player->mediaStatus(), player->playbackState(), player->position());
    };
    auto seen = look();
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    while (!done()) {
        if (sinceProgress.hasExpired(60000))
            return false;
        QTest::qWait(20);
        const auto now = look();
        if (now != seen) {
            seen = now;
            sinceProgress.restart();
        }
    }
    return true;
}

} // namespace Talvex::Test
