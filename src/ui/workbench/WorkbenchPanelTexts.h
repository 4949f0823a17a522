// Fixed texts of the workbench panels that tests and other views compare against.
#pragma once

#include <QString>

#include "foundation/PlanConfirmation.h"

namespace Talvex
{

namespace WorkbenchText
{
// The screening filter value that WorkbenchView::screeningFilterChanged tests for is the same
// text, so the duplicates filter and this label agree.
inline const QString kDuplicates = QStringLiteral("重复");
inline const QString kNoAsset = QStringLiteral("选择素材查看元数据与标注");
inline const QString kLocalFile = QStringLiteral("本地素材 · 浏览只读");
inline const QString kOffline = QStringLiteral("素材盘离线");
inline const QString kNotePlaceholder = QStringLiteral("记录甄选理由…");
inline const QString kNoFindings = QStringLiteral("点击工作台“本地初筛”生成问题分类和相似候选。");
inline const QString kDuplicateFinding = QStringLiteral("重复：已归入相似候选组，请逐张比较");
inline const QString kFindingsCaution = QStringLiteral(
    "基于预览的线索可能误判或漏判；“正常”仅表示未发现线索。照片可能属于多个分类，请人工复核。结果仅在本次运行中保留。");
inline const QString kFilmstripHint = QStringLiteral("Ctrl 多选 · Shift 连选 · 右键复制/移动");
// Reuses the plan confirmation's preparing text, so the workbench and the plan view show one
// identical message.
inline const QString kPreparing = PlanText::kPreparing;
} // namespace WorkbenchText

} // namespace Talvex
