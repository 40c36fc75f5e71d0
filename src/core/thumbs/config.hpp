#pragma once
// The thumbnail configuration (PhotoData/Thumbnails/thumbnailConfiguration): a property list
// naming the formats the phone keeps a table of, each in the file "<format>.ithmb".
#include <string_view>
#include <vector>

#include "core/plist/plist.hpp"

namespace qm::thumbs {

inline constexpr const char* kFormatsKey = "PLThumbnailManagerThumbnailFormatsKey";
inline constexpr const char* kTableSuffix = ".ithmb";

// The formats the configuration lists, in its order; none when it lacks kFormatsKey. Throws
// PlistError for bytes that are no property list, std::invalid_argument for a top level that is
// no dictionary or formats that are no array.
std::vector<plist::Value> configured_formats(std::string_view config);

}  // namespace qm::thumbs
