/*
 * Holds the help content as two static tables, one of articles and one of shortcuts, renders them
 * to Markdown for export, and builds the help page that shows them. At construction UsageHelpView
 * makes one card per article and one row per shortcut, in table order, and keeps them in
 * m_articleCards and m_shortcutRows. refilter can therefore match entry i of each table to widget
 * i and only toggle visibility from the search text and the chosen category. HelpParagraph draws
 * article bodies from a cached QTextLayout per width and handles its own mouse selection, copy and
 * primary selection, while HelpLabel caches heights per width for the shorter texts. Export asks
 * the platform for a save location and writes the Markdown through QSaveFile.
 */
#include "pages/UsageHelpView.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QVBoxLayout>

#include "AppModel.h"
#include "foundation/Theme.h"

using namespace Qt::StringLiterals;

namespace Talvex
{

namespace UsageHelpText
{
// These are the user-facing strings of the page and of the export.
const QString kEyebrow = u"HELP / VORNIQ TALVEX · 1.0"_s;
const QString kTitle = u"功能与使用帮助"_s;
const QString kSubtitle = u"从导入到交付，按操作步骤查看。输入关键词快速查找。"_s;
const QString kExport = u"导出使用帮助…"_s;
const QString kSearchPlaceholder = u"搜索帮助，例如：原文件名、全屏、恢复移动"_s;
const QString kShortcutHeading = u"快捷键速查"_s;
const QString kShortcutNote = u"文本输入期间，先结束编辑再使用照片评级等单键快捷键。"_s;
const QString kNoMatch = u"没有匹配的帮助内容"_s;
const QString kShowAll = u"显示全部帮助"_s;
// This is the name proposed in the save panel, which exportHelp limits to the md suffix.
const QString kFileName = u"Vorniq Talvex 使用帮助.md"_s;
const QString kPanelTitle = u"导出离线使用帮助"_s;
const QString kExported = u"使用帮助已导出。"_s;
// This is only a prefix: exportHelp appends the file's error text to it.
const QString kExportFailed = u"使用帮助导出失败："_s;
} // namespace UsageHelpText

namespace UsageHelp
{

// The table is built once, on first use, and shared by the page, the search and the export. Each
// entry becomes one card, one Markdown section and one search candidate. Its id names the card
// object "article-" plus id, its category feeds the chips in order of first appearance, and line
// feeds in its text mark line breaks. Reordering the table reorders cards, chips and exported
// sections together.
const std::vector<HelpArticle> &articles()
{
    static const std::vector<HelpArticle>
        table {
            { u"overview"_s, u"开始使用"_s, u"功能总览与推荐流程"_s,
                u"素材与最近工作：导入文件夹或单个素材，恢复已有工作。\n甄选工作台：类型筛选、截图识别、单图至四图、全屏、缩放与放大镜、星级/颜色/状态/备注、多选整理和回收。\n智能批量命名：选择字段、顺序和序号，列表/缩略图预览，按星级、颜色、状态筛选。\n为编辑准备：预检后生成新名称副本，或导出 CSV/JSON 映射。\n外观与偏好：外观、星级写入、Finder 标签同步、NAS 回收恢复及数据目录。\n推荐流程：导入 → 筛选与标注 → 检查命名预览 → 确认整理或交付。只需 Lightroom 星级时，无需复制、移动或改名。"_s },
            { u"start"_s, u"开始使用"_s, u"从导入到第一轮甄选"_s,
                u"1. 在“素材与最近工作”选择导入文件夹或单独素材，也可将文件拖入窗口；无需先建立项目。文件夹名称作为工作项目名称，单独素材默认“未命名工作项目”。\n2. 直接导入会切换到该批素材；使用侧栏加号或 Ctrl+Shift+O 将素材追加到目前工作。重复导入同一来源会恢复已有工作及标注，并增量读取新素材。\n3. 在工作台检查画面，标记星级、颜色和甄选状态，再到“智能批量命名”筛选、命名和预览。\n4. 需要保留原名时，在预览中勾选后复制/移动；需要新名称副本时，进入“为编辑准备”。"_s },
            { u"recent"_s, u"开始使用"_s, u"最近工作：打开、移除与恢复"_s,
                u"打开最近工作可继续之前的选择与标注。勾选单条或全选后，可从列表移除；“已移除”中可以恢复。这里只移除历史入口，素材文件和保存的标注仍保留。移除正在使用的工作后会返回素材首页。项目名称可在“外观与偏好”修改。"_s },
            { u"photo"_s, u"查看照片"_s, u"双击全屏、缩放与放大镜"_s,
                u"工作台大图、胶片照片和命名页照片缩略图可双击进入全屏；也可点击全屏按钮或按 Ctrl+Return。Esc 退出，返回原页面。全屏左右按钮或 ← / → 切换照片，0–5 评星。\n鼠标滚轮以指针位置缩放，按住左键拖动画面；触控板支持捏合。工具栏可选择适应窗口、100% 或 200%。全屏内双击画面恢复适应。100% 指解码图像一个像素对应屏幕一个物理像素。\nM 开关放大镜，移动鼠标取样检查细节；镜中标明实际像素倍率。RAW 解码依赖当前 Linux，不支持的机型会提示，不能保证所有 RAW 都解码为完整传感器像素。"_s },
            { u"rawspeed"_s, u"查看照片"_s, u"高像素照片与RAW快速显示"_s,
                u"高像素照片先以适合预览区的尺寸显示，完整分辨率在后台准备。RAW 优先读取相机内嵌预览，必要时使用 ExifTool 提取；适用于大疆DNG、索尼ARW、佳能CR2/CR3、尼康NEF/NRW、富士RAF及其他常见RAW扩展名，实际解码仍依赖当前系统机型支持。\n胶片缩略图不再强制完整RAW解码；完整原图一次只解码一张，快速切图会取消已过时的等待任务，并预取前后相邻照片的预览。缓存按机器内存设置上限，减少重复解码。\n画面左下角会区分快速预览和完整解码。快速预览用于构图选片，不代表100%细节；完整原图准备好后再显示原图放大镜。滚轮、拖动、对比、全屏仍可使用，切换到原图会尽量保留查看点。内嵌预览较小或与RAW显色不同属于相机预览特性，精细判断请等待完整解码。"_s },
            { u"compare"_s, u"查看照片"_s, u"单图、双图、三图、四图与查看点"_s,
                u"工作台工具栏的左栏图标可隐藏或展开导航，快捷键 Ctrl+Alt+S；隐藏后照片区域自动加宽。胶片条和右侧信息栏也各有显隐按钮，可组合使用，左栏状态会在重启后保留。\n工具栏切换单图、双图、三图或四图；按住 Ctrl 点击胶片可选择要对比的照片。对比数量不足时，会从当前筛选结果中的其他照片补齐。\n开启“同步缩放与查看点”后，在任一画面缩放或拖动，其余画面跟随相同像素倍率和相对画面位置。适应模式按各自窗口计算。锁定查看点后，切换照片继续保持该位置与倍率；解除锁定后可独立查看。不同画幅的相同相对位置不代表同一实际拍摄对象。"_s },
            { u"review"_s, u"甄选与筛选"_s, u"星级、颜色、状态与多选"_s,
                u"0 清除星级，1–5 设置星级；点击工作台已点亮的同一颗星可清除该评级。P 精选、K 保留、U 待复核、X 待淘汰。右侧信息栏支持无色及红、橙、黄、绿、蓝、紫、灰颜色，颜色同步 Finder；也可填写备注。\n胶片栏可开启“多选”后逐张点击，或按住 Ctrl 多选、Shift 选择连续范围；“全选”只选择当前筛选结果，“取消选择”清空选择。栏上显示已选件数。右键已选素材可对整组选项“复制到指定文件夹…”或“移动到指定文件夹…”；右键未选素材时只处理该项。选择目录后先预检，再确认实际文件及关联侧车。整理保留原文件名，与命名页的新名称副本交付分开。\n评分、颜色和状态作用于所选素材；关闭多选模式后点击单张恢复单选。Ctrl+Z 撤销标注，Ctrl+Shift+Z 重做。待淘汰只是一种标记。\n手机与电脑截图可在类型菜单单独筛选，详见“照片与屏幕截图分类”。\n工作台支持类型、最低星级、排序、目录、状态与文件名/备注搜索；“清除筛选”恢复全部。命名预览采用精确星级，和颜色、状态共同筛选，例如“精选 + 5星 + 红色”仅显示同时满足三项的素材。"_s },
            { u"screenshots"_s, u"甄选与筛选"_s, u"照片与屏幕截图分类"_s,
                u"类型包含全部类型、照片、屏幕截图、视频、音乐、文档。照片分类不包含已识别截图；全部类型显示两者。\n电脑和手机截图依据常见截图文件名、系统截图标记及图像内 Screenshot 等标记识别。打开旧工作时会后台补充识别，保留原有标注。\n截图可继续预览、缩放、全屏、标星、多选、复制、移动和回收。不以 PNG 格式或尺寸单独判断；若截图文件名和标记均被清除，可能无法自动识别，可保留 Screenshot 或截屏文件名前缀。"_s },
            { u"finder-tags"_s, u"甄选与筛选"_s, u"Finder 标签颜色与快捷键"_s,
                u"颜色支持红、橙、黄、绿、蓝、紫、灰及无色。点击颜色会同步文件的 Finder 标签，普通颜色选择替换标准颜色标签，保留其他自定义标签。无色仅清除标准颜色标签；Alt+0 移除全部 Finder 标签，包括自定义标签。\nAlt+1～7 按 Finder 个人收藏中的标准颜色标签顺序设置颜色，再按同色可取消。默认顺序为红、橙、黄、绿、蓝、紫、灰；自定义非颜色名称不映射为颜色快捷键。数字0～5（不按Alt）仍用于评星。\n导入时读取已有 Finder 颜色，切回软件时或在设置点击“读取 Finder 标签”同步外部变化。Finder 存在多个颜色时，软件显示首个有色标签；其他自定义标签保留。旧工作仅存软件内的颜色会在首次读取时补写 Finder。\n支持多选、撤销和重做。文件整理与星级写入会保留 Finder 标签。离线、权限不足或 NAS 不支持标签时，颜色先保存在软件内，待同步记录持久化；在“外观与偏好 → 重试待同步”继续。\n若 Alt+数字被系统桌面切换占用，可使用颜色按钮或 Talvex 菜单；软件不改动系统快捷键设置。\nApple 说明：https://support.apple.com/guide/mac-help/tag-files-and-folders-mchlp15236/mac"_s },
            { u"screening"_s, u"甄选与筛选"_s,
                u"本地初筛与问题分类"_s, u"点击右侧“本地初筛”，查看进度或取消；设置按钮可开关项目并调整阈值，修改后需重新初筛。正常表示启用项目未发现线索，不保证无问题；过曝、欠曝、模糊、闭眼、重复可重叠，未覆盖或无法解码的照片可在“未能分析”查看。\n检测使用预览，不自动评级或淘汰。闭眼与模糊尚未完成真实人像准确率验收；小人脸、遮挡、浅景深与低纹理画面可能误判或漏判。相似组存入项目，明暗与眼部等线索仅在本次运行中保留。"_s },
            { u"groups"_s, u"甄选与筛选"_s, u"RAW+JPEG、连拍候选与手工组"_s,
                u"侧栏“照片分组”或工具栏“分组”可更新候选、切换分组类型并打开分组。已知相机和拍摄时间的同目录同基础名 RAW+JPEG 可以配对；连拍候选依据同相机、同目录的相邻拍摄时间生成。它不判断画面相似度，不自动优选。点击工作台“本地初筛”可生成独立的相似候选：按同目录、邻近文件名和预览相似程度分组，最多 256 张；可能漏检或误分，需人工复核。点击右侧初筛统计的“重复”，底部胶片按组折叠并标注数量；点击组后只显示本组照片，点击“返回重复组”回到总览。封面只是入口，不代表最佳照片，软件不自动改变评分或状态。\nCtrl 多选至少两张照片后，可在“分组”菜单合为手工组。当前组可拆分或退出；侧栏组的右键菜单也可拆分。拆分不会删除照片或改变评分，已拆分的自动候选不会因刷新立即重现。"_s },
            { u"video"_s, u"查看照片"_s, u"视频播放、故事板与虚拟选段"_s,
                u"选择视频后使用播放器查看，点击故事板缩略图跳转采样位置。I 设入点、O 设出点，出点大于入点后点击“添加选段”。右侧可修改片段名称、评级与备注，或移除选段。\n一个视频可保存多个选段；选段只记录时间范围，不裁切源视频。导出的 CSV/JSON 包含整数时间码（时间基 1/60000 秒）。当前未提供逐帧控制和代理生成；实际定位精度取决于源编码。音乐和文档当前主要用于元数据检查与命名。"_s },
            { u"naming"_s, u"命名与模板"_s, u"命名字段、原文件名与预览"_s,
                u"进入“智能批量命名”，展开命名规则；通过“添加字段”选择拍摄日期、场景文本、相机型号、像素尺寸、时长、歌曲/文档标题、专辑、艺人、原文件名、递增序号、星级或项目名称。\n命名字段旁可直接添加“原文件名”，添加后拖动排序，或使用字段左右箭头；× 移除字段。原文件名取不含扩展名的基础名，扩展名在最终名称末尾保留一次。例如“日期 + 原文件名 + 序号”可生成 20261025_DSC_0001_0001.JPG。\n场景文本需手动填写，可设置分隔符、序号起始与位数。RAW+JPEG 使用共用序号。预览实时更新，支持列表和缩略图；这里只预览，不会改动原片名称。筛选范围改变时序号也可能重新计算。"_s },
            { u"ratings"_s, u"命名与模板"_s, u"Lightroom 星级原位写入"_s,
                u"默认开启照片星级原位写入：评星后无需导出、复制、移动或改名。RAW（ARW/CR2/CR3/NEF等）写入同目录同基础名 XMP；JPEG、DNG、TIFF、PNG、HEIC/HEIF 写入文件内的 xmp:Rating。0星也写入，撤销和重做会同步原位评级。\n只写星级，保留文件中已有其他元数据与 Camera Raw 调整字段。首次改写既有目标前保留原始备份（可能额外占用空间）；RAW 图像文件本身不改写。底部显示写入进度，写入未完成时文件整理暂不可用。\n在“外观与偏好”可关闭自动写入、一次性写入既有非零人工星级，或重试待写入记录。失败时评级仍保存在工作数据库，待写入记录持久化，不会伪报成功；重新打开应用或手动重试可继续。\nLightroom Classic 首次导入可读取文件中的评级；已入库照片的外部变化可能需要选择“元数据 → 从文件读取元数据”。自动写入XMP是Lightroom向外写，不等于自动读取外部变更。请先在 Lightroom 保存尚未写出的修图调整，再读取外部元数据；本软件不直接修改 Lightroom 目录数据库，也不声称已实现即时目录刷新或双向冲突合并。\n自动写入只适用于照片星级；颜色同步 Finder 标签；状态、备注和视频选段保存在本应用。官方说明：https://helpx.adobe.com/lightroom-classic/help/metadata-basics-actions.html\n请核对两边素材的完整路径；不同文件夹中的同名副本不共享星级。"_s },
            { u"templates"_s, u"命名与模板"_s, u"我的模板：保存、复用、导入与导出"_s,
                u"“载入预设”快速应用常见字段组合。“我的模板”可以保存当前规则为命名模板，供其他工作复用；同名保存会追加编号，不覆盖旧模板。也可导入、导出 Vorniq Talvex 的 JSON 模板文件。\n模板包含字段顺序、场景文本、分隔符、序号与缺失策略，不包含照片、评分或文件移动计划。载入会替换当前工作中的命名规则，请先保存需要保留的规则。当前工作中的规则会自动保存。"_s },
            { u"missing"_s, u"命名与模板"_s, u"缺失字段、重名与阻止执行"_s,
                u"“只看缺失与冲突”集中检查异常。缺失策略可以选择阻止执行、跳过缺失字段或用原文件名替代；日期只取真实媒体元数据，不用文件修改时间猜测。\n存在阻止项时，不能生成命名副本；可移除不适用的字段、填写场景文本或调整缺失策略。名称冲突、非法字符、离线源、目标重名等也需要处理。CSV/JSON 映射允许带诊断导出，导出清单本身不会执行改名。"_s },
            { u"organize"_s, u"复制与交付"_s, u"筛选、全选并复制/移动到文件夹"_s, u"1. 在命名预览顶部设置状态、精确星级和颜色，确认下面显示的素材。\n2. 勾选单项或“全选筛选结果”；改变筛选会清除不再可见项的勾选。\n3. 点击“复制所选素材…”或“移动所选素材…”，选择目标文件夹。\n4. 在确认页复核实际文件、关联照片及 XMP/ACR、动作与目标路径，再执行。此入口保留原文件名，不应用命名预览中的新名称。\n复制逐件做 SHA-256 校验；同卷移动改变源路径，跨卷移动转换为复制并保留源文件。目标重名会停止而不覆盖。已纳入 Lightroom 目录的工作禁止外部移动。成功同卷移动后可用“恢复上次移动…”按日志和内容校验恢复；原位置已占用时需要先处理冲突。"_s },
            { u"delivery"_s, u"复制与交付"_s, u"生成新名称副本与导出映射"_s,
                u"进入“为编辑准备”，沿用命名页的状态/星级/颜色范围。CSV/JSON 记录原路径、新名称、评级和视频选段，便于交接。\n需要真正按新名称输出时，选择交付目录并预检，确认列表后生成独立交付子目录，包含新名称副本、关联侧车、映射与逐件日志。源文件保留。此流程使用符合筛选范围的全部素材，不使用预览里的复制/移动勾选。请先核对交付件数。\nLightroom 中已有的原片仍引用原路径，新名称副本应作为新文件导入。当前不提供原地重命名或 Lightroom XMP 双向同步。"_s },
            { u"trash"_s, u"复制与交付"_s, u"删除键与移动到废纸篓"_s,
                u"选择素材后按 Backspace 或 Delete，也可点击评分栏的废纸篓图标。胶片右键菜单最后一项为“移动到废纸篓…”。确认列表后才执行，取消不操作；编辑搜索或备注时，删除键仍用于删除文字。\n多选时处理所选且当前可见的素材；右键未选素材只处理该项。同名 RAW/JPEG 和 XMP/ACR 不自动加入。Lightroom 已建档工作请在 Lightroom 内处理。\n文件移入 Linux 废纸篓后，从浏览、分组和交付范围隐藏；评分、备注、选段、原路径和操作日志保留。软件不会清空废纸篓。恢复时从文件管理器废纸篓移回原路径，再重新导入相同来源，原 UUID 和标注继续保留。Ctrl+Z 仅撤销标注，不撤销此文件操作。\n部分失败时，已成功项保留在废纸篓，其余停止。NAS 不支持系统废纸篓时，自动移入素材同目录隐藏的 .VorniqTalvexTrash 回收区，保留恢复记录与内容校验；此回收区独立于 NAS 的 #recycle，不在 Linux 废纸篓内。在“外观与偏好 → 查看与恢复 NAS 回收素材”可多选或全选恢复，也可右键工作台废纸篓图标进入。恢复到原路径，有同名文件或内容校验不通过时停止，不覆盖。NAS 回收区不会自动清空。"_s },
            { u"storage"_s, u"设置与排查"_s, u"外观、保存位置与备份"_s,
                u"“外观与偏好”支持跟随系统、浅色和深色；深色采用黑灰界面，颜色标签保留自身含义。\n评分、备注、视频选段、命名规则与工作快照保存在本机 SQLite 数据库；项目分组也随工作保存。跨项目模板另存为 naming-templates.json。设置页显示实际数据目录并可在文件管理器打开。默认目录为 ~/.local/share/ZandrelTalvex。素材仍位于原来的文件夹，只有明确确认移动才会改变路径。\n重要工作请导出 CSV/JSON。手动备份时先退出应用，再完整复制数据目录和素材文件；复制正在写入的单个数据库文件不构成可靠备份。当前无自动备份恢复向导。"_s },
            { u"faq"_s, u"设置与排查"_s, u"常见问题"_s,
                u"预览为空：检查状态范围、精确星级、颜色和“只看缺失与冲突”；工作台则检查目录、类型、最低星级和搜索。\n照片显示离线：连接原存储盘，确认原路径仍存在；不要把最近工作移除当作重新链接。软件不自动查找移动到其他目录的文件。\nRAW 无法显示：可能是当前系统不支持该机型或文件损坏；索引存在不等于可解码。\n复制/移动未完成：查看底部提示和操作日志，已完成的文件可能仍在目标目录；先核对，再重试，避免重复交付。\n评分是否写进原片：默认会自动写入照片评级元数据；RAW 使用同目录 XMP，JPEG/DNG 等写入文件内。颜色同步 Finder 标签；状态和备注保存在本应用。Lightroom 已入库照片如未刷新，需读取文件元数据。\n快捷键无反应：先结束文本输入并点击预览区，避免将数字或字母输入到备注或文件名中。"_s },
            { u"limits"_s, u"功能边界"_s, u"1.0 版本与功能范围"_s,
                u"1.0 面向 Linux 桌面，在 Debian 12（Qt 6.4）上构建与测试。可用功能包括直接导入、最近工作恢复、多图及全屏浏览、人工甄选、星级原位写入、基础分组、虚拟视频选段、命名模板、映射导出、经确认的文件整理、截图分类、Finder 颜色同步、NAS 回收与恢复。\n本地初筛按预览生成正常、过曝、欠曝、模糊、闭眼、重复等线索；可多类重叠，未能分析单列。“正常”仅指未发现线索，不保证无问题。人脸过小、眼部无法识别或任何检测项被关闭时列入未能分析。点击工作台初筛按钮旁的滑杆图标可设置项目及阈值；调整后需要重新初筛。检测可能误判或漏判，不会自动更改评分或状态；请人工复核。相似候选保存在项目中，其他线索仅在本次运行内有效。RAW 依赖系统解码。尚未实现：精准主体失焦判断、AI 自动优选，HDR/全景/延时识别，闪切/擂台/直方图，Lightroom XMP 双向交换，原地改名，自动断电恢复/续传，数据库自动备份；Windows 为独立内部测试版，未完成实机验收。\n真实相机/编码格式矩阵、万件素材性能和完整磁盘故障回归尚待验收；当前签名为本机 ad-hoc，尚未正式签名公证。"_s },
        };
    return table;
}

// Pairs of key text and description, in display and export order. The key text is shown exactly as
// written in a monospaced label and also names the row object.
const std::vector<std::pair<QString, QString>> &shortcuts()
{
    static const std::vector<std::pair<QString, QString>> table {
        { u"Ctrl+O"_s, u"导入素材并切换工作"_s },
        { u"Ctrl+Shift+O"_s, u"追加到目前工作"_s },
        { u"Ctrl+1 / 2 / 3"_s, u"工作台 / 命名 / 为编辑准备"_s },
        { u"双击照片 / Ctrl+Return"_s, u"进入图片全屏"_s },
        { u"Esc"_s, u"退出图片全屏"_s },
        { u"← / →"_s, u"上一件 / 下一件；全屏只切换照片"_s },
        { u"0 / 1–5"_s, u"清除星级 / 设置星级（不按修饰键）"_s },
        { u"Alt+1～7"_s, u"Finder 收藏颜色：默认红 / 橙 / 黄 / 绿 / 蓝 / 紫 / 灰"_s },
        { u"Alt+0"_s, u"移除全部 Finder 标签，包括自定义标签"_s },
        { u"P / K / U / X"_s, u"精选 / 保留 / 待复核 / 待淘汰"_s },
        { u"M"_s, u"放大镜开关（照片预览）"_s },
        { u"I / O"_s, u"视频入点 / 出点"_s },
        { u"Ctrl 点击胶片"_s, u"多选或取消单项选择"_s },
        { u"Shift 点击胶片"_s, u"选择连续范围"_s },
        { u"滚轮 / 左键拖动"_s, u"以鼠标为中心缩放 / 移动画面"_s },
        { u"右键素材"_s, u"复制、移动到指定文件夹，或移动到废纸篓"_s },
        { u"右键废纸篓图标"_s, u"查看与恢复 NAS 回收素材"_s },
        { u"Ctrl+Z / Ctrl+Shift+Z"_s, u"撤销 / 重做标注"_s },
        { u"Ctrl+Alt+S"_s, u"显示 / 隐藏左栏"_s },
        { u"Backspace / Delete"_s, u"所选素材移到废纸篓（先确认）"_s },
        { u"Ctrl+I"_s, u"显示 / 隐藏信息栏"_s },
        { u"Ctrl+,"_s, u"外观与偏好"_s },
    };
    return table;
}

// Articles become "## category · title" sections separated by a blank line. The shortcuts follow,
// one "- key：description" line each, and the text ends with a line feed. The first flags keep a
// separator off the front of each list; for example, two shortcuts A and B give "- A：x", a line
// feed, "- B：y" and a final line feed.
QString markdown()
{
    QString text = u"# Vorniq Talvex 使用帮助\n\n版本 1.0 · Linux\n\n"_s;
    bool first = true;
    for (const HelpArticle &article : articles()) {
        if (!first)
            text += u"\n\n"_s;
        first = false;
        text += u"## "_s + article.category + u" · "_s + article.title + u"\n\n"_s + article.text;
    }
    text += u"\n\n## 快捷键\n\n"_s;
    first = true;
    for (const auto &[key, description] : shortcuts()) {
        if (!first)
            text += u'\n';
        first = false;
        text += u"- "_s + key + u"："_s + description;
    }
    text += u'\n';
    return text;
}

} // namespace UsageHelp

namespace
{

// Sizes are set in pixels, not points, so text keeps the same pixel height whatever the
// point-to-pixel setting. The monospace request sets both a family and a style hint, so a fallback
// can still pick a fixed-width face.
QFont pixelFont(int pixels, QFont::Weight weight = QFont::Normal, bool monospaced = false)
{
    QFont font = QApplication::font();
    if (monospaced) {
        font.setFamily(u"monospace"_s);
        font.setStyleHint(QFont::Monospace);
    }
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// A themed label whose text never changes. A layout asks a wrapped label for its height at several widths on
// every pass (its own width, the minimum and the hint of each enclosing box), and each answer QLabel gives lays
// the whole paragraph out again; a keystroke that shows cards again would spend its time there. The heights are
// kept per width, so after the first pass at a window size a refilter lays out no text at all.
class HelpLabel : public ThemedLabel
{
public:
    using ThemedLabel::ThemedLabel;

    // A linear search over at most 16 pairs costs far less than laying out the paragraph again.
    int heightForWidth(int width) const override
    {
        for (const auto &[cachedWidth, cachedHeight] : m_heights)
            if (cachedWidth == width)
                return cachedHeight;
        const int height = QLabel::heightForWidth(width);
        // A handful of widths is all one window size asks for; resizing the window adds new ones.
        if (m_heights.size() >= kKeptWidths)
            m_heights.erase(m_heights.begin());
        // When the cache is full the oldest width is dropped first, which keeps the list at 16
        // entries.
        m_heights.emplace_back(width, height);
        return height;
    }

protected:
    void changeEvent(QEvent *event) override
    {
        ThemedLabel::changeEvent(event);
        // The height depends on font and style, so a change to either drops every cached height.
        // The text is never changed after construction, which is why keying on width alone is
        // enough.
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
            m_heights.clear();
    }

private:
    static constexpr std::size_t kKeptWidths = 16;
    // The cache is mutable because heightForWidth is const yet fills it.
    mutable std::vector<std::pair<int, int>> m_heights;
};

QLabel *textLabel(const QString &text, const QFont &font, Theme::Token token, QWidget *parent)
{
    auto *label = new HelpLabel(text, font, token, parent);
    // Text can be selected with the mouse and copied, but not edited.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

bool contains(const QString &haystack, const QString &search)
{
    // An empty search matches everything; otherwise this is a case-insensitive substring test, so
    // "ctrl" finds "Ctrl+O".
    return search.isEmpty() || haystack.contains(search, Qt::CaseInsensitive);
}

// A category chip: a capsule in the accent colours while chosen, else raised.
class Chip : public QPushButton
{
public:
    Chip(const QString &text, QWidget *parent)
        : QPushButton(text, parent)
    {
        // The chip is checkable so that paintEvent can read isChecked. After each click, refilter
        // resets every chip from m_category, so clicking the chosen chip again leaves it chosen
        // instead of toggling it off.
        setCheckable(true);
        setAutoDefault(false);
        // With tab focus only, clicking a chip leaves keyboard focus where it was, for example in
        // the search field.
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::PointingHandCursor);
        setFont(pixelFont(11, QFont::Medium));
    }

    QSize sizeHint() const override
    {
        const QFontMetrics metrics(font());
        // The hint adds 12 px of padding on each side and 7 px above and below. minimumSizeHint
        // returns the same size, so a crowded row overflows its scroll area instead of squeezing
        // the labels.
        return QSize(metrics.horizontalAdvance(text()) + 24, metrics.height() + 14);
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool dark = Theme::isDark();
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::color(isChecked() ? Theme::Token::Accent : Theme::Token::Raised, dark));
        // The half-pixel inset keeps the antialiased edge inside the widget, and a radius of half
        // the height gives round ends.
        const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.drawRoundedRect(shape, shape.height() / 2, shape.height() / 2);
        painter.setPen(Theme::color(isChecked() ? Theme::Token::OnAccent : Theme::Token::Text, dark));
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter, text());
        // The focus ring traces the same capsule in the accent colour.
        if (hasFocus()) {
            painter.setPen(QPen(Theme::accent(), 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(shape, shape.height() / 2, shape.height() / 2);
        }
    }
};

// A symbol drawn in `muted` at a fixed size.
class HelpSymbol : public QWidget
{
public:
    HelpSymbol(const QString &symbol, int size, QWidget *parent)
        : QWidget(parent)
        , m_symbol(symbol)
    {
        // A fixed square size stops the layout from stretching the drawn symbol.
        setFixedSize(size, size);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        Theme::drawSymbol(painter, QRectF(rect()), m_symbol, Theme::muted());
    }

private:
    QString m_symbol;
};

// A 1 px divider across the full width, drawn in the theme's line colour.
class Rule : public QWidget
{
public:
    explicit Rule(QWidget *parent)
        : QWidget(parent)
    {
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), Theme::line()); }
};

} // namespace

HelpParagraph::HelpParagraph(
    const QString &text, const QFont &font, Theme::Token token, qreal lineSpacing, QWidget *parent)
    : QWidget(parent)
    , m_text(text)
    , m_token(token)
    , m_lineSpacing(lineSpacing)
{
    // The font set here drives both the layouts and the metrics; a later font change reaches
    // changeEvent and clears the cached layouts.
    setFont(font);
    // Click focus lets a clicked paragraph receive the copy and select-all keys, while tabbing
    // skips it.
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Height-for-width lets the enclosing layouts ask laidOut for the height at whatever width
    // they offer.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The whole text becomes the accessible name, because the widget paints its text itself.
    setAccessibleName(text);
}

HelpParagraph::~HelpParagraph() = default;

QString HelpParagraph::selectedText() const
{
    const auto [from, to] = selection();
    // With no selection, selection() returns {0, 0} and this returns an empty string.
    return m_text.mid(from, to - from);
}

void HelpParagraph::selectAll()
{
    // Anchor 0 and cursor at the end select every character; the offsets count UTF-16 units of
    // m_text.
    m_anchor = 0;
    m_cursor = int(m_text.size());
    update();
}

int HelpParagraph::heightForWidth(int width) const { return laidOut(width).height; }

QSize HelpParagraph::sizeHint() const
{
    // The height follows the width the layout gives; this width only says how wide the text would like to be.
    const int width = fontMetrics().averageCharWidth() * 40;
    return { width, heightForWidth(width) };
}

QSize HelpParagraph::minimumSizeHint() const
{
    // The minimum is four characters wide and one line tall.
    return { fontMetrics().averageCharWidth() * 4, fontMetrics().height() };
}

void HelpParagraph::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(Theme::color(m_token, Theme::isDark()));
    QList<QTextLayout::FormatRange> marked;
    const auto [from, to] = selection();
    // The selection is passed as a format range over the original offsets. laidOut swaps each line
    // feed for exactly one separator character, so the offsets still line up.
    if (to > from) {
        QTextLayout::FormatRange range;
        range.start = from;
        range.length = to - from;
        // The Active group's brushes keep the highlight at full strength even while focus is
        // elsewhere, for example after copying from the context menu.
        range.format.setBackground(palette().brush(QPalette::Active, QPalette::Highlight));
        range.format.setForeground(palette().brush(QPalette::Active, QPalette::HighlightedText));
        marked.append(range);
    }
    // The layout is drawn at the current width, which the layout pass has normally already cached.
    laidOut(width()).layout->draw(&painter, QPointF(0, 0), marked);
}

void HelpParagraph::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_cursor = positionAt(event->position());
    // Shift extends the selection from the existing anchor. Without Shift, or before any selection
    // exists, the press starts a new empty selection at the pointer.
    if (!(event->modifiers() & Qt::ShiftModifier) || m_anchor < 0)
        m_anchor = m_cursor;
    // The flag limits mouseMoveEvent to drags that began with a left press.
    m_dragging = true;
    update();
}

void HelpParagraph::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragging)
        return;
    m_cursor = positionAt(event->position());
    update();
}

void HelpParagraph::mouseReleaseEvent(QMouseEvent *event)
{
    // A release without a matching left press is ignored.
    if (event->button() != Qt::LeftButton || !m_dragging)
        return;
    m_dragging = false;
    // On release, the selection is offered as the primary selection on platforms that have one,
    // such as X11.
    offerPrimarySelection();
}

void HelpParagraph::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const int position = positionAt(event->position());
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, m_text);
    words.setPosition(position);
    // Selects the word under the pointer. If the position is already a boundary, the word starts
    // there; otherwise it starts at the previous boundary. For example, in "abc def" a click at
    // offset 5 gives start 4 and end 7. A -1 from the finder is clamped to 0 at the start and to
    // the text length at the end.
    const qsizetype start = words.isAtBoundary() ? position : words.toPreviousBoundary();
    words.setPosition(position);
    const qsizetype end = words.toNextBoundary();
    m_anchor = int(std::max<qsizetype>(start, 0));
    m_cursor = end < 0 ? int(m_text.size()) : int(end);
    // Clearing the drag flag makes the release that follows a double click return early, so the
    // selection is not offered twice.
    m_dragging = false;
    update();
    offerPrimarySelection();
}

void HelpParagraph::keyPressEvent(QKeyEvent *event)
{
    // Copy and select-all use the platform's key sequences. Other keys are passed to QWidget,
    // which ignores them so they travel on to the parent.
    if (event->matches(QKeySequence::Copy))
        copy();
    else if (event->matches(QKeySequence::SelectAll))
        selectAll();
    else
        QWidget::keyPressEvent(event);
}

void HelpParagraph::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    QAction *copyAction = menu.addAction(u"复制"_s, this, [this] { copy(); });
    // Copy is disabled when nothing is selected, while select all is always offered.
    copyAction->setEnabled(!selectedText().isEmpty());
    menu.addAction(u"全选"_s, this, [this] { selectAll(); });
    menu.exec(event->globalPos());
}

void HelpParagraph::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Cached layouts were built with the old font, so a font or style change drops them. A palette
    // change needs only a repaint, because colours are read at paint time.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        m_laid.clear();
    if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange)
        update();
}

const HelpParagraph::Laid &HelpParagraph::laidOut(int width) const
{
    // A zero or negative width, for example before the widget is shown, is laid out as 1 px.
    width = std::max(width, 1);
    for (const Laid &laid : m_laid)
        if (laid.width == width)
            return laid;
    // A handful of widths is all one window size asks for; resizing the window adds new ones.
    constexpr std::size_t kKeptWidths = 16;
    if (m_laid.size() >= kKeptWidths)
        m_laid.erase(m_laid.begin());
    // The text's line feeds become line separators: same positions, lines broken inside one paragraph.
    QString shown = m_text;
    shown.replace(u'\n', QChar::LineSeparator);
    auto layout = std::make_shared<QTextLayout>(shown, font());
    QTextOption option;
    // Lines wrap at word boundaries, but a word too long for the width, such as a long path, still
    // breaks inside itself.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    // Caching keeps the shaped text with the layout, so repaints and hit tests reuse it.
    layout->setCacheEnabled(true);
    qreal y = 0;
    bool first = true;
    layout->beginLayout();
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        // Spacing goes between lines only. For example, three 17 px lines with 7 px spacing give
        // 17 × 3 + 7 × 2 = 65 px.
        if (!first)
            y += m_lineSpacing;
        first = false;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout->endLayout();
    // The height is rounded up so that a fractional last line is not clipped by the layout.
    m_laid.push_back(Laid { width, int(std::ceil(y)), std::move(layout) });
    return m_laid.back();
}

int HelpParagraph::positionAt(QPointF point) const
{
    const Laid &laid = laidOut(width());
    const int lines = laid.layout->lineCount();
    for (int index = 0; index < lines; ++index) {
        const QTextLine line = laid.layout->lineAt(index);
        // A point in the gap below a line still belongs to it.
        if (point.y() < line.y() + line.height() + m_lineSpacing || index == lines - 1)
            return line.xToCursor(point.x());
    }
    // This is reached only when the layout has no lines.
    return 0;
}

std::pair<int, int> HelpParagraph::selection() const
{
    if (m_anchor < 0 || m_cursor < 0)
        return { 0, 0 };
    // The range is normalised, so a backward drag (cursor before anchor) gives the same range as a
    // forward one.
    return { std::min(m_anchor, m_cursor), std::max(m_anchor, m_cursor) };
}

void HelpParagraph::copy() const
{
    const QString marked = selectedText();
    // An empty selection leaves the clipboard untouched.
    if (!marked.isEmpty())
        QGuiApplication::clipboard()->setText(marked);
}

void HelpParagraph::offerPrimarySelection() const
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    const QString marked = selectedText();
    if (clipboard->supportsSelection() && !marked.isEmpty())
        clipboard->setText(marked, QClipboard::Selection);
}

UsageHelpView::UsageHelpView(AppModel &model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(u"usageHelp"_s);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QWidget(this);
    auto *headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(26, 26, 26, 26);
    headerLayout->setSpacing(15);
    auto *top = new QHBoxLayout;
    auto *titles = new QVBoxLayout;
    titles->setSpacing(7);
    titles->addWidget(new Eyebrow(UsageHelpText::kEyebrow, header));
    titles->addWidget(
        new TokenLabel(UsageHelpText::kTitle, pixelFont(26, QFont::DemiBold), Theme::Token::Text, header));
    titles->addWidget(new TokenLabel(UsageHelpText::kSubtitle, pixelFont(12), Theme::Token::Muted, header));
    top->addLayout(titles);
    top->addStretch();
    m_exportButton = new QPushButton(UsageHelpText::kExport, header);
    m_exportButton->setObjectName(u"exportHelp"_s);
    m_exportButton->setAutoDefault(false);
    connect(m_exportButton, &QPushButton::clicked, this, &UsageHelpView::exportHelp);
    top->addWidget(m_exportButton, 0, Qt::AlignTop);
    headerLayout->addLayout(top);

    m_searchField = new QLineEdit(header);
    m_searchField->setObjectName(u"helpSearch"_s);
    m_searchField->setPlaceholderText(UsageHelpText::kSearchPlaceholder);
    m_searchField->setClearButtonEnabled(true);
    // Every keystroke refilters; setSearch keeps m_search and the field in step.
    connect(m_searchField, &QLineEdit::textChanged, this, [this](const QString &text) { setSearch(text); });
    headerLayout->addWidget(m_searchField);

    auto *chipScroll = new QScrollArea(header);
    chipScroll->setFrameShape(QFrame::NoFrame);
    chipScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chipScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chipScroll->setWidgetResizable(true);
    auto *chipRow = new QWidget(chipScroll);
    chipRow->setAutoFillBackground(false);
    auto *chipLayout = new QHBoxLayout(chipRow);
    chipLayout->setContentsMargins(0, 0, 0, 0);
    chipLayout->setSpacing(7);
    for (const QString &name : categories()) {
        auto *chip = new Chip(name, chipRow);
        chip->setObjectName(u"chip-"_s + name);
        connect(chip, &QPushButton::clicked, this, [this, name] { setCategory(name); });
        chipLayout->addWidget(chip);
        m_chips.push_back(chip);
    }
    chipLayout->addStretch();
    chipScroll->setWidget(chipRow);
    chipScroll->viewport()->setAutoFillBackground(false);
    // Both scroll bars are off and the height is fixed to the chip row's hint, so the strip stays
    // one line at the chips' own height.
    chipScroll->setFixedHeight(chipRow->sizeHint().height());
    headerLayout->addWidget(chipScroll);
    layout->addWidget(header);
    layout->addWidget(new Rule(this));

    m_content = new QScrollArea(this);
    m_content->setObjectName(u"helpContent"_s);
    m_content->setFrameShape(QFrame::NoFrame);
    m_content->setWidgetResizable(true);
    m_content->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The vertical bar is always shown, so filtering, which changes the content height, never
    // changes the width the cards are laid out at. A bar that came and went would rewrap every
    // paragraph on some keystrokes.
    m_content->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_content->viewport()->setAutoFillBackground(false);
    auto *body = new QWidget(m_content);
    body->setAutoFillBackground(false);
    auto *bodyRow = new QHBoxLayout(body);
    bodyRow->setContentsMargins(26, 26, 26, 26);
    auto *column = new QWidget(body);
    // The text column stops at 1000 px; on wider windows the trailing stretch takes the remaining
    // space.
    column->setMaximumWidth(1000);
    auto *stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(18);
    bodyRow->addWidget(column, 1);
    bodyRow->addStretch(0);

    // Every card is made once; a filter only shows and hides them, so a keystroke redraws without rebuilding.
    for (const HelpArticle &article : UsageHelp::articles()) {
        auto *card = new QWidget;
        auto *cardLayout = new QVBoxLayout(card);
        cardLayout->setContentsMargins(0, 0, 0, 0);
        cardLayout->setSpacing(12);
        cardLayout->addWidget(new Eyebrow(article.category, card));
        cardLayout->addWidget(textLabel(article.title, pixelFont(16, QFont::DemiBold), Theme::Token::Text, card));
        // Article bodies use HelpParagraph with 7 px between lines, while titles use the
        // height-caching labels.
        auto *paragraph = new HelpParagraph(article.text, pixelFont(12), Theme::Token::Muted, 7, card);
        paragraph->setObjectName(u"articleText"_s);
        cardLayout->addWidget(paragraph);
        Panel *panel = archivePanel(card);
        // The returned panel is reparented into the column, so it is deleted together with the
        // page.
        panel->setParent(column);
        panel->setObjectName(u"article-"_s + article.id);
        stack->addWidget(panel);
        // Card i corresponds to article i of articles(), and refilter relies on that pairing.
        m_articleCards.push_back(panel);
    }

    auto *shortcuts = new QWidget;
    auto *shortcutLayout = new QVBoxLayout(shortcuts);
    shortcutLayout->setContentsMargins(0, 0, 0, 0);
    shortcutLayout->setSpacing(14);
    shortcutLayout->addWidget(
        textLabel(UsageHelpText::kShortcutHeading, pixelFont(16, QFont::DemiBold), Theme::Token::Text, shortcuts));
    for (const auto &[key, description] : UsageHelp::shortcuts()) {
        auto *row = new QWidget(shortcuts);
        // Row names include the key text, for example "shortcut-Ctrl+O".
        row->setObjectName(u"shortcut-"_s + key);
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(18);
        QLabel *keyLabel = textLabel(key, pixelFont(11, QFont::Medium, true), Theme::Token::Text, row);
        // A fixed 225 px key column lines every description up at the same left edge.
        keyLabel->setFixedWidth(225);
        rowLayout->addWidget(keyLabel, 0, Qt::AlignTop);
        rowLayout->addWidget(textLabel(description, pixelFont(12), Theme::Token::Muted, row), 1, Qt::AlignTop);
        shortcutLayout->addWidget(row);
        // Row i corresponds to entry i of shortcuts(), as refilter expects.
        m_shortcutRows.push_back(row);
    }
    shortcutLayout->addWidget(textLabel(UsageHelpText::kShortcutNote, pixelFont(11), Theme::Token::Muted, shortcuts));
    m_shortcutCard = archivePanel(shortcuts);
    m_shortcutCard->setParent(column);
    m_shortcutCard->setObjectName(u"shortcutCard"_s);
    stack->addWidget(m_shortcutCard);

    m_empty = new QWidget(column);
    m_empty->setObjectName(u"helpEmpty"_s);
    auto *emptyLayout = new QVBoxLayout(m_empty);
    emptyLayout->setContentsMargins(45, 45, 45, 45);
    emptyLayout->setSpacing(14);
    emptyLayout->addWidget(new HelpSymbol(u"magnifyingglass"_s, 26, m_empty), 0, Qt::AlignHCenter);
    emptyLayout->addWidget(
        new TokenLabel(UsageHelpText::kNoMatch, pixelFont(13), Theme::Token::Muted, m_empty), 0, Qt::AlignHCenter);
    auto *showAll = new QPushButton(UsageHelpText::kShowAll, m_empty);
    showAll->setObjectName(u"showAllHelp"_s);
    showAll->setAutoDefault(false);
    // Show all resets the category and then clears the field. Clearing emits textChanged only when
    // there was text, so refilter runs explicitly to cover a filter set by category alone.
    connect(showAll, &QPushButton::clicked, this, [this] {
        m_category = kAllCategories;
        m_searchField->clear();
        refilter();
    });
    emptyLayout->addWidget(showAll, 0, Qt::AlignHCenter);
    stack->addWidget(m_empty);
    // The stretch keeps the cards at their own heights at the top when only a few remain.
    stack->addStretch();

    m_content->setWidget(body);
    layout->addWidget(m_content, 1);
    // The first refilter sets the chip states and visibility before the page is shown.
    refilter();
}

QStringList UsageHelpView::categories()
{
    // All comes first, then each article category in order of first appearance with duplicates
    // dropped, then the shortcut category. For example, article categories A, A, B give All, A, B
    // and the shortcut category; the chips follow this order.
    QStringList names { kAllCategories };
    for (const HelpArticle &article : UsageHelp::articles())
        if (!names.contains(article.category))
            names.append(article.category);
    names.append(kShortcutCategory);
    return names;
}

std::vector<HelpArticle> UsageHelpView::matches() const
{
    std::vector<HelpArticle> found;
    for (const HelpArticle &article : UsageHelp::articles()) {
        if (m_category != kAllCategories && m_category != article.category)
            continue;
        // Title, category and body are joined without separators and searched as one string.
        if (contains(article.title + article.category + article.text, m_search))
            found.push_back(article);
    }
    return found;
}

std::vector<std::pair<QString, QString>> UsageHelpView::matchingShortcuts() const
{
    std::vector<std::pair<QString, QString>> found;
    // Shortcut rows match on key and description, whatever the chosen category.
    for (const auto &row : UsageHelp::shortcuts())
        if (contains(row.first + row.second, m_search))
            found.push_back(row);
    return found;
}

bool UsageHelpView::showShortcuts() const
{
    // This follows the same rule as cardShown in refilter: only the all and shortcut categories
    // show the card, and only when at least one row matches.
    return (m_category == kAllCategories || m_category == kShortcutCategory) && !matchingShortcuts().empty();
}

void UsageHelpView::setSearch(const QString &search)
{
    // An outside call first writes the field. Its textChanged re-enters setSearch with the same
    // text, which updates m_search and refilters. Back here the search equals m_search and the
    // call returns, so one call refilters once.
    if (m_searchField->text() != search)
        m_searchField->setText(search);
    if (search == m_search)
        return;
    m_search = search;
    refilter();
}

void UsageHelpView::setCategory(const QString &category)
{
    // There is no early return: choosing the current category again still refilters and scrolls
    // back to the top.
    m_category = category;
    refilter();
}

QPushButton *UsageHelpView::chip(const QString &category) const
{
    // Looks up a chip by its label; an unknown category gives nullptr.
    for (QPushButton *chip : m_chips)
        if (chip->text() == category)
            return chip;
    return nullptr;
}

void UsageHelpView::refilter()
{
    // The field is the source of truth: m_search is reread here, so a refilter after the field is
    // cleared needs no setSearch.
    m_search = m_searchField->text();
    for (QPushButton *chip : m_chips) {
        // Each chip is set from m_category, which undoes the toggle a click gave the chosen chip.
        // update repaints the chip because its look depends on the checked state.
        chip->setChecked(chip->text() == m_category);
        chip->update();
    }
    const std::vector<HelpArticle> &all = UsageHelp::articles();
    bool anyArticle = false;
    for (std::size_t index = 0; index < all.size(); ++index) {
        const HelpArticle &article = all[index];
        const bool shown = (m_category == kAllCategories || m_category == article.category)
            && contains(article.title + article.category + article.text, m_search);
        // Card i shows article i, as built in the constructor.
        m_articleCards[index]->setVisible(shown);
        anyArticle = anyArticle || shown;
    }
    const auto &rows = UsageHelp::shortcuts();
    bool anyShortcut = false;
    // Shortcut rows are filtered by search alone, even while another category hides their card, so
    // the rows are already correct when the card shows again.
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const bool shown = contains(rows[index].first + rows[index].second, m_search);
        m_shortcutRows[index]->setVisible(shown);
        anyShortcut = anyShortcut || shown;
    }
    const bool cardShown = anyShortcut && (m_category == kAllCategories || m_category == kShortcutCategory);
    m_shortcutCard->setVisible(cardShown);
    // The empty state appears only when neither an article nor the shortcut card is visible.
    m_empty->setVisible(!anyArticle && !cardShown);
    // A new search or category starts at the top.
    m_content->verticalScrollBar()->setValue(0);
}

void UsageHelpView::exportHelp()
{
    PlatformServices *platform = m_model.platform();
    // Without platform services there is no save panel, so export does nothing.
    if (!platform)
        return;
    SavePanelOptions options;
    options.proposedName = UsageHelpText::kFileName;
    options.allowedSuffixes = { u"md"_s };
    options.message = UsageHelpText::kPanelTitle;
    const std::optional<QUrl> location = platform->runSavePanel(options);
    // A cancelled panel or a non-local location ends the export quietly.
    if (!location || !location->isLocalFile())
        return;
    QSaveFile file(location->toLocalFile());
    const QByteArray bytes = UsageHelp::markdown().toUtf8();
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves any existing file as it was. A write of fewer bytes than the Markdown's size
    // also counts as a failure.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        // The file's error text follows the failure prefix in the model's error.
        m_model.setError(UsageHelpText::kExportFailed + file.errorString());
        return;
    }
    // Success is reported through the model's message.
    m_model.setMessage(UsageHelpText::kExported);
}

} // namespace Talvex
