#include "RawSize.h"

#include <memory>

#include <libraw/libraw.h>

#include "TestSupport.h"

namespace Talvex
{
namespace
{

// What LibRaw's identification finds in a file, staged on a real LibRaw so that its own size adjustment runs on it:
// no SuperCCD RAF can be made at test time.
struct Identified {
    const char *name;
    ushort width;
    ushort height;
    unsigned fujiWidth;
    double pixelAspect;
    int flip;
    qint64 developedWidth;
    qint64 developedHeight;
};

libraw_image_sizes_t adjustedSizes(const Identified &identified)
{
    const auto raw = std::make_unique<LibRaw>();
    libraw_image_sizes_t &sizes = raw->imgdata.rawdata.sizes;
    sizes.raw_width = identified.width;
    sizes.raw_height = identified.height;
    sizes.width = identified.width;
    sizes.height = identified.height;
    sizes.pixel_aspect = identified.pixelAspect;
    sizes.flip = identified.flip;
    raw->imgdata.rawdata.ioparams.fuji_width = identified.fujiWidth;
    raw->imgdata.progress_flags
        = LIBRAW_PROGRESS_START | LIBRAW_PROGRESS_OPEN | LIBRAW_PROGRESS_IDENTIFY | LIBRAW_PROGRESS_SIZE_ADJUST;
    EXPECT_EQ(raw->adjust_sizes_info_only(), LIBRAW_SUCCESS);
    return raw->imgdata.sizes;
}

TEST(RawSizeTest, DevelopedSizeAfterTheDecodersRotationAndAspectCorrection)
{
    const Identified cases[] = {
        { "ordinary sensor", 6000, 4000, 0, 1.0, 0, 6000, 4000 },
        { "ordinary sensor, turned right", 6000, 4000, 0, 1.0, 6, 6000, 4000 },
        { "ordinary sensor, turned left", 6000, 4000, 0, 1.0, 5, 6000, 4000 },
        { "ordinary sensor, upside down", 6000, 4000, 0, 1.0, 3, 6000, 4000 },
        // A FinePix S-series RAF: the sensor's diagonal grid is 3584 x 3583; the camera's JPEG is 3030 x 2036.
        { "SuperCCD", 3584, 3583, 2144, 1.0, 0, 3030, 2036 },
        { "SuperCCD, turned right", 3584, 3583, 2144, 1.0, 6, 3030, 2036 },
        { "pixels twice as wide as tall", 2000, 1000, 0, 2.0, 0, 4000, 1000 },
        { "pixels twice as tall as wide", 4028, 1324, 0, 0.5, 0, 4028, 2648 },
        { "pixels twice as tall as wide, turned right", 4028, 1324, 0, 0.5, 6, 4028, 2648 },
        { "aspect within rounding of square", 3000, 2000, 0, 1.004, 0, 3000, 2000 },
    };
    for (const Identified &identified : cases) {
        SCOPED_TRACE(identified.name);
        const libraw_image_sizes_t sizes = adjustedSizes(identified);
        // The sensor's grid stays in width and height; the developed image is something else for these.
        EXPECT_EQ(sizes.width, identified.width);
        EXPECT_EQ(sizes.height, identified.height);
        const auto developed = RawSize::developed(sizes);
        ASSERT_TRUE(developed.has_value());
        EXPECT_EQ(developed->first, identified.developedWidth);
        EXPECT_EQ(developed->second, identified.developedHeight);
    }
}

TEST(RawSizeTest, NoSizeWhenTheDecoderHasNone)
{
    libraw_image_sizes_t sizes {};
    EXPECT_EQ(RawSize::developed(sizes), std::nullopt);
    sizes.iwidth = 100;
    EXPECT_EQ(RawSize::developed(sizes), std::nullopt);
}

} // namespace
} // namespace Talvex
