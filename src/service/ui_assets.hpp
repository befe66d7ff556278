// The page's files, built into the binary (src/service/ui/, and the MOTD
// style sheet of docs/).
#pragma once

#include <span>
#include <string_view>

namespace strovik {

struct UiAsset {
    std::string_view name;  // under /ui/
    std::string_view contentType;
    std::string_view body;
};

std::span<const UiAsset> uiAssets();

}  // namespace strovik
