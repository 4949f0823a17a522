// Writes pictures of the shared elements, thumbnail cells and the photo canvas, light and dark, into the folder
// named by TALVEX_GRAB_DIR, so a person can look at them. Skips when that is not set.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "MediaFixtures.h"
#include "TestSupport.h"
#include "UiModelFixture.h"
#include "foundation/ImageLoader.h"
#include "foundation/PhotoCanvas.h"
#include "foundation/PhotoSurface.h"
#include "foundation/Theme.h"
#include "foundation/Thumbnails.h"
#include "workbench/FullScreenPhotoView.h"
#include "workbench/WorkbenchView.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

QImage scene(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, height);
    sky.setColorAt(0, QColor(90, 140, 200));
    sky.setColorAt(1, QColor(230, 200, 150));
    painter.fillRect(image.rect(), sky);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(40, 90, 50));
    painter.drawEllipse(QPointF(width * 0.3, height * 1.1), width * 0.5, height * 0.5);
    painter.setPen(QColor(20, 20, 20));
    QFont font;
    font.setPixelSize(height / 16);
    painter.setFont(font);
    painter.drawText(QRectF(0, height * 0.15, width, height * 0.2), Qt::AlignCenter, u"澄拣 · 细节 0123"_s);
    for (int x = 0; x < width; x += 8)
        painter.fillRect(QRectF(x, height * 0.6, 1, height * 0.05), Qt::white);
    return image;
}

TEST(Gallery, WritesGrabsWhenAsked)
{
    const QString folder = qEnvironmentVariable("TALVEX_GRAB_DIR");
    if (folder.isEmpty())
        GTEST_SKIP() << "set TALVEX_GRAB_DIR to write the pictures";
    QDir().mkpath(folder);
    // Only photo.jpg is written here. The other asset paths never exist, so their cells show
    // failure or kind symbols.
    QTemporaryDir media;
    const QString photo = media.filePath(u"photo.jpg"_s);
    ASSERT_TRUE(scene(1200, 800).save(photo));

    for (const AppAppearance appearance : { AppAppearance::Light, AppAppearance::Dark }) {
        Theme::setAppearance(appearance);
        // The appearance's raw value ends each file name, so the light and dark grabs sit side by
        // side.
        const QString suffix = rawValue(appearance);

        QWidget page;
        page.setAutoFillBackground(true);
        // The layouts and widgets are owned by `page`, which is destroyed at the end of each pass.
        auto *layout = new QVBoxLayout(&page);
        layout->setContentsMargins(24, 24, 24, 24);
        layout->setSpacing(16);
        auto *top = new QHBoxLayout;
        auto *logo = new BrandLogo;
        logo->setFixedSize(48, 48);
        top->addWidget(logo);
        auto *titles = new QVBoxLayout;
        titles->addWidget(new Eyebrow(u"最近项目 · RECENT WORK"_s));
        titles->addWidget(new SectionTitle(u"01"_s, u"命名规则与预览"_s));
        top->addLayout(titles);
        top->addStretch(1);
        for (const QString &symbol : { u"arrow.clockwise"_s, u"photo"_s, u"film"_s, u"music.note"_s, u"doc.text"_s })
            top->addWidget(new SmallIconButton(symbol, symbol));
        layout->addLayout(top);

        auto *content = new QLabel(u"面板内容：每张照片都保留原片，命名后再交付。"_s);
        layout->addWidget(archivePanel(content));

        ThumbnailStore store;
        auto *cells = new QHBoxLayout;
        // Asset "p" is a real photo and "f" is a missing photo. The rest are missing files of
        // other kinds, one cell for each state a thumbnail can show.
        const std::vector<Asset> assets {
            Asset { .id = u"p"_s, .path = photo, .kind = MediaKind::Photo },
            Asset { .id = u"f"_s, .path = media.filePath(u"offline.jpg"_s), .kind = MediaKind::Photo },
            Asset { .id = u"v"_s, .path = media.filePath(u"clip.mov"_s), .kind = MediaKind::Video },
            Asset { .id = u"a"_s, .path = media.filePath(u"song.mp3"_s), .kind = MediaKind::Audio },
            Asset { .id = u"d"_s, .path = media.filePath(u"brief.pdf"_s), .kind = MediaKind::Document },
        };
        for (const Asset &asset : assets) {
            auto *cell = new AssetThumbnail(asset, &store);
            cell->setFixedSize(120, 80);
            cells->addWidget(cell);
        }
        cells->addStretch(1);
        layout->addLayout(cells);
        page.resize(760, 420);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        // Waits until the missing photo and the missing video have failed, so the grab shows their
        // final symbols and not a spinner.
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return store.state(u"f"_s)->failed() && store.state(u"v"_s)->failed(); }, 5000));
        EXPECT_TRUE(page.grab().save(folder + u"/elements-"_s + suffix + u".png"_s));

        PhotoCanvas canvas;
        canvas.resize(640, 420);
        canvas.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas));
        PhotoCanvasInputs inputs;
        inputs.image = ImageLoader::load(photo, true);
        inputs.assetID = u"p"_s;
        inputs.magnifier = true;
        canvas.applyInputs(inputs);
        // A mouse move at (300, 200) places the magnifier there before the grab.
        QMouseEvent move(QEvent::MouseMove, QPointF(300, 200), canvas.mapToGlobal(QPointF(300, 200)), Qt::NoButton,
            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&canvas, &move);
        const QImage shown = canvas.grab().toImage();
        EXPECT_TRUE(shown.save(folder + u"/canvas-"_s + suffix + u".png"_s));
        const MagnifierGeometry lens = canvas.magnifierGeometry(QPointF(300, 200));
        // A square of the lens's diameter plus 16 pixels on each side. With a radius of 80 it is
        // 192 pixels wide, and the tripled copy below is 576 pixels.
        const QRect around = QRectF(lens.centre - QPointF(lens.radius + 16, lens.radius + 16),
            QSizeF(2 * lens.radius + 32, 2 * lens.radius + 32))
                                 .toAlignedRect();
        EXPECT_TRUE(shown.copy(around)
                        .scaled(around.size() * 3, Qt::KeepAspectRatio, Qt::FastTransformation)
                        .save(folder + u"/lens-x3-"_s + suffix + u".png"_s));
    }
    // The appearance is global, so it goes back to Light for the tests that run later.
    Theme::setAppearance(AppAppearance::Light);
}

// The workbench with a few real photos (the sample corpus when present, else pictures drawn here), the
// full-screen review and a video surface, at the smallest window content size, light and dark.
class GalleryPages : public Test::UiModelTest
{
protected:
    // Always gives four photos. Corpus files are copied where they can be, and drawn scenes make
    // up the rest. The first photo is rated 4 and picked, so its marks show.
    std::vector<Asset> photos()
    {
        std::vector<Asset> made;
        const QString corpus = Talvex::Test::corpusDirectory();
        for (const QString &name :
            { u"landscape_1.jpg"_s, u"landscape_6.jpg"_s, u"IMG_5195.HEIC"_s, u"Canon_40D.jpg"_s }) {
            const QString target = path(name);
            // A failed copy (no corpus, or a missing file) just leaves that name out.
            if (!corpus.isEmpty() && QFile::copy(corpus + u"/photos/"_s + name, target))
                made.push_back(asset(target));
        }
        // Numbering starts at the count already made: with two copied, this writes 场景2.jpg and
        // 场景3.jpg.
        for (int i = int(made.size()); i < 4; ++i) {
            const QString target = path(u"场景"_s + QString::number(i) + u".jpg"_s);
            EXPECT_TRUE(scene(1800, 1200).save(target));
            made.push_back(asset(target));
        }
        made[0].annotation.rating = 4;
        made[0].annotation.status = ReviewStatus::Pick;
        return made;
    }

    // Polls for up to 15 seconds until no surface is loading or showing its quick preview. An
    // empty list counts as settled at once.
    static bool settled(const std::vector<PhotoSurface *> &surfaces)
    {
        return QTest::qWaitFor(
            [&] {
                return std::all_of(surfaces.begin(), surfaces.end(), [](PhotoSurface *surface) {
                    return surface->stage() != PhotoSurface::Stage::Loading
                        && surface->stage() != PhotoSurface::Stage::QuickPreview;
                });
            },
            15000);
    }
};

TEST_F(GalleryPages, WritesWorkbenchReviewAndVideoGrabsWhenAsked)
{
    const QString folder = qEnvironmentVariable("TALVEX_GRAB_DIR");
    if (folder.isEmpty())
        GTEST_SKIP() << "set TALVEX_GRAB_DIR to write the pictures";
    QDir().mkpath(folder);
    startModel();
    std::vector<Asset> assets = photos();
    Talvex::Test::Fixtures::Movie movie;
    movie.width = 320;
    movie.height = 180;
    movie.frames = 16;
    // A short generated movie is the video asset; its duration is written into the metadata by
    // hand.
    ASSERT_TRUE(Talvex::Test::Fixtures::writeMovie(path(u"片段.mp4"_s), movie));
    Asset video = asset(path(u"片段.mp4"_s), MediaKind::Video);
    video.metadata.insert(u"duration"_s, u"8.000"_s);
    assets.push_back(video);
    openProject(assets);

    for (const AppAppearance appearance : { AppAppearance::Light, AppAppearance::Dark }) {
        Theme::setAppearance(appearance);
        const QString suffix = rawValue(appearance);
        {
            WorkbenchView view(model());
            view.resize(1180, 760);
            view.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
            model().select(assets[0].id, false);
            model().setComparison(1);
            ASSERT_TRUE(settled(view.photoSurfaces()));
            // The short wait lets the last paint land before the grab.
            QTest::qWait(100);
            EXPECT_TRUE(view.grab().save(folder + u"/workbench-single-"_s + suffix + u".png"_s));
            view.state().setMagnifier(true);
            model().setComparison(4);
            model().setSearch(QString());
            ASSERT_TRUE(settled(view.photoSurfaces()));
            QTest::qWait(100);
            EXPECT_TRUE(view.grab().save(folder + u"/workbench-compare4-"_s + suffix + u".png"_s));
            model().setComparison(1);
            model().select(video.id, false);
            ASSERT_NE(view.videoSurface(), nullptr);
            // Waits until the video surface's story holds eight entries, then seeks, so the frame
            // grab shows a settled video.
            EXPECT_TRUE(QTest::qWaitFor([&] { return view.videoSurface()->story().size() == 8; }, 10000));
            view.videoSurface()->seek(3);
            QTest::qWait(400);
            EXPECT_TRUE(view.grab().save(folder + u"/workbench-video-"_s + suffix + u".png"_s));
            model().setShowInspector(false);
            // No asset is rated above 4, so a minimum of 5 filters everything out, which is the
            // empty state this grab shows.
            model().setMinimumRating(5);
            QTest::qWait(50);
            EXPECT_TRUE(view.grab().save(folder + u"/workbench-nomatch-"_s + suffix + u".png"_s));
            // Filters and inspector are restored, so the dark pass starts from the same state as
            // the light one.
            model().resetFilters();
            model().setShowInspector(true);
        }
        {
            model().select(assets[0].id, false);
            // Full-screen mode is turned on in the model before the review view is made over it,
            // and ended at the end of the block.
            model().togglePhotoFullscreen();
            FullScreenPhotoView review(model());
            review.resize(1180, 760);
            review.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&review));
            ASSERT_TRUE(settled({ review.surface() }));
            review.toggleMagnifier();
            QTest::qWait(100);
            EXPECT_TRUE(review.grab().save(folder + u"/review-"_s + suffix + u".png"_s));
            model().exitPhotoFullscreen();
        }
    }
    // The global appearance goes back to Light after the dark pass.
    Theme::setAppearance(AppAppearance::Light);
}

} // namespace
} // namespace Talvex
