#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QWidget>

#include "foundation/ImageLoader.h"
#include "foundation/PhotoCanvas.h"
#include "foundation/PhotoSurface.h"
#include "foundation/SmallControls.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace Talvex
{

class AppModel;

/// Fixed texts of the full-screen review.
namespace FullScreenText
{
inline const QString kNoPhoto = QStringLiteral("当前没有可预览的照片");
inline const QString kBackToWorkbench = QStringLiteral("返回工作台");
inline const QString kExit = QStringLiteral("退出全屏 · Esc");
inline const QString kClearStars = QStringLiteral("0 · 清除星级");
inline const QString kHint = QStringLiteral("点击左右按钮 / ← → 切图 · 0–5 评星 · 滚轮缩放 · 左键拖动");
} // namespace FullScreenText

/// The review of the visible photos one at a time on black: the current photo fills the view under a top bar
/// (file name, place in the list, zoom menu, magnifier, inspection lock, exit), two step buttons and a bottom bar
/// (stars and status). Shows "当前没有可预览的照片" when the current asset is no photo. Keys: "m" toggles the
/// magnifier, Esc leaves the review. Every action is a call on the model; its own state (zoom order, reported
/// percentage, magnifier, linked command) starts afresh at each showing; the lock is the stored setting
/// "lockPhotoInspectionPoint", shared with the workbench.
class FullScreenPhotoView : public QWidget
{
    Q_OBJECT

public:
    explicit FullScreenPhotoView(AppModel &model, QWidget *parent = nullptr);
    ~FullScreenPhotoView() override;

    /// The photos of the visible assets, in order.
    std::vector<Asset> photos() const;
    /// The place of the current asset among `photos`; 0 when it is absent.
    int index() const;

    const PhotoZoomRequest &zoom() const { return m_zoom; }
    double percentage() const { return m_percentage; }
    bool magnifier() const { return m_magnifier; }
    bool inspectionLocked() const;
    const std::optional<LinkedViewportCommand> &linkedCommand() const { return m_linkedCommand; }
    /// The surface of the current photo; null while no photo is shown.
    PhotoSurface *surface() const;

    void chooseZoom(int percentage);
    void toggleMagnifier();
    void toggleLock();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();
    void refreshSurface();
    void inspection(const QString &assetID, const LinkedViewportState &state);
    void place();

    AppModel &m_model;
    PhotoZoomRequest m_zoom;
    double m_percentage = 0;
    bool m_magnifier = false;
    std::optional<LinkedViewportCommand> m_linkedCommand;
    bool m_active = false;
    std::optional<QString> m_prefetchKey;
    bool m_prefetchKnown = false;
    ImageLoader::Request m_prefetch;

    PhotoSurface *m_surface = nullptr;
    QWidget *m_topBar = nullptr;
    QLabel *m_name = nullptr;
    QLabel *m_position = nullptr;
    QToolButton *m_zoomMenu = nullptr;
    SymbolButton *m_magnifierButton = nullptr;
    SymbolButton *m_lockButton = nullptr;
    QWidget *m_previous = nullptr;
    QWidget *m_next = nullptr;
    QWidget *m_bottomBar = nullptr;
    std::vector<SymbolButton *> m_stars;
    QLabel *m_status = nullptr;
    QWidget *m_noPhoto = nullptr;
};

} // namespace Talvex
