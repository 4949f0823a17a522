/*
 * Decides from each asset's annotation alone whether it passes a naming selection filter, and
 * copies the passing assets out in their given order.
 */
#include "NamingSelection.h"

#include <algorithm>
#include <iterator>

namespace Talvex
{

bool NamingSelectionFilter::includes(const Asset &asset) const
{
    const Annotation &annotation = asset.annotation;
    const bool keptOrPicked = annotation.status == ReviewStatus::Keep || annotation.status == ReviewStatus::Pick;
    // Every present criterion must match exactly, so with includeAll false and a status filter
    // other than Keep or Pick, no asset can pass.
    return (includeAll || keptOrPicked) && (!status || *status == annotation.status)
        && (!rating || *rating == annotation.rating) && (!color || *color == annotation.color);
}

std::vector<Asset> NamingSelectionFilter::apply(const std::vector<Asset> &assets) const
{
    std::vector<Asset> result;
    std::copy_if(assets.cbegin(), assets.cend(), std::back_inserter(result),
        [this](const Asset &asset) { return includes(asset); });
    return result;
}

} // namespace Talvex
